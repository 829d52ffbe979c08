// Writing while the package arrives, one file at a time, and the listed SHA-256s.

#include "arrivingpackage.h"
#include "ckzip.h"
#include "cktask.h"
#include "ckzip_testing.h"
#include "testarchive.h"
#include "waitfinished.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>

using namespace testarchive;

Q_DECLARE_METATYPE(QList<testarchive::Entry>)

namespace {

// Where each entry's bytes lie in a package: its files end where the next local header begins.
struct Layout {
    qint64 directoryOffset = -1;
    QStringList files;         // in the order their bytes lie
    QMap<QString, qint64> end; // name -> the offset its bytes end at
};

// Walks the central directory from the end record, pairs each entry's local header offset with its
// name and sorts by offset, so that an entry ends where the next one starts. With starts 0, 38 and
// 120 and the directory at 700, the entry at 38 ends at 120 and the last at 700. Offsets are not
// bounds-checked, so the input must be a well-formed fixture.
Layout layoutOf(const QByteArray &zip)
{
    Layout layout;
    // Unsigned, because a plain char of 0x80 or more may be negative and would spoil the sums
    // below.
    const auto *p = reinterpret_cast<const uchar *>(zip.constData());
    // ZIP numbers are little-endian, so the bytes 50 4b read as 0x4b50.
    const auto u16 = [p](qint64 at) { return quint32(p[at]) | quint32(p[at + 1]) << 8; };
    const auto u32 = [&u16](qint64 at) { return u16(at) | u16(at + 2) << 16; };
    // The end record is 22 bytes long when no comment follows it, so it can be found without
    // searching.
    const qint64 eocd = zip.size() - 22; // the fixtures carry no comment
    if (eocd < 0 || u32(eocd) != 0x06054b50)
        return layout;
    // The end record holds the entry count at 10 and the directory's offset at 16.
    const quint32 count = u16(eocd + 10);
    layout.directoryOffset = u32(eocd + 16);
    QList<QPair<qint64, QString>> starts;
    qint64 at = layout.directoryOffset;
    for (quint32 i = 0; i < count; ++i) {
        // A directory record has 46 fixed bytes, with the name length at 28, the extra and comment
        // lengths at 30 and 32, and the local header's offset at 42.
        const qint64 nameLength = u16(at + 28);
        starts.append({qint64(u32(at + 42)), QString::fromUtf8(zip.mid(at + 46, nameLength))});
        // Steps over the fixed part and the three variable ones. A 17-byte name such as
        // Windows/Setup.exe with no extra field or comment takes 63 bytes.
        at += 46 + nameLength + u16(at + 30) + u16(at + 32);
    }
    // The directory need not list entries in the order their bytes lie. Pairs compare by offset
    // first, which gives that order.
    std::sort(starts.begin(), starts.end());
    for (qsizetype i = 0; i < starts.size(); ++i) {
        // Folders are left out only after the sort, since a folder's local header still marks the
        // end of the file before it. Windows/Studio.bin ends where the header of Windows/Help/
        // begins.
        const QString &name = starts[i].second;
        if (name.endsWith(QLatin1Char('/')))
            continue;
        layout.files.append(name);
        layout.end.insert(name, i + 1 < starts.size() ? starts[i + 1].first : layout.directoryOffset);
    }
    return layout;
}

// What the workers did to the files they wrote, seen through the kit's seam.
struct Watch {
    // Taken by reset and by the hook, and by tests that read the results. The announced count is
    // atomic instead, as the feeder raises it without this lock.
    QMutex mutex;
    QString destination;
    Layout layout;
    QStringList committed;
    QStringList faults;
    // Files opened and not yet closed; the highest value it reached is kept beside it.
    int open = 0;
    int mostOpen = 0;
    // The most the feeder has announced so far, raised before each announcement.
    std::atomic<qint64> announced{-1}; // -1: not an arriving package

