// UncachedReader on POSIX: it gives a file's bytes in order, in whole, and what the file
// holds now rather than what was read before; and on Linux it makes the device, not the
// cache, give them.

#include "uncachedread.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/vfs.h>
#endif

namespace {

// Files of repeatable pseudo-random bytes are written, forced to the device and read back through
// UncachedReader, whose callback takes the data piece by piece. readAll() gathers the pieces and
// the error code, and the tests compare them with what was written, also after the file was
// changed between two reads. One test uses the kernel's count of fetched bytes to tell a device
// read from a cached one. The last tests expect an errno value and no callback at all for paths
// that must be refused, with a time limit where a read could block.
const qsizetype Piece = qsizetype(UncachedReader::PieceSize);

QByteArray bytesOf(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The same seed gives the same bytes, so a failure can be repeated. Tests that compare two
    // contents use two seeds, and old bytes cannot then pass for new ones.
    QRandomGenerator generator(seed);
    for (char &c : bytes)
        c = char(generator.generate());
    return bytes;
}

// On the device before it returns, as the extraction's flush leaves a file.
bool writeFlushed(const QString &path, const QByteArray &data)
{
    QFile file(path);
    // The order matters: flush() hands Qt's buffer to the kernel, and only then can fsync() put
    // those bytes on the device. The other way round, fsync() would miss what Qt still holds.
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.flush()
        && ::fsync(file.handle()) == 0;
}

struct Outcome {
    // Neither success (0) nor an errno value, so a result that was never set stands out.
    int error = -1;
    QByteArray bytes;
    QList<qsizetype> pieces;
};

// stopAfter is the number of pieces after which the callback asks to stop. The default of -1
// equals no count, so the file is read to its end.
Outcome readAll(const QString &path, int stopAfter = -1)
{
    Outcome outcome;
    UncachedReader reader;
    outcome.error = reader.read(path.toUtf8().toStdString(), [&](const char *data, std::size_t size) {
        outcome.bytes.append(data, qsizetype(size));
        outcome.pieces.append(qsizetype(size));
        // True asks for more. With stopAfter 1 the first piece makes the size 1 and the answer
        // false, and no second piece may follow.
        return outcome.pieces.size() != stopAfter;
    });
    return outcome;
}

// Bytes the kernel fetched from storage for this process so far; -1 when it does not say.
qint64 bytesFetched()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        // The prefix is 11 characters long, so "read_bytes: 8192" leaves " 8192", which is trimmed
        // and gives 8192.
        if (line.startsWith("read_bytes:"))
            return line.mid(11).trimmed().toLongLong();
    }
    return -1;
}

} // namespace

class TestUncachedReadPortable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readsTheWholeFile_data();
    void readsTheWholeFile();
    void givesWhatTheFileHoldsNow_data();
    void givesWhatTheFileHoldsNow();
    void readsFromTheDevice();
    void stopsWhenTold();
    void refusals_data();
    void refusals();
    void refusesWhatIsNotARegularFile_data();
    void refusesWhatIsNotARegularFile();

private:
    // In the build folder, not in a temporary folder that may be in memory.
    QTemporaryDir m_root{QDir::currentPath() + QStringLiteral("/uncachedread-XXXXXX")};
    QString path(const QString &name) const { return m_root.filePath(name); }
};

void TestUncachedReadPortable::initTestCase()
{
    // A failure here makes Qt Test skip the tests that follow, so they need not check the folder
    // again.
    QVERIFY(m_root.isValid());
}

void TestUncachedReadPortable::readsTheWholeFile_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<QString>("name");
    QTest::newRow("empty") << qsizetype(0) << "empty.bin";
    QTest::newRow("one byte") << qsizetype(1) << "one.bin";
    // 5000 is no multiple of 512 (9 sectors make 4608), so the file ends inside a sector. The
    // sizes around Piece do the same for the reader's own unit, one byte either side of it.
    QTest::newRow("not a whole sector") << qsizetype(5000) << "sector.bin";
    QTest::newRow("one byte short of a piece") << Piece - 1 << "short.bin";
    QTest::newRow("one piece") << Piece << "piece.bin";
    QTest::newRow("one byte over a piece") << Piece + 1 << "over.bin";
    // 4097 is one byte more than a 4096-byte block, so the last part is neither a full piece nor a
    // whole number of blocks.
    QTest::newRow("several pieces and a part") << 3 * Piece + 4097 << "several.bin";
    QTest::newRow("non-ASCII name") << qsizetype(300) << QString::fromUtf8("Grüße 歌.bin");
}

