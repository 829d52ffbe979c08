// Reading the files back from the drive once all is flushed: a file the drive gives back
// otherwise than it was written ends the task with Failure::ReadBack naming its entry; a
// cancel stops the reading; and the progress counts the bytes on the drive, then those
// read back, never more than are.

#include "ckzip.h"
#include "cktask.h"
#include "ckzip_testing.h"
#include "testarchive.h"
#include "waitfinished.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <memory>

using namespace testarchive;

namespace {

// What the drive does to a file between its flush and its reading back.
enum Change {
    Unchanged,
    FlipFirst,       // one bit of the first byte
    FlipLast,        // one bit of the last byte
    Shorter,         // the last byte gone
    Longer,          // a byte more
    ZerosFromMiB,    // zeros from 1 MiB on, as a stick gives past its real size
    Removed,
    WrappedFromLast, // begins with the bytes of the file written last, as a stick that wraps late writes
    Linked,          // moved away, a link to it in its place: the same bytes, through a link
};

// Watches the task from the worker thread at the kit's test points.
struct Observer {
    std::atomic<CkTask *> task{nullptr};
    QString changed; // the file changed at Flushed
    QString lastWritten;
    Change change = Unchanged;
    std::atomic<int> holdAtPiece{0}; // the piece read back to hold the worker at, from 1; 0: none
    QSemaphore reached;
    QSemaphore proceed;

    QMutex mutex;
    QList<int> whileWriting;     // percentDone at each chunk written
    QList<int> whileReadingBack; // percentDone at each piece read back
    int notReadingBack = 0;      // pieces read back while readingBack() said false
    int readingBackWhileWriting = 0;
    int atFlushed = -1;
    int atWorkDone = -1;
    QString changeError;

    void reset()
    {
        task = nullptr;
        changed.clear();
        lastWritten.clear();
        change = Unchanged;
        holdAtPiece = 0;
        reached.tryAcquire(reached.available());
        proceed.tryAcquire(proceed.available());
        QMutexLocker lock(&mutex);
        whileWriting.clear();
        whileReadingBack.clear();
        notReadingBack = 0;
        readingBackWhileWriting = 0;
        atFlushed = -1;
        atWorkDone = -1;
        changeError.clear();
    }
};
Observer observer;

QString applyChange(const QString &path, Change change, const QString &lastWritten)
{
    QFile file(path);
    if (change == Removed)
        return file.remove() ? QString() : file.errorString();
    if (change == Linked) {
        const QString moved = path + QStringLiteral(".moved");
        return QFile::rename(path, moved) && QFile::link(moved, path) ? QString()
                                                                       : QStringLiteral("cannot link %1").arg(path);
    }
    if (!file.open(QIODevice::ReadWrite))
        return file.errorString();
    const qint64 size = file.size();
    bool ok = true;
    switch (change) {
    case Unchanged:
    case Removed:
    case Linked:
        break;
    case FlipFirst:
    case FlipLast: {
        const qint64 at = change == FlipFirst ? 0 : size - 1;
        ok = size > 0 && file.seek(at);
        const QByteArray byte = file.read(1);
        ok = ok && byte.size() == 1 && file.seek(at) && file.write(QByteArray(1, char(byte[0] ^ 0x01))) == 1;
        break;
    }
    case Shorter:
        ok = size > 0 && file.resize(size - 1);
        break;
    case Longer:
        ok = file.seek(size) && file.write("x", 1) == 1;
        break;
    case ZerosFromMiB:
        ok = size > 1024 * 1024 && file.seek(1024 * 1024)
            && file.write(QByteArray(size - 1024 * 1024, '\0')) == size - 1024 * 1024;
        break;
    case WrappedFromLast: {
        QFile last(lastWritten);
        ok = last.open(QIODevice::ReadOnly);
        const QByteArray bytes = last.read(size);
        ok = ok && !bytes.isEmpty() && file.write(bytes) == bytes.size();
        break;
    }
    }
    return ok ? QString() : QStringLiteral("cannot change %1").arg(path);
}

void observe(CkZipTesting::Point point)
{
    CkTask *const task = observer.task.load();
    const int percent = task ? task->percentDone() : -1;
    const bool readingBack = task && task->readingBack();
    switch (point) {
    case CkZipTesting::Point::Chunk: {
        QMutexLocker lock(&observer.mutex);
        observer.whileWriting.append(percent);
        observer.readingBackWhileWriting += readingBack ? 1 : 0;
        break;
    }
    case CkZipTesting::Point::Flushed: {
        const QString error = observer.change == Unchanged
            ? QString()
            : applyChange(observer.changed, observer.change, observer.lastWritten);
        QMutexLocker lock(&observer.mutex);
        observer.atFlushed = percent;
        observer.changeError = error;
        break;
    }
    case CkZipTesting::Point::ReadBackChunk: {
        qsizetype pieces = 0;
        {
            QMutexLocker lock(&observer.mutex);
            observer.whileReadingBack.append(percent);
            observer.notReadingBack += readingBack ? 0 : 1;
            pieces = observer.whileReadingBack.size();
        }
        if (pieces == observer.holdAtPiece) {
            observer.reached.release();
            // Bounded, so a failing test cannot leave the worker stuck for ever.
            observer.proceed.tryAcquire(1, 20000);
        }
        break;
    }
    case CkZipTesting::Point::WorkDone: {
        QMutexLocker lock(&observer.mutex);
        observer.atWorkDone = percent;
        break;
    }
    }
}

// Written in this order by one worker: Info.plist is the last.
QList<Entry> installationEntries()
{
    return {
        file("Autorun.inf", "[autorun]\r\nopen=Windows\\TavoStudio.exe\r\n"),
        file("Windows/TavoStudio.exe", randomBytes(9 * 1024 * 1024 + 123, 1)),
        file("Windows/platforms/qwindows.dll", textBytes(700 * 1024, "qwindows"), Stored),
        file("Windows/translations/qt_de.qm", textBytes(90 * 1024, "de")),
        folder("OSX/TavoLive.app/Contents/Frameworks"),
        file("OSX/TavoLive.app/Contents/Resources/empty.txt", QByteArray()),
        file("OSX/TavoLive.app/Contents/Info.plist", "<plist><dict/></plist>"),
    };
}

// Runs the extraction to its end with the observer watching it.
std::unique_ptr<CkTask> extractObserved(CkZip &zip, const QString &destination, QList<int> *seen = nullptr)
{
    std::unique_ptr<CkTask> task(zip.UnzipAsync(destination));
    if (!task)
        return nullptr;
    observer.task = task.get();
    if (!task->Run())
        return nullptr;
    const QList<int> percents = waitFinished(task.get());
    if (seen)
        *seen = percents;
    return task;
}

bool nonDecreasing(const QList<int> &values)
{
    for (qsizetype i = 1; i < values.size(); ++i) {
        if (values[i] < values[i - 1])
            return false;
    }
    return true;
}

} // namespace