    // Has to run before an extraction starts, as the hook cuts names by this destination and
    // judges them by this layout. It leaves the arrival check off until announced is 0 or more.
    void reset(const QString &to, const Layout &of)
    {
        QMutexLocker lock(&mutex);
        destination = to;
        layout = of;
        committed.clear();
        faults.clear();
        open = 0;
        mostOpen = 0;
        announced = -1;
    }
};
Watch watch;

// Counts open files, and on each commit notes the name and compares the file's end with what has
// been announced. A file ending at 700 that is put in place when 512 bytes are announced is
// recorded as a fault. Faults are collected rather than asserted here, and the test reads them
// once the task is over.
void watchFiles(CkZipTesting::FileEvent event, const QString &target)
{
    QMutexLocker lock(&watch.mutex);
    // The target is the destination, a slash and the entry's name; the extra 1 drops the slash.
    const QString name = target.mid(watch.destination.size() + 1);
    switch (event) {
    case CkZipTesting::FileEvent::Opened:
        watch.mostOpen = std::max(watch.mostOpen, ++watch.open);
        break;
    case CkZipTesting::FileEvent::Closed:
        --watch.open;
        break;
    case CkZipTesting::FileEvent::Committed: {
        watch.committed.append(name);
        // Read at the moment of the commit. Since the feeder raises this before it tells the
        // package, a worker that waited properly cannot see too low a value here.
        const qint64 announced = watch.announced.load();
        if (announced >= 0 && watch.layout.end.value(name, -1) > announced)
            watch.faults.append(QStringLiteral("%1 in place with %2 of its %3 bytes arrived")
                                    .arg(name)
                                    .arg(announced)
                                    .arg(watch.layout.end.value(name)));
        break;
    }
    }
}

// Writes the package file slice by slice, a slice ahead of what it announces, so that a
// reader not waiting for the announcement would find the bytes early.
struct Feeder {
    QString path;
    QByteArray bytes;
    std::shared_ptr<ArrivingPackage> package;
    qint64 slice = 256 * 1024;
    int pauseMs = 2;
    qint64 restartAt = -1; // once past it, the file is emptied and written anew
    qint64 stopAt = -1;    // nothing is announced past it
    // Set before the feeding thread starts. Left null, the check for an early end is skipped.
    std::atomic<CkTask *> task{nullptr};
    std::atomic<bool> endedEarly{false}; // the task ended before all was announced
    std::atomic<bool> writeFailed{false};

    // Each round writes up to one slice beyond what it is about to announce, pauses, then
    // announces. With 256 KiB slices the first round puts 512 KiB in the file and announces 256
    // KiB. It blocks until all is announced, so it runs on a thread of its own or on the test's
    // when stopAt ends it early.
    void run()
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            writeFailed = true;
            return;
        }
        bool restarted = restartAt < 0;
        // Limits only the announcements; the file itself may still grow a slice past this point.
        const qint64 last = stopAt >= 0 ? std::min<qint64>(stopAt, bytes.size()) : bytes.size();
        for (qint64 done = 0; done < last;) {
            const qint64 ahead = std::min<qint64>(last, done + slice);
            const qint64 inFile = std::min<qint64>(bytes.size(), ahead + slice);
            // The size of the file decides what is missing, so the last rounds write nothing once
            // the file is whole, and an emptied file is filled again from its start. The flush
            // makes the bytes visible to others who have the file open.
            if (file.size() < inFile) {
                const QByteArray more = bytes.mid(file.size(), inFile - file.size());
                if (file.write(more) != more.size() || !file.flush()) {
                    writeFailed = true;
                    return;
                }
            }
            // Leaves the unannounced bytes lying in the file for a while, which gives a reader
            // that does not wait the time to take them.
            QThread::msleep(pauseMs);
            // Looked at before the announcement, because the task may rightly end as soon as the
            // last one is made.
            if (CkTask *t = task.load(); t && t->isFinished())
                endedEarly = true;
            // Raised before the package is told, or a quick worker could commit a file first and
            // be blamed for it. The maximum is kept because a refill announces low offsets again,
            // while files put in place before the restart remain valid.
            watch.announced = std::max(watch.announced.load(), ahead);
            package->arrived(ahead);
            done = ahead;
            // Happens once at most, as restarted starts out true when no restart is wanted and is
            // set here otherwise.
            if (!restarted && done >= restartAt) {
                restarted = true;
                // Emptying the file does not move the write position, so without the seek the next
                // write would land at the old offset and leave a gap before it.
                if (!file.resize(0) || !file.seek(0)) {
                    writeFailed = true;
                    return;
                }
                package->restarted();
                // The loop begins again at offset 0 with the same bytes, so files written before
                // and after the restart must still match the entries.
                done = 0;
            }
        }
    }
};