void TestUncachedReadPortable::readsTheWholeFile()
{
    QFETCH(qsizetype, size);
    QFETCH(QString, name);
    const QByteArray data = bytesOf(size, quint32(size));
    QVERIFY(writeFlushed(path(name), data));

    const Outcome outcome = readAll(path(name));
    QCOMPARE(outcome.error, 0);
    // Sizes are compared first because QCOMPARE prints both numbers. The bytes go through QVERIFY,
    // as a dump of them would help nobody.
    QCOMPARE(outcome.bytes.size(), data.size());
    QVERIFY(outcome.bytes == data);
    // No piece may be empty or larger than Piece. For the empty file this means that the callback
    // is not called at all.
    for (const qsizetype piece : outcome.pieces)
        QVERIFY(piece > 0 && piece <= Piece);
}

void TestUncachedReadPortable::givesWhatTheFileHoldsNow_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<qsizetype>("newSize");
    // Must equal the size of the first content in the test itself, or "rewritten in place" would
    // also change the length. Cut shorter leaves Piece + 10 bytes, made longer gives 3 * Piece +
    // 10.
    const qsizetype size = 2 * Piece + 10;
    QTest::newRow("rewritten in place") << "in place" << size;
    QTest::newRow("replaced by another file") << "replaced" << size;
    QTest::newRow("cut shorter") << "in place" << size - Piece;
    QTest::newRow("made longer") << "in place" << size + Piece;
}

void TestUncachedReadPortable::givesWhatTheFileHoldsNow()
{
    QFETCH(QString, how);
    QFETCH(qsizetype, newSize);
    const QString file = path(QStringLiteral("changing.bin"));
    const QByteArray before = bytesOf(2 * Piece + 10, 1);
    QVERIFY(writeFlushed(file, before));
    // This first read gives the old bytes a chance to stay in a cache, from which the second read
    // must not take them.
    QVERIFY(readAll(file).bytes == before);

    const QByteArray after = bytesOf(newSize, 2);
    if (how == QLatin1String("replaced")) {
        const QString other = path(QStringLiteral("other.bin"));
        QVERIFY(writeFlushed(other, after));
        // rename() puts another file under the same name in one step, so the path stays while the
        // file behind it changes.
        QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(file).constData()) == 0);
    } else {
        // Opening with WriteOnly cuts the existing file to nothing and fills it again, so it
        // remains the same file with new content.
        QVERIFY(writeFlushed(file, after));
    }
    const Outcome outcome = readAll(file);
    QCOMPARE(outcome.error, 0);
    QCOMPARE(outcome.bytes.size(), after.size());
    QVERIFY(outcome.bytes == after);
}

// A file just written and read is in the cache: a plain read of it fetches nothing from the
// disk, the reader's must fetch all of it.
void TestUncachedReadPortable::readsFromTheDevice()
{
#ifdef __linux__
    struct statfs fileSystem = {};
    QVERIFY(::statfs(QFile::encodeName(m_root.path()).constData(), &fileSystem) == 0);
    constexpr long tmpfsMagic = 0x01021994;
    constexpr long ramfsMagic = 0x858458f6;
    // Files on these two file systems live in memory only, so the count of bytes fetched would not
    // grow however the reader works.
    if (fileSystem.f_type == tmpfsMagic || fileSystem.f_type == ramfsMagic)
        QSKIP("the build folder is in memory: no device to read from");
    if (bytesFetched() < 0)
        QSKIP("/proc/self/io gives no read_bytes: the kernel counts no I/O per process");

    const QString file = path(QStringLiteral("cached.bin"));
    const QByteArray data = bytesOf(4 * Piece, 3);
    QVERIFY(writeFlushed(file, data));
    QFile plain(file);
    QVERIFY(plain.open(QIODevice::ReadOnly));
    // This read makes sure that the whole file is in the cache before anything is counted.
    QVERIFY(plain.readAll() == data);
    const qint64 beforePlain = bytesFetched();
    QVERIFY(plain.seek(0));
    QVERIFY(plain.readAll() == data);
    // The control measurement. If a second plain read already fetches bytes, the count cannot tell
    // the reader's work from that of an ordinary read.
    if (bytesFetched() != beforePlain)
        QSKIP("a plain read of a file just read went to the disk: the cache keeps nothing here");

    // Taken again right before the reader runs, so that only its own fetches are counted.
    const qint64 before = bytesFetched();
    const Outcome outcome = readAll(file);
    const qint64 fetched = bytesFetched() - before;
    QCOMPARE(outcome.error, 0);
    QVERIFY(outcome.bytes == data);
    // At least the file's size, not exactly: the count covers the whole process, and storage is
    // read in whole blocks.
    QVERIFY2(fetched >= data.size(), qPrintable(QStringLiteral("%1 bytes fetched from the disk").arg(fetched)));
#else
    QSKIP("only Linux tells the bytes a process fetched from the disk");
#endif
}