Q_DECLARE_METATYPE(Change)

class TstReadBack : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void driveGivesBackOtherBytes_data();
    void driveGivesBackOtherBytes();
    void stopsAtTheFirstDifference();
    void cancelWhileReadingBack();
    void progressCountsTheDrive_data();
    void progressCountsTheDrive();
    void aFileCountsOnlyOnceFlushed_data();
    void aFileCountsOnlyOnceFlushed();
    void unwrittenFilesReadBackToo_data();
    void unwrittenFilesReadBackToo();

private:
    std::unique_ptr<QTemporaryDir> dir;
    QString destination() const { return dir->filePath(QStringLiteral("drive")); }
};

void TstReadBack::init()
{
    observer.reset();
    CkZipTesting::setHook(observe);
    CkZipTesting::setMaxWorkers(1);
    CkZipTesting::failFlushOf(QString());
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QVERIFY(QDir().mkpath(destination()));
}

void TstReadBack::cleanup()
{
    observer.task = nullptr;
    CkZipTesting::setHook(nullptr);
    CkZipTesting::setMaxWorkers(0);
    CkZipTesting::failFlushOf(QString());
    observer.proceed.release(4);
    QVERIFY(CkZipTesting::pool()->waitForDone(30000));
    dir.reset();
}

void TstReadBack::driveGivesBackOtherBytes_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<Change>("change");
    QTest::addColumn<int>("workers");

    const QString program = QStringLiteral("Windows/TavoStudio.exe");
    // The same package read back as written: the rows below fail by their change alone.
    QTest::newRow("unchanged") << QString() << Unchanged << 1;
    QTest::newRow("unchanged, two workers") << QString() << Unchanged << 2;
    QTest::newRow("a bit flipped at the start") << program << FlipFirst << 1;
    // The last piece read is a short one: it must count too.
    QTest::newRow("a bit flipped in the last byte") << program << FlipLast << 1;
    QTest::newRow("a bit flipped in a stored entry") << "Windows/platforms/qwindows.dll" << FlipLast << 1;
    QTest::newRow("one byte shorter") << program << Shorter << 1;
    QTest::newRow("one byte longer") << "Autorun.inf" << Longer << 1;
    QTest::newRow("an empty file with a byte") << "OSX/TavoLive.app/Contents/Resources/empty.txt" << Longer << 1;
    QTest::newRow("zeros past 1 MiB, as past a stick's real size") << program << ZerosFromMiB << 1;
    QTest::newRow("the first file holding the last one's bytes") << "Autorun.inf" << WrappedFromLast << 1;
    QTest::newRow("removed") << "Windows/translations/qt_de.qm" << Removed << 1;
    QTest::newRow("a bit flipped, two workers") << "Windows/translations/qt_de.qm" << FlipFirst << 2;
}