// Other tests lean on the order and sizes here: Windows/Empty.dat lies directly before
// Windows/Studio.bin, and Windows/Studio.bin has to be larger than 3 MiB, so that a stop that far
// before its end falls inside it.
QList<Entry> releaseEntries()
{
    return {
        folder("Windows/"),
        file("Autorun.inf", "[autorun]\r\nopen=Windows/Setup.exe\r\n"),
        file("Windows/Setup.exe", randomBytes(600 * 1024, 11)),
        file("Windows/Empty.dat", QByteArray()),
        // Larger than a worker inflates ahead: its writer inflates the rest itself.
        file("Windows/Studio.bin", randomBytes(6 * 1024 * 1024 + 4321, 12), Stored),
        folder("Windows/Help/"),
        file("Windows/Help/Guide.txt", textBytes(3 * 1024 * 1024, "guide")),
        file("Windows/Help/Index.txt", textBytes(40 * 1024, "index")),
        file("ReadMe.txt", textBytes(900 * 1024, "readme"), Stored),
    };
}

QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

} // namespace

class TstArriving : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void opensFromTheDirectoryAlone();
    void writesAsTheBytesArrive_data();
    void writesAsTheBytesArrive();
    void abandonedWhileWaiting();
    void cancelWhileWaiting();
    void listedSha256_data();
    void listedSha256();
    void oneFileAtATime_data();
    void oneFileAtATime();

private:
    // The package of entries, a feeder for it at a path not yet written, and a kit with it open.
    bool openArriving(const QList<Entry> &entries, Feeder *feeder, CkZip *zip);
    std::unique_ptr<QTemporaryDir> dir;
    QString destination;
};

// The destination is a folder of its own inside the temporary one, so package files written next
// to it do not show up in the tree that is compared.
void TstArriving::init()
{
    CkZipTesting::setMaxWorkers(0);
    CkZipTesting::setFileHook(watchFiles);
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    destination = dir->filePath("drive");
    QVERIFY(QDir().mkpath(destination));
}

void TstArriving::cleanup()
{
    // Hook and worker limit are global to the kit, so they are put back here and do not reach into
    // the next test.
    CkZipTesting::setFileHook(nullptr);
    CkZipTesting::setMaxWorkers(0);
    dir.reset();
}

// Builds the package in memory and hands the kit only its size and its directory; nothing is
// written to the path until the feeder runs. The watch is reset as well, so a test that wants the
// arrival check from the start sets announced to 0 afterwards.
bool TstArriving::openArriving(const QList<Entry> &entries, Feeder *feeder, CkZip *zip)
{
    feeder->path = dir->filePath("package.zip");
    feeder->bytes = zipBytes(entries);
    const Layout layout = layoutOf(feeder->bytes);
    // Refuses both an unreadable package, which keeps -1, and one with nothing before its
    // directory.
    if (layout.directoryOffset <= 0)
        return false;
    watch.reset(destination, layout);
    feeder->package = std::make_shared<ArrivingPackage>(feeder->path, feeder->bytes.size(), layout.directoryOffset,
                                                        feeder->bytes.mid(layout.directoryOffset));
    std::unique_ptr<CkTask> opening(zip->OpenArrivingZipAsync(feeder->package));
    if (!opening || !opening->Run())
        return false;
    waitFinished(opening.get());
    return opening->succeeded() && zip->isOpen();
}

