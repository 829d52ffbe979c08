// The package's hash worked out on the hasher's thread: the same as the whole package's,
// however the pieces are cut, shared and changed by their owner afterwards.
#include "packagehasher.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTest>

class tst_PackageHasher : public QObject
{
    Q_OBJECT

private slots:
    void sameAsTheWhole_data();
    void sameAsTheWhole();
    void resetForgetsWhatWasAdded();
};

namespace {
QByteArray bytes(qsizetype size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char(generator.generate() & 0xff);
    return data;
}
} // namespace

void tst_PackageHasher::sameAsTheWhole_data()
{
    QTest::addColumn<qsizetype>("total");
    QTest::addColumn<qsizetype>("pieceSize");
    QTest::addColumn<qsizetype>("step"); // bytes added per call, from inside a piece
    QTest::addColumn<bool>("changedAfter"); // the owner writes over each piece once it is added
    QTest::newRow("nothing") << qsizetype(0) << qsizetype(1024) << qsizetype(1024) << false;
    QTest::newRow("one piece") << qsizetype(1000) << qsizetype(1000) << qsizetype(1000) << false;
    QTest::newRow("steps inside pieces") << qsizetype(3 << 20) << qsizetype(1 << 20) << qsizetype(300007) << false;
    // Past the bound, addData waits for the thread.
    QTest::newRow("more than waits at once") << qsizetype(40 << 20) << qsizetype(1 << 20) << qsizetype(1 << 20) << false;
    QTest::newRow("pieces changed by their owner") << qsizetype(20 << 20) << qsizetype(1 << 20) << qsizetype(1 << 20)
                                                    << true;
}

void tst_PackageHasher::sameAsTheWhole()
{
    QFETCH(qsizetype, total);
    QFETCH(qsizetype, pieceSize);
    QFETCH(qsizetype, step);
    QFETCH(bool, changedAfter);
    const QByteArray whole = bytes(total, 7);
    PackageHasher hasher;
    for (qsizetype at = 0; at < total; at += pieceSize) {
        QByteArray piece = whole.mid(at, pieceSize);
        for (qsizetype from = 0; from < piece.size(); from += step)
            hasher.addData(piece, from, qMin(step, piece.size() - from));
        if (changedAfter)
            piece.fill('x'); // detaches from what the hasher holds
    }
    QCOMPARE(hasher.result().toHex(), QCryptographicHash::hash(whole, QCryptographicHash::Sha256).toHex());
    // Asked again, the same.
    QCOMPARE(hasher.result().toHex(), QCryptographicHash::hash(whole, QCryptographicHash::Sha256).toHex());
}

// A download that starts over from the first byte: what was queued before the reset counts
// for nothing, even while it still waits to be hashed.
void tst_PackageHasher::resetForgetsWhatWasAdded()
{
    PackageHasher hasher;
    const QByteArray before = bytes(6 << 20, 1);
    for (qsizetype at = 0; at < before.size(); at += 1 << 20)
        hasher.addData(before, at, 1 << 20);
    hasher.reset();
    const QByteArray after = bytes(2 << 20, 2);
    hasher.addData(after);
    QCOMPARE(hasher.result().toHex(), QCryptographicHash::hash(after, QCryptographicHash::Sha256).toHex());
    hasher.reset();
    QCOMPARE(hasher.result().toHex(), QCryptographicHash::hash(QByteArray(), QCryptographicHash::Sha256).toHex());
}

QTEST_MAIN(tst_PackageHasher)
#include "tst_packagehasher.moc"