void TstReadBack::driveGivesBackOtherBytes()
{
    QFETCH(QString, entry);
    QFETCH(Change, change);
    QFETCH(int, workers);
    if (workers > QThread::idealThreadCount())
        QSKIP("needs more cores");
    CkZipTesting::setMaxWorkers(workers);
    const QList<Entry> entries = installationEntries();
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    observer.change = change;
    observer.changed = destination() + '/' + entry;
    observer.lastWritten = destination() + "/OSX/TavoLive.app/Contents/Info.plist";

    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    const std::unique_ptr<CkTask> task = extractObserved(zip, destination());
    QVERIFY(task);
    {
        QMutexLocker lock(&observer.mutex);
        QCOMPARE(observer.changeError, QString());
        // Changed after the last flush, before any reading back.
        QCOMPARE(observer.atFlushed, 50);
    }
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_COMPLETED));
    QVERIFY(!task->readingBack());
    if (change == Unchanged) {
        QVERIFY2(task->succeeded(), qPrintable(task->lastErrorText()));
        QCOMPARE(task->failure(), CkTask::Failure::None);
        QCOMPARE(task->failedEntry(), QString());
        QCOMPARE(task->percentDone(), 100);
        COMPARE_TREES(tree(destination()), expectedTree(entries));
        return;
    }
    QVERIFY(!task->succeeded());
    QCOMPARE(task->failure(), CkTask::Failure::ReadBack);
    QCOMPARE(task->failedEntry(), entry);
    const QString path = '"' + destination() + '/' + entry + '"';
    QVERIFY2(task->lastErrorText().contains(path), qPrintable(task->lastErrorText()));
    QVERIFY(task->percentDone() < 100);
}

void TstReadBack::stopsAtTheFirstDifference()
{
    // One worker reads in the archive's order: the changed file first, of one piece.
    const QList<Entry> entries = {
        file("Autorun.inf", "[autorun]"),
        file("Windows/TavoStudio.exe", randomBytes(6 * 1024 * 1024, 2)),
    };
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    observer.change = FlipFirst;
    observer.changed = destination() + "/Autorun.inf";

    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    const std::unique_ptr<CkTask> task = extractObserved(zip, destination());
    QVERIFY(task);
    QCOMPARE(task->failure(), CkTask::Failure::ReadBack);
    QCOMPARE(task->failedEntry(), QString("Autorun.inf"));
    QMutexLocker lock(&observer.mutex);
    QCOMPARE(observer.changeError, QString());
    QCOMPARE(observer.whileReadingBack.size(), 1);
}

void TstReadBack::cancelWhileReadingBack()
{
    const QList<Entry> entries = installationEntries();
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    std::unique_ptr<CkTask> task(zip.UnzipAsync(destination()));
    QVERIFY(task);
    observer.task = task.get();
    // Autorun.inf is one piece: hold at the first of the program's ten.
    observer.holdAtPiece = 2;
    QVERIFY(task->Run());
    QVERIFY(observer.reached.tryAcquire(1, 20000));

    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_RUNNING));
    QVERIFY(task->readingBack());
    QVERIFY(task->percentDone() >= 50 && task->percentDone() < 100);
    QVERIFY(task->Cancel());
    observer.proceed.release();
    waitFinished(task.get());

    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_ABORTED));
    QVERIFY(!task->succeeded());
    QCOMPARE(task->failure(), CkTask::Failure::Cancelled);
    QCOMPARE(task->failedEntry(), QString());
    QVERIFY(!task->readingBack());
    QVERIFY(task->percentDone() < 100);
    {
        // Nothing more read once the cancel came, not even the rest of that file.
        QMutexLocker lock(&observer.mutex);
        QCOMPARE(observer.whileReadingBack.size(), 2);
    }
    // Written and in place before the reading began, they stay.
    COMPARE_TREES(tree(destination()), expectedTree(entries));
}