void TstArriving::opensFromTheDirectoryAlone()
{
    const QList<Entry> entries = releaseEntries();
    Feeder feeder;
    CkZip arriving;
    // Nothing of the file is there, not even the file: only the directory in memory.
    QVERIFY2(openArriving(entries, &feeder, &arriving), qPrintable(arriving.lastErrorText()));
    QVERIFY(!QFile::exists(feeder.path));

    // A different path, so that the arriving package's own file stays absent.
    const QString whole = dir->filePath("whole.zip");
    QVERIFY(writeFile(whole, feeder.bytes));
    CkZip complete;
    QVERIFY2(complete.OpenZip(whole), qPrintable(complete.lastErrorText()));
    QCOMPARE(arriving.entryPaths(), complete.entryPaths());
    QCOMPARE(arriving.entrySizes(), complete.entrySizes());
    QCOMPARE(arriving.directory().size(), complete.directory().size());
    for (qsizetype i = 0; i < complete.directory().size(); ++i) {
        QCOMPARE(arriving.directory()[i].name, complete.directory()[i].name);
        QCOMPARE(arriving.directory()[i].size, complete.directory()[i].size);
        QCOMPARE(arriving.directory()[i].crc32, complete.directory()[i].crc32);
    }
    QCOMPARE(arriving.spaceNeeded(4096), complete.spaceNeeded(4096));

    // Directory bytes that are not the package's end are no archive.
    auto cut = std::make_shared<ArrivingPackage>(feeder.path, feeder.bytes.size(), feeder.package->directoryOffset(),
                                                 feeder.package->directory().chopped(1));
    // The directory is one byte short while the total size and the offset are unchanged, so offset
    // plus directory no longer reaches the package's end.
    CkZip broken;
    std::unique_ptr<CkTask> opening(broken.OpenArrivingZipAsync(cut));
    QVERIFY(opening && opening->Run());
    waitFinished(opening.get());
    QVERIFY(!opening->succeeded());
    QCOMPARE(opening->failure(), CkTask::Failure::Archive);
    QVERIFY(!broken.isOpen());
}

// Small slices make the workers wait many times inside one file, while 3 MiB at once brings
// several small files in together.
void TstArriving::writesAsTheBytesArrive_data()
{
    QTest::addColumn<int>("workers");
    QTest::addColumn<qint64>("slice");
    QTest::addColumn<bool>("restart");
    QTest::newRow("one worker, small slices") << 1 << qint64(64 * 1024) << false;
    QTest::newRow("four workers, small slices") << 4 << qint64(64 * 1024) << false;
    QTest::newRow("four workers, large slices") << 4 << qint64(3 * 1024 * 1024) << false;
    QTest::newRow("restarted halfway, refilled the same") << 4 << qint64(256 * 1024) << true;
}

void TstArriving::writesAsTheBytesArrive()
{
    QFETCH(int, workers);
    QFETCH(qint64, slice);
    QFETCH(bool, restart);
    CkZipTesting::setMaxWorkers(workers);
    const QList<Entry> entries = releaseEntries();
    Feeder feeder;
    CkZip zip;
    QVERIFY2(openArriving(entries, &feeder, &zip), qPrintable(zip.lastErrorText()));
    feeder.slice = slice;
    feeder.restartAt = restart ? feeder.bytes.size() / 2 : -1;
    // Has to come before the task runs: at -1 the hook would not check commits made ahead of the
    // first announcement.
    watch.announced = 0;

    std::unique_ptr<CkTask> task(zip.UnzipAsync(destination));
    QVERIFY(task);
    feeder.task = task.get();
    // The task is started before the feeder, so it begins when the package file does not yet
    // exist.
    QVERIFY(task->Run());
    std::unique_ptr<QThread> feeding(QThread::create([&feeder] { feeder.run(); }));
    feeding->start();
    waitFinished(task.get());
    // The feeder's thread has to be over before its flags are read, since endedEarly may be set up
    // to its last round.
    QVERIFY(feeding->wait(60000));

    QVERIFY(!feeder.writeFailed);
    QVERIFY2(task->succeeded(), qPrintable(task->lastErrorText()));
    QCOMPARE(task->percentDone(), 100);
    QVERIFY2(!feeder.endedEarly, "the task ended before the package had arrived");
    COMPARE_TREES(tree(destination), expectedTree(entries));
    QMutexLocker lock(&watch.mutex);
    QVERIFY2(watch.faults.isEmpty(), qPrintable(watch.faults.join(QLatin1String("; "))));
    // With four workers too, files are put in place in the order their bytes lie, and once each,
    // even when the package restarted halfway. A file committed again would make this list longer.
    QCOMPARE(watch.committed, watch.layout.files);
    QCOMPARE(watch.mostOpen, 1);
}