void TestUncachedReadPortable::stopsWhenTold()
{
    const QString file = path(QStringLiteral("long.bin"));
    const QByteArray data = bytesOf(3 * Piece, 4);
    QVERIFY(writeFlushed(file, data));
    const Outcome outcome = readAll(file, 1);
    // Being told to stop is not an error, so the result is still 0.
    QCOMPARE(outcome.error, 0);
    QCOMPARE(outcome.pieces.size(), 1);
    // The size of the first piece is left open; whatever came must be the start of the file.
    QVERIFY(outcome.bytes == data.left(outcome.bytes.size()));
}

void TestUncachedReadPortable::refusals_data()
{
    QTest::addColumn<QByteArray>("name"); // below the folder; "" for the folder itself
    QTest::addColumn<int>("error");
    QTest::newRow("missing file") << QByteArray("no-such-file") << ENOENT;
    QTest::newRow("through a missing folder") << QByteArray("no-such-folder/file") << ENOENT;
    // An empty name makes refusals() pass the folder's own path. A folder can be opened for
    // reading on POSIX, so it has to be refused on purpose.
    QTest::newRow("a folder") << QByteArray() << EISDIR;
    // Cut at the NUL it would name the folder.
    QTest::newRow("a NUL inside") << QByteArray("\0file", 5) << EINVAL;
}

void TestUncachedReadPortable::refusals()
{
    QFETCH(QByteArray, name);
    QFETCH(int, error);
    std::string full = m_root.path().toUtf8().toStdString();
    // toStdString() keeps the full length, so the NUL inside the name reaches the reader instead
    // of ending the string early.
    if (!name.isEmpty())
        full += '/' + name.toStdString();
    int calls = 0;
    UncachedReader reader;
    // The callback asks for more on each call, so a count of 0 can only mean that it was never
    // called.
    QCOMPARE(reader.read(full, [&](const char *, std::size_t) { return ++calls > 0; }), error);
    QCOMPARE(calls, 0);
}

void TestUncachedReadPortable::refusesWhatIsNotARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("error");
    // Both open at once: a FIFO without a writer would otherwise hold the open for ever.
    QTest::newRow("a FIFO") << "fifo" << EINVAL;
    // ELOOP is what open() gives for a link as the last part of a path when told not to follow
    // links. The link to a FIFO must give the same, which shows that its target is not opened
    // first.
    QTest::newRow("a link to a file") << "link" << ELOOP;
    QTest::newRow("a link to a FIFO") << "link to fifo" << ELOOP;
    QTest::newRow("a device") << "device" << EINVAL;
}

void TestUncachedReadPortable::refusesWhatIsNotARegularFile()
{
    QFETCH(QString, kind);
    QFETCH(int, error);
    // A new folder for each row, so that the name "at" is free each time.
    QTemporaryDir folder(m_root.filePath(QStringLiteral("not-regular-XXXXXX")));
    QVERIFY(folder.isValid());
    const QByteArray fifo = QFile::encodeName(folder.filePath(QStringLiteral("fifo")));
    const QByteArray target = QFile::encodeName(folder.filePath(QStringLiteral("target.bin")));
    const QByteArray at = QFile::encodeName(folder.filePath(QStringLiteral("at")));
    QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
    QVERIFY(writeFlushed(QFile::decodeName(target), QByteArray("the file's bytes")));
    QByteArray path = at;
    // Apart from the device, which is named directly, the item under test ends up at "at": the
    // FIFO is moved there, or a link to the file or the FIFO is made there.
    if (kind == QLatin1String("fifo"))
        QVERIFY(::rename(fifo.constData(), at.constData()) == 0);
    else if (kind == QLatin1String("device"))
        path = "/dev/zero";
    else
        QVERIFY(::symlink(kind == QLatin1String("link") ? target.constData() : fifo.constData(), at.constData()) == 0);

    // Atomic because the reading thread counts while this one may go on after a timeout.
    std::atomic<int> calls{0};
    // std::launch::async forces a thread of its own. A deferred call would not start until asked
    // for, and wait_for() would never report it as ready.
    auto reading = std::async(std::launch::async, [&] {
        UncachedReader reader;
        // One piece is enough to tell it was read; a device would never end.
        return reader.read(path.toStdString(), [&](const char *, std::size_t) {
            ++calls;
            return false;
        });
    });
    if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // A writer that opens and closes ends the read, so the test ends to report it.
        const QByteArray fifoNow = kind == QLatin1String("fifo") ? at : fifo;
        // O_NONBLOCK makes the open fail at once if no reader is waiting, where a plain one would
        // block this thread as well. If a reader is there, opening lets it go on and closing gives
        // it the end of the data.
        const int writer = ::open(fifoNow.constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
        // The lambda refers to this function's variables, so it must be finished before QFAIL
        // returns.
        reading.wait();
        QFAIL("the read waited on the FIFO");
    }
    QCOMPARE(reading.get(), error);
    QCOMPARE(calls.load(), 0);
}

QTEST_GUILESS_MAIN(TestUncachedReadPortable)
#include "tst_uncachedreadportable.moc"