void TstReadBack::progressCountsTheDrive_data()
{
    QTest::addColumn<bool>("readBack");
    QTest::addColumn<bool>("flushEachFile");
    QTest::newRow("read back") << true << true;
    QTest::newRow("not read back") << false << true;
    QTest::newRow("read back, no flush per file") << true << false;
    QTest::newRow("not read back, no flush per file") << false << false;
}

void TstReadBack::progressCountsTheDrive()
{
    QFETCH(bool, readBack);
    QFETCH(bool, flushEachFile);
    const QList<Entry> entries = installationEntries();
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    zip.setReadBack(readBack);
    zip.setFlushEachFile(flushEachFile);
    QList<int> seen;
    const std::unique_ptr<CkTask> task = extractObserved(zip, destination(), &seen);
    QVERIFY(task);
    observer.task = nullptr;

    QVERIFY2(task->succeeded(), qPrintable(task->lastErrorText()));
    QCOMPARE(task->percentDone(), 100);
    QVERIFY(nonDecreasing(seen));
    QVERIFY(!task->readingBack());
    QMutexLocker lock(&observer.mutex);
    // While writing, at most the share of the writing; moving already, as the program's
    // first slices reach the drive before its last are written.
    QVERIFY(!observer.whileWriting.isEmpty());
    for (const int percent : std::as_const(observer.whileWriting))
        QVERIFY2(percent <= (readBack ? 50 : 99), qPrintable(QString::number(percent)));
    QVERIFY(observer.whileWriting.last() > 0);
    QCOMPARE(observer.readingBackWhileWriting, 0);
    if (readBack) {
        QCOMPARE(observer.atFlushed, 50);
        QVERIFY(!observer.whileReadingBack.isEmpty());
        QVERIFY(nonDecreasing(observer.whileReadingBack));
        QVERIFY(observer.whileReadingBack.first() >= 50);
        QVERIFY(observer.whileReadingBack.last() < 100);
        QCOMPARE(observer.notReadingBack, 0);
    } else {
        QVERIFY(observer.whileReadingBack.isEmpty());
    }
    // Every byte counted, the task not yet succeeded.
    QCOMPARE(observer.atWorkDone, 99);
}

void TstReadBack::aFileCountsOnlyOnceFlushed_data()
{
    QTest::addColumn<QString>("failing"); // the entry whose flush fails, as on a stick pulled out
    QTest::addColumn<bool>("flushEachFile");
    for (const bool each : {true, false}) {
        const char *const how = each ? "" : ", no flush per file";
        // Its first slices count as they reach the drive; the last ones and the short rest
        // only with the file's own flush.
        QTest::addRow("a file of several slices%s", how) << "Windows/TavoStudio.exe" << each;
        // Less than a slice: nothing of it counts before the file's flush.
        QTest::addRow("a file of less than a slice%s", how) << "Windows/platforms/qwindows.dll" << each;
        QTest::addRow("the last file, of a few bytes%s", how) << "OSX/TavoLive.app/Contents/Info.plist" << each;
    }
}

// Whether or not each file is made durable before it is put in place, the bar never counts
// what a flush has not brought to the drive: a file whose flush fails is not put in place, and
// the bytes it still had to flush never count.
void TstReadBack::aFileCountsOnlyOnceFlushed()
{
    QFETCH(QString, failing);
    QFETCH(bool, flushEachFile);
#ifdef Q_OS_WIN
    QSKIP("on Windows a file is written through: its bytes count as they are written");
#endif
    const QList<Entry> entries = installationEntries();
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    CkZipTesting::failFlushOf(destination() + '/' + failing);

    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    zip.setFlushEachFile(flushEachFile);
    QList<int> seen;
    const std::unique_ptr<CkTask> task = extractObserved(zip, destination(), &seen);
    QVERIFY(task);
    observer.task = nullptr;
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_COMPLETED));
    QVERIFY(!task->succeeded());
    QCOMPARE(task->failure(), CkTask::Failure::Flush);
    QCOMPARE(task->failedEntry(), failing);
    QVERIFY(nonDecreasing(seen));

    // Written one at a time in the archive's order: those before it are in place and count in
    // full; of it, only what reached the drive before the flush that failed.
    quint64 total = 0;
    quint64 before = 0;
    quint64 size = 0;
    bool reached = false;
    const Tree after = tree(destination());
    for (const Entry &entry : entries) {
        const auto bytes = quint64(entry.data.size());
        total += bytes;
        if (QString::fromUtf8(entry.name) == failing) {
            reached = true;
            size = bytes;
        } else if (!reached) {
            before += bytes;
            if (entry.kind == Entry::File && !entry.name.endsWith('/'))
                QCOMPARE(after.value(QString::fromUtf8(entry.name)), contentOf(entry.data));
        }
    }
    QVERIFY(reached);
    QVERIFY(!after.contains(failing));
    const int percent = task->percentDone();
    QVERIFY2(percent >= int(before * 100 / (2 * total)), qPrintable(QString::number(percent)));
    QVERIFY2(percent < int((before + size) * 100 / (2 * total)), qPrintable(QString::number(percent)));
}