void TstArriving::abandonedWhileWaiting()
{
    CkZipTesting::setMaxWorkers(4);
    const QList<Entry> entries = releaseEntries();
    Feeder feeder;
    CkZip zip;
    QVERIFY2(openArriving(entries, &feeder, &zip), qPrintable(zip.lastErrorText()));
    // Up to the middle of the big file.
    const qint64 stopAt = watch.layout.end.value("Windows/Studio.bin") - 3 * 1024 * 1024;
    feeder.stopAt = stopAt;
    std::unique_ptr<CkTask> task(zip.UnzipAsync(destination));
    QVERIFY(task && task->Run());
    // Runs on the test's own thread and returns once stopAt is announced, leaving the task with
    // part of Windows/Studio.bin to wait for.
    feeder.run();
    QVERIFY(!feeder.writeFailed);
    // Time enough for a task that did not wait to end, which the next check would show.
    QThread::msleep(200);
    QVERIFY2(!task->isFinished(), qPrintable(task->lastErrorText()));

    const QString why = QStringLiteral("The download broke off: connection reset.");
    feeder.package->abandon(why);
    waitFinished(task.get(), 5000);
    QVERIFY(task->isFinished());
    // Completed says only that the task came to its end; whether it worked is told by succeeded.
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_COMPLETED));
    QVERIFY(!task->succeeded());
    QCOMPARE(task->failure(), CkTask::Failure::Archive);
    QVERIFY2(task->lastErrorText().contains(why), qPrintable(task->lastErrorText()));
    // Several workers may be waiting for different files when the package is abandoned, so any
    // file that ends past the stop is accepted as the failed one. An unknown name gives -1 and
    // fails the check.
    const qint64 failedEnd = watch.layout.end.value(task->failedEntry(), -1);
    QVERIFY2(failedEnd > stopAt, qPrintable(task->failedEntry()));
    // What had arrived in full is in place, nothing half-written beside it.
    const Tree written = tree(destination);
    for (auto it = written.cbegin(); it != written.cend(); ++it) {
        if (!it.key().endsWith(QLatin1Char('/')))
            QVERIFY2(watch.layout.end.value(it.key()) <= stopAt, qPrintable(it.key()));
    }
    // Without this, an empty destination would pass the loop above.
    QVERIFY(written.contains("Windows/Setup.exe"));
}

// Stops 10 bytes into the big file's local header, whose fixed part alone is 30 bytes, so the
// worker waits for a header rather than for file data. The cancel has to end that wait although no
// more bytes come and the package is never abandoned.
void TstArriving::cancelWhileWaiting()
{
    CkZipTesting::setMaxWorkers(4);
    const QList<Entry> entries = releaseEntries();
    Feeder feeder;
    CkZip zip;
    QVERIFY2(openArriving(entries, &feeder, &zip), qPrintable(zip.lastErrorText()));
    // Short of the big file's header (it begins where the empty file ends).
    feeder.stopAt = watch.layout.end.value("Windows/Empty.dat") + 10;
    std::unique_ptr<CkTask> task(zip.UnzipAsync(destination));
    QVERIFY(task && task->Run());
    feeder.run();
    QVERIFY(!feeder.writeFailed);
    QThread::msleep(200);
    // Still running after the pause shows that the task is waiting, so the cancel below does not
    // meet one that has already ended.
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_RUNNING));

    QElapsedTimer timer;
    timer.start();
    QVERIFY(task->Cancel());
    waitFinished(task.get(), 5000);
    // The waits look for a cancel every 50 ms or so.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_ABORTED));
    QCOMPARE(task->failure(), CkTask::Failure::Cancelled);
    QVERIFY(!tree(destination).contains("Windows/Studio.bin"));
    QVERIFY(tree(destination).contains("Windows/Setup.exe"));
}

void TstArriving::listedSha256_data()
{
    QTest::addColumn<int>("writers");
    QTest::addColumn<QString>("wrong"); // the entry listed with another digest; empty: none
    for (const int writers : {1, 4}) {
        const QByteArray side = writers == 1 ? "one writer" : "four writers";
        QTest::newRow(side + ", all as listed") << writers << QString();
        QTest::newRow(side + ", a small file differs") << writers << QStringLiteral("Windows/Help/Index.txt");
        QTest::newRow(side + ", a file larger than inflated ahead differs")
            << writers << QStringLiteral("Windows/Studio.bin");
        QTest::newRow(side + ", an empty file differs") << writers << QStringLiteral("Windows/Empty.dat");
    }
}

// The package itself is sound and only the list is altered: the wrong entry gets the digest of its
// data with one more character. Its CRC still matches, so the refusal can come only from the
// SHA-256. For the empty file this shows that a file without data is checked too.
void TstArriving::listedSha256()
{
    QFETCH(int, writers);
    QFETCH(QString, wrong);
    // The same four workers in every row; the rows vary only how many may write.
    CkZipTesting::setMaxWorkers(4);
    const QList<Entry> entries = releaseEntries();
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    QHash<QString, QByteArray> listed;
    for (const Entry &entry : entries) {
        if (entry.name.endsWith('/'))
            continue;
        const QString name = QString::fromUtf8(entry.name);
        // A file left out is checked by its CRC alone.
        if (name != "ReadMe.txt")
            listed.insert(name, sha256(name == wrong ? entry.data + "!" : entry.data));
    }
    // What the target held before stays when the new file is refused.
    if (!wrong.isEmpty())
        QVERIFY(writeFile(destination + "/" + wrong, "before"));

    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    zip.setWriters(writers);
    zip.setExpectedSha256(listed);
    const std::unique_ptr<CkTask> task = extractToEnd(zip, destination);
    QVERIFY(task);
    const Tree written = tree(destination);
    if (wrong.isEmpty()) {
        QVERIFY2(task->succeeded(), qPrintable(task->lastErrorText()));
        COMPARE_TREES(written, expectedTree(entries));
        return;
    }
    QVERIFY(!task->succeeded());
    QCOMPARE(task->failure(), CkTask::Failure::Archive);
    QCOMPARE(task->failedEntry(), wrong);
    QVERIFY2(task->lastErrorText().contains(wrong), qPrintable(task->lastErrorText()));
    // The refused file must not have replaced the earlier one, nor emptied it.
    QCOMPARE(written.value(wrong), QByteArray("before"));
    // No temporary file of it is left either.
    for (auto it = written.cbegin(); it != written.cend(); ++it)
        QVERIFY2(!it.key().contains(".ck"), qPrintable(it.key()));
}

void TstArriving::oneFileAtATime_data()
{
    QTest::addColumn<int>("writers");
    QTest::addColumn<bool>("flushEachFile");
    QTest::newRow("one writer") << 1 << true;
    QTest::newRow("the kit's old choice") << 0 << true;
    QTest::newRow("three writers") << 3 << true;
    // As the installation extracts under its journal.
    QTest::newRow("one writer, no flush per file") << 1 << false;
    QTest::newRow("three writers, no flush per file") << 3 << false;
}

// Extracts a package that is already whole, so announced stays at -1 and the hook only counts and
// lists files. The content must be right for every number of writers; order and a single open file
// are asked of one writer alone.
void TstArriving::oneFileAtATime()
{
    QFETCH(int, writers);
    QFETCH(bool, flushEachFile);
    CkZipTesting::setMaxWorkers(4);
    QList<Entry> entries = releaseEntries();
    // Enough bytes for several workers, in many files.
    for (int i = 0; i < 12; ++i)
        entries.append(file("Data/Part" + QByteArray::number(i) + ".bin", randomBytes(300 * 1024 + i, quint32(20 + i))));
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    // No feeder holds the bytes here, so the layout is taken from the archive as it was written to
    // disk.
    QFile written(archive);
    QVERIFY(written.open(QIODevice::ReadOnly));
    watch.reset(destination, layoutOf(written.readAll()));

    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    zip.setWriters(writers);
    zip.setFlushEachFile(flushEachFile);
    const std::unique_ptr<CkTask> task = extractToEnd(zip, destination);
    QVERIFY(task);
    QVERIFY2(task->succeeded(), qPrintable(task->lastErrorText()));
    COMPARE_TREES(tree(destination), expectedTree(entries));
    QMutexLocker lock(&watch.mutex);
    // Each file that was opened has been closed again by the time the task is over.
    QCOMPARE(watch.open, 0);
    QCOMPARE(watch.committed.size(), watch.layout.files.size());
    // Several writers may finish in another order, so for them only the number of files put in
    // place is compared.
    if (writers == 1) {
        QCOMPARE(watch.mostOpen, 1);
        QCOMPARE(watch.committed, watch.layout.files);
    }
}

QTEST_GUILESS_MAIN(TstArriving)
#include "tst_arriving.moc"