void TstReadBack::unwrittenFilesReadBackToo_data()
{
    QTest::addColumn<QString>("file"); // the file changed at Flushed, of those not written
    QTest::addColumn<Change>("change");
    QTest::addColumn<int>("workers");

    const QString beside = QStringLiteral("Windows/kept.dll"); // in a folder the package writes in
    const QString apart = QStringLiteral("Songs/kept.bin");    // 3 MiB, in one it does not
    QTest::newRow("unchanged") << QString() << Unchanged << 1;
    QTest::newRow("unchanged, two workers") << QString() << Unchanged << 2;
    QTest::newRow("a bit flipped at the start") << beside << FlipFirst << 1;
    QTest::newRow("a bit flipped in the last byte") << apart << FlipLast << 1;
    QTest::newRow("zeros past 1 MiB") << apart << ZerosFromMiB << 2;
    QTest::newRow("holding the last written file's bytes") << beside << WrappedFromLast << 1;
    QTest::newRow("one byte shorter") << apart << Shorter << 1;
    QTest::newRow("one byte longer") << beside << Longer << 1;
    QTest::newRow("removed") << beside << Removed << 1;
    QTest::newRow("its bytes through a link") << apart << Linked << 1;
}

// Files the extraction keeps rather than writes are read back after the written ones: one
// the drive gives back otherwise than its size and SHA-256 fails the task as a written one.
void TstReadBack::unwrittenFilesReadBackToo()
{
    QFETCH(QString, file);
    QFETCH(Change, change);
    QFETCH(int, workers);
    if (workers > QThread::idealThreadCount())
        QSKIP("needs more cores");
    CkZipTesting::setMaxWorkers(workers);
    const QList<Entry> entries = installationEntries();
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    const Tree kept = {
        {"Windows/kept.dll", textBytes(300 * 1024, "kept")},
        {"Songs/kept.bin", randomBytes(3 * 1024 * 1024, 3)},
    };
    QVERIFY(makeFiles(destination(), kept));
    const Tree before = tree(destination());
    QList<CkZip::ExpectedEntry> unwritten;
    quint64 keptBytes = 0;
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
        unwritten.append({it.key(), quint64(it->size()), QCryptographicHash::hash(*it, QCryptographicHash::Sha256)});
        keptBytes += quint64(it->size());
    }
    observer.change = change;
    observer.changed = destination() + '/' + file;
    observer.lastWritten = destination() + "/OSX/TavoLive.app/Contents/Info.plist";

    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    zip.setAlsoReadBack(unwritten);
    QList<int> seen;
    const std::unique_ptr<CkTask> task = extractObserved(zip, destination(), &seen);
    QVERIFY(task);
    quint64 written = 0;
    for (const Entry &entry : entries)
        written += quint64(entry.data.size());
    {
        QMutexLocker lock(&observer.mutex);
        QCOMPARE(observer.changeError, QString());
        // The bar holds the reading of the kept files too: less of it is done once all is written.
        QCOMPARE(observer.atFlushed, int(written * 100 / (2 * written + keptBytes)));
    }
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_COMPLETED));
    if (change == Unchanged) {
        QVERIFY2(task->succeeded(), qPrintable(task->lastErrorText()));
        QCOMPARE(task->percentDone(), 100);
        QVERIFY(nonDecreasing(seen));
        Tree expected = expectedTree(entries);
        expected.insert(before);
        COMPARE_TREES(tree(destination()), expected);
        return;
    }
    QVERIFY(!task->succeeded());
    QCOMPARE(task->failure(), CkTask::Failure::ReadBack);
    QCOMPARE(task->failedEntry(), file);
    const QString path = '"' + destination() + '/' + file + '"';
    QVERIFY2(task->lastErrorText().contains(path), qPrintable(task->lastErrorText()));
    QVERIFY(task->percentDone() < 100);
}

QTEST_GUILESS_MAIN(TstReadBack)
#include "tst_readback.moc"
