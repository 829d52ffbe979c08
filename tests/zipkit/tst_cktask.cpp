// The extraction task: statuses, progress, cancellation and the tree it leaves.

#include "ckzip.h"
#include "cktask.h"
#include "ckzip_testing.h"
#include "busypool.h"
#include "testarchive.h"
#include "waitfinished.h"

#include <QMutex>
#include <QSemaphore>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>

using namespace testarchive;

// QtTest moves column values through QVariant, so a type used with addColumn and QFETCH has to be
// known to the meta-type system. The entry list serves spaceNeeded, the failure kind serves
// openOnTheWorker and onFinishedCalledOnce.
Q_DECLARE_METATYPE(QList<testarchive::Entry>)
Q_DECLARE_METATYPE(CkTask::Failure)

namespace {

// Lets a test hold the worker at a chosen point while it looks at the task.
struct Gate {
    // Released by the worker when it arrives in hold(). A test acquires it to know that the worker
    // now stands still.
    QSemaphore reached;
    // The opposite direction: the test releases it to let the held worker go on.
    QSemaphore proceed;
    // A one-shot request. gateHook swaps it back to false as it takes it, so one chunk is held and
    // later ones pass.
    std::atomic<bool> holdChunk{false};
    std::atomic<bool> holdWorkDone{false};
    // While set, a worker at a Chunk point spins in gateHook until two different threads have been
    // recorded or the wait runs out.
    std::atomic<bool> awaitSecondThread{false};
    // Chunk points passed since the last reset, counted over all workers. Tests that install their
    // own hook count here too, to stop at a certain chunk.
    std::atomic<int> chunks{0};
    // Guards the set below, which workers fill at the same time and QSet does not protect by
    // itself.
    QMutex threadsMutex;
    QSet<Qt::HANDLE> threads;

    // Called from init() before the hook is installed, once cleanup() has waited for the pool, so
    // no worker is at the gate while it changes.
    void reset()
    {
        holdChunk = false;
        holdWorkDone = false;
        awaitSecondThread = false;
        chunks = 0;
        // A semaphore cannot be set to zero, so whatever permits are left are taken. cleanup()
        // leaves up to four in proceed; with those still there, the next hold() would return at
        // once and the test would look at a moving worker.
        reached.tryAcquire(reached.available());
        proceed.tryAcquire(proceed.available());
        QMutexLocker lock(&threadsMutex);
        threads.clear();
    }
    // Runs on the worker's thread. Announcing comes before waiting: the other way round, the test
    // would wait for an arrival that is reported only after it has let the worker go.
    void hold()
    {
        reached.release();
        // Bounded, so a failing test cannot leave the worker stuck for ever.
        proceed.tryAcquire(1, 20000);
    }
};
// Global because the hooks capture nothing and still have to reach it from the worker threads.
Gate gate;

// The default hook, installed by init() for each test row. With no flag set it counts chunks and
// records threads without delaying anything.
void gateHook(CkZipTesting::Point point)
{
    if (point == CkZipTesting::Point::Chunk) {
        ++gate.chunks;
        {
            // The thread is recorded before the wait below, since the second worker's entry is
            // what ends the first one's wait.
            QMutexLocker lock(&gate.threadsMutex);
            gate.threads.insert(QThread::currentThreadId());
        }
        // Keeps the first worker from finishing everything before a second one gets going.
        for (int waited = 0; gate.awaitSecondThread; ++waited) {
            {
                // The size is read under the lock, but the lock is given up before the sleep;
                // otherwise the second worker could not enter its id. 10000 rounds of at least 1
                // ms bound the wait to some ten seconds, after which the test fails on its thread
                // count instead of hanging.
                QMutexLocker lock(&gate.threadsMutex);
                if (gate.threads.size() > 1 || waited == 10000)
                    gate.awaitSecondThread = false;
            }
            QThread::msleep(1);
        }
        // exchange() tests and clears in one step, so of two workers arriving together just one
        // stops here. A single proceed permit is then enough to free the run.
        if (gate.holdChunk.exchange(false))
            gate.hold();
    } else if (point == CkZipTesting::Point::WorkDone && gate.holdWorkDone.exchange(false)) {
        gate.hold();
    }
}

} // namespace

// Each slot with a _data() twin runs once per row of that table, and init() and cleanup() run
// around every such row, so no row sees files or hook settings from another.
class TstCkTask : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before each test function and again before each data row.
    void init();
    // QtTest calls this after each row, also when the row failed or was skipped, so a test may
    // return early with a worker still held.
    void cleanup();

    void extractsWholeTree_data();
    void extractsWholeTree();
    void replacesFilesAndCreatesFolders();
    void emptyArchiveCompletesAtHundred();
    void refusalsBeforeRunAndWithoutArchive();
    void cancelWhileQueued();
    void cancelWhileRunning();
    void cancelAfterWorkDoneStillAborts();
    void destructorWaitsForRunningWorker();
    void writeFailureCompletesWithoutSuccess_data();
    void writeFailureCompletesWithoutSuccess();
    void flushFailureCompletesWithoutSuccess_data();
    void flushFailureCompletesWithoutSuccess();
    void archiveChangedAfterOpen_data();
    void archiveChangedAfterOpen();
    void nonAsciiNamesRoundTrip_data();
    void nonAsciiNamesRoundTrip();
    void openOnTheWorker_data();
    void openOnTheWorker();
    void missingDestinationIsNotCreated();
    void leftoversOfAKilledRun_data();
    void leftoversOfAKilledRun();
    void spaceNeeded_data();
    void spaceNeeded();
    void onFinishedCalledOnce_data();
    void onFinishedCalledOnce();
    void onFinishedRacesTheEnd();

private:
    // A package with the shapes an extraction has to cope with. Some tests call it twice, once to
    // write the archive and once to state the result.
    QList<Entry> installationEntries() const;
    // Replaced in init() and deleted in cleanup(), which has to wait for the workers first because
    // they write below it.
    std::unique_ptr<QTemporaryDir> dir;
};

void TstCkTask::init()
{
    gate.reset();
    CkZipTesting::setHook(gateHook);
    // Undoes a worker limit set by an earlier test; cleanup() sets the same value, so tests start
    // from one configuration.
    CkZipTesting::setMaxWorkers(0);
    CkZipTesting::failFlushOf(QString());
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    // The kit writes into a drive that is there; it never makes one.
    QVERIFY(QDir().mkpath(dir->filePath("drive")));
}

// The order matters. The hook goes first, so no further worker stops at the gate; then a worker
// already held is freed; then the pool runs empty; only then may the folder it writes to
// disappear.
void TstCkTask::cleanup()
{
    CkZipTesting::setHook(nullptr);
    CkZipTesting::setMaxWorkers(0);
    CkZipTesting::failFlushOf(QString());
    // More permits than the tests hold workers at once. Spare ones do no harm, as reset() drains
    // them before the next row.
    gate.proceed.release(4);
    // A task that outlives its row would write into a folder being deleted and count chunks for
    // the next test.
    QVERIFY(CkZipTesting::pool()->waitForDone(30000));
    dir.reset();
}

// The program file covers 48 chunks of 256 KiB and 123 bytes more, so it ends off a chunk border.
// Beside it are a stored entry, an empty file, an empty folder, and folders such as
// Windows/platforms that no entry of their own announces.
QList<Entry> TstCkTask::installationEntries() const
{
    return {
        file("Autorun.inf", "[autorun]\r\nopen=Windows\\TavoStudio.exe\r\n"),
        folder("Windows"),
        file("Windows/TavoStudio.exe", randomBytes(12 * 1024 * 1024 + 123, 1)),
        file("Windows/platforms/qwindows.dll", textBytes(700 * 1024, "qwindows"), Stored),
        file("Windows/translations/qt_de.qm", textBytes(90 * 1024, "de")),
        file("OSX/TavoLive.app/Contents/Info.plist", "<plist/>"),
        file("OSX/TavoLive.app/Contents/Resources/empty.txt", QByteArray()),
        folder("OSX/TavoLive.app/Contents/Frameworks"),
    };
}

// Both rows must give the same tree and the same rules for progress; the second one also proves
// that two threads really shared the work.
void TstCkTask::extractsWholeTree_data()
{
    QTest::addColumn<int>("workers");
    QTest::newRow("one worker") << 1;
    QTest::newRow("two workers") << 2;
}

void TstCkTask::extractsWholeTree()
{
    QFETCH(int, workers);
    // With one core there may be no second worker to wait for, and the thread count at the end
    // could not be met.
    if (workers > QThread::idealThreadCount())
        QSKIP("needs more cores");
    CkZipTesting::setMaxWorkers(workers);
    // Set just for two workers. With one, the wait could not be met and the first chunk would sit
    // out the full ten seconds.
    gate.awaitSecondThread = workers > 1;

    const QList<Entry> entries = installationEntries();
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    const QString destination = dir->filePath("drive");

    CkZip zip;
    QVERIFY2(zip.OpenZip(archive), qPrintable(zip.lastErrorText()));
    std::unique_ptr<CkTask> task(zip.UnzipAsync(destination));
    QVERIFY(task);
    // Creating the task starts nothing: it stays loaded at 0 percent until Run().
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_LOADED));
    QCOMPARE(task->percentDone(), 0);
    QVERIFY(!task->isFinished());
    QVERIFY(!task->succeeded());

    QVERIFY(task->Run());
    // A task runs once. A second Run() is refused and must not disturb the first.
    QVERIFY(!task->Run());
    // The percentages seen while waiting, checked below for range and order.
    const QList<int> seen = waitFinished(task.get());

    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_COMPLETED));
    QVERIFY2(task->succeeded(), qPrintable(task->lastErrorText()));
    QCOMPARE(task->failure(), CkTask::Failure::None);
    QCOMPARE(task->failedEntry(), QString());
    QCOMPARE(task->percentDone(), 100);
    // With several workers adding to one total, a figure put together from stale parts could drop
    // for a moment. Equal neighbours are fine, a lower one is not.
    for (int i = 0; i < seen.size(); ++i) {
        QVERIFY(seen[i] >= 0 && seen[i] <= 100);
        if (i > 0)
            QVERIFY2(seen[i] >= seen[i - 1], "percent went backwards");
    }
    COMPARE_TREES(tree(destination), expectedTree(entries));
    {
        // Exactly as many threads as workers: fewer would mean one did everything, more would mean
        // the limit was ignored.
        QMutexLocker lock(&gate.threadsMutex);
        QCOMPARE(gate.threads.size(), workers);
    }

    // Once a task has ended, Cancel() reports false and leaves status and result as they were.
    QVERIFY(!task->Cancel());
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_COMPLETED));
    QVERIFY(task->succeeded());
}

// Extraction merges into what is there: files of the same name are replaced, unknown ones stay,
// and missing folders are made, whether an entry names them or just a file inside them does.
void TstCkTask::replacesFilesAndCreatesFolders()
{
    const QList<Entry> entries = {
        file("Windows/TavoStudio.exe", "new program"),
        file("Windows/audio/qtaudio_windows.dll", "audio plugin"),
        folder("Windows/mediaservice"),
    };
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    const QString destination = dir->filePath("drive");
    // An older, longer program file, read-only as on many sticks (on Windows that is the
    // attribute that makes a plain replacement fail), and a file the archive does not know.
    QVERIFY(writeFile(destination + "/Windows/TavoStudio.exe", QByteArray(5000, 'o')));
    // The old file is 5000 bytes, the new one 11. Writing over it without cutting it would leave
    // 4989 old bytes behind, which the comparison of contents would show.
    QVERIFY(QFile::setPermissions(destination + "/Windows/TavoStudio.exe", QFile::ReadOwner | QFile::ReadUser));
    QVERIFY(writeFile(destination + "/Notes.txt", "mine"));

    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    const std::unique_ptr<CkTask> task = extractToEnd(zip, destination);
    QVERIFY(task);
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_COMPLETED));
    QVERIFY2(task->succeeded(), qPrintable(task->lastErrorText()));

    // The archive's own tree plus the foreign file; anything else found on the drive, such as a
    // temporary file, makes the comparison fail.
    Tree expected = expectedTree(entries);
    expected.insert("Notes.txt", "mine");
    COMPARE_TREES(tree(destination), expected);
}

// With no bytes to extract, the percentage cannot come from a ratio, yet a finished task still has
// to read 100.
void TstCkTask::emptyArchiveCompletesAtHundred()
{
    const QString archive = dir->filePath("empty.zip");
    // libzip writes no file for an archive without entries, so write the bare end record.
    QByteArray endRecord("PK\x05\x06", 4);
    // The end record of a ZIP is 22 bytes: the 4 of the signature and 18 more. Zeros there mean no
    // entries, an empty directory and no comment.
    endRecord.append(18, '\0');
    QVERIFY(writeFile(archive, endRecord));

    CkZip zip;
    QVERIFY2(zip.OpenZip(archive), qPrintable(zip.lastErrorText()));
    const std::unique_ptr<CkTask> task = extractToEnd(zip, dir->filePath("drive"));
    QVERIFY(task);
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_COMPLETED));
    QVERIFY(task->succeeded());
    QCOMPARE(task->percentDone(), 100);
}

// A refused UnzipAsync returns null and creates no task, so callers have to test the pointer
// before they use it.
void TstCkTask::refusalsBeforeRunAndWithoutArchive()
{
    CkZip zip;
    QVERIFY(!zip.UnzipAsync(dir->filePath("drive")));
    QVERIFY(!zip.lastErrorText().isEmpty());

    // A failed OpenZip leaves the object without an archive, and extraction is refused just as on
    // a fresh one.
    QVERIFY(!zip.OpenZip(dir->filePath("missing.zip")));
    QVERIFY(!zip.UnzipAsync(dir->filePath("drive")));

    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, {file("a.txt", "a")}), QString());
    QVERIFY(zip.OpenZip(archive));
    QVERIFY(!zip.UnzipAsync(QString()));
    std::unique_ptr<CkTask> task(zip.UnzipAsync(dir->filePath("drive")));
    QVERIFY(task);
    // There is nothing to cancel before Run(): the call reports false and the task stays loaded.
    QVERIFY(!task->Cancel());
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_LOADED));
    QVERIFY(!task->isFinished());
    // Never run: the destructor must not wait for a worker that does not exist.
    task.reset();
    // Neither creating nor destroying a task that never ran may touch the destination.
    QVERIFY(tree(dir->filePath("drive")).isEmpty());
}

// A task cancelled before a worker picks it up ends inside Cancel() itself, as canceled and not as
// aborted, and must stay that way when its turn in the pool comes.
void TstCkTask::cancelWhileQueued()
{
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, {file("Windows/TavoStudio.exe", "program")}), QString());
    const QString destination = dir->filePath("drive");
    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    std::unique_ptr<CkTask> task(zip.UnzipAsync(destination));
    QVERIFY(task);

    // Occupy every thread of the kit's pool, so the task has to wait in the queue.
    QThreadPool *pool = CkZipTesting::pool();
    // Read from the pool and not assumed, because one free thread would be enough to start the
    // task and spoil the queued state.
    const int threads = pool->maxThreadCount();
    QSemaphore started;
    QSemaphore release;
    for (int i = 0; i < threads; ++i) {
        pool->start([&] {
            started.release();
            release.tryAcquire(1, 20000);
        });
    }
    // Taking one permit per thread proves that the blocking jobs are running, not merely
    // submitted.
    QVERIFY(started.tryAcquire(threads, 10000));

    QVERIFY(task->Run());
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_QUEUED));
    QVERIFY(!task->isFinished());
    // The end is visible as soon as the call returns, although the pool is still blocked.
    QVERIFY(task->Cancel());
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_CANCELED));
    QVERIFY(task->isFinished());
    QVERIFY(!task->succeeded());
    QCOMPARE(task->failure(), CkTask::Failure::Cancelled);
    // An ended task can be neither cancelled again nor started again.
    QVERIFY(!task->Cancel());
    QVERIFY(!task->Run());

    // Now the pool gets past the blockers and to whatever is left of the cancelled task. Nothing
    // may come of that: no change of status, no progress, no file.
    release.release(threads);
    QVERIFY(pool->waitForDone(10000));
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_CANCELED));
    QCOMPARE(task->percentDone(), 0);
    QVERIFY(tree(destination).isEmpty());
}

// Cancelling in the middle of a file keeps what was finished before and leaves the file in
// progress as it was before the run.
void TstCkTask::cancelWhileRunning()
{
    const QByteArray previous("previous program");
    const QList<Entry> entries = {
        file("Autorun.inf", "[autorun]"),
        file("Windows/TavoStudio.exe", randomBytes(10 * 1024 * 1024, 2)),
    };
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    const QString destination = dir->filePath("drive");
    QVERIFY(writeFile(destination + "/Windows/TavoStudio.exe", previous));
    // One worker, so the entries go in the archive's order.
    CkZipTesting::setMaxWorkers(1);

    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    std::unique_ptr<CkTask> task(zip.UnzipAsync(destination));
    QVERIFY(task);
    // Autorun.inf is one chunk of 256 KiB; hold once 9 MiB of the program are written, by
    // when the first of its slices has reached the drive and is counted.
    gate.holdChunk = false;
    // 9 MiB are 36 chunks of 256 KiB, and the one for Autorun.inf comes first, so the hold is at
    // the 37th. The comparison is for equality, so later chunks pass without stopping.
    CkZipTesting::setHook([](CkZipTesting::Point point) {
        if (point == CkZipTesting::Point::Chunk && ++gate.chunks == 1 + 36)
            gate.hold();
    });
    QVERIFY(task->Run());
    QVERIFY(gate.reached.tryAcquire(1, 20000));

    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_RUNNING));
    // The state to be found after the abort: the first file is complete, the second still has its
    // old content, and no temporary file is left.
    Tree settled = {
        {"Autorun.inf", "[autorun]"},
        {"Windows/", {}},
        {"Windows/TavoStudio.exe", previous},
    };
    // Part of the program is written, to a temporary file: the old one is still in place.
    QVERIFY(task->percentDone() > 0 && task->percentDone() < 100);
    // Just this one file is compared here. The whole tree would not match yet, as the temporary
    // file is still in it.
    QCOMPARE(tree(destination).value("Windows/TavoStudio.exe"), previous);

    // On a running task Cancel() only asks. It returns true at once, while the status stays
    // running until the worker notices and stops.
    QVERIFY(task->Cancel());
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_RUNNING));
    QVERIFY(!task->isFinished());
    // Asking again while the worker has not stopped yet is allowed and reports true as well.
    QVERIFY(task->Cancel());
    gate.proceed.release();
    waitFinished(task.get());

    // Aborted tells a run that had begun from one cancelled in the queue, which ends as canceled.
    // The failure kind is the same for both.
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_ABORTED));
    QVERIFY(!task->succeeded());
    QCOMPARE(task->failure(), CkTask::Failure::Cancelled);
    // A cancellation is not the fault of an entry, so none is named.
    QCOMPARE(task->failedEntry(), QString());
    QVERIFY(task->percentDone() < 100);
    QVERIFY(!task->Cancel());
    COMPARE_TREES(tree(destination), settled);
}

// A cancel that arrives between the last of the work and the end of the task. Status and result
// are separate answers here: the status says the caller cancelled, the result says the files are
// complete.
void TstCkTask::cancelAfterWorkDoneStillAborts()
{
    const QList<Entry> entries = {file("Windows/TavoStudio.exe", "program"), file("Autorun.inf", "[autorun]")};
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    const QString destination = dir->filePath("drive");
    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    std::unique_ptr<CkTask> task(zip.UnzipAsync(destination));
    QVERIFY(task);
    // Holds the worker after its work but before the status leaves running, so the Cancel() below
    // is sure to be in time.
    gate.holdWorkDone = true;
    QVERIFY(task->Run());
    QVERIFY(gate.reached.tryAcquire(1, 20000));

    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_RUNNING));
    QVERIFY(task->Cancel());
    gate.proceed.release();
    waitFinished(task.get());

    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_ABORTED));
    // The work itself had finished: everything is there and verified.
    QVERIFY(task->succeeded());
    QCOMPARE(task->failure(), CkTask::Failure::None);
    QCOMPARE(task->percentDone(), 100);
    COMPARE_TREES(tree(destination), expectedTree(entries));
}

// Destroying a running task has to stop the work and block until the worker has left; afterwards
// no thread may use the task or write to the drive.
void TstCkTask::destructorWaitsForRunningWorker()
{
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, {file("Windows/TavoStudio.exe", randomBytes(4 * 1024 * 1024, 3))}), QString());
    const QString destination = dir->filePath("drive");
    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    std::unique_ptr<CkTask> task(zip.UnzipAsync(destination));
    QVERIFY(task);
    // Held in the middle of the file; once let go, the worker is slow to return as well.
    static std::atomic<bool> released{false};
    // Static, like the one above, because the hook and the releaser capture nothing. Both are set
    // anew below since statics keep their values between runs.
    static std::atomic<bool> workerReturned{false};
    released = false;
    workerReturned = false;
    CkZipTesting::setHook([](CkZipTesting::Point point) {
        if (point == CkZipTesting::Point::Chunk) {
            // Stops at the first of 16 chunks, so the file is far from complete when the
            // destructor begins.
            if (++gate.chunks == 1)
                gate.hold();
        } else if (point == CkZipTesting::Point::WorkDone) {
            // Makes the end of the worker late by 200 ms. A destructor that waited just for the
            // work, and not for the worker's return, would come back with workerReturned still
            // false.
            QThread::msleep(200);
            workerReturned = true;
        }
    });
    QVERIFY(task->Run());
    QVERIFY(gate.reached.tryAcquire(1, 20000));

    // The worker is let go only after the destructor has started waiting for it.
    std::unique_ptr<QThread> releaser(QThread::create([] {
        // Time for the main thread to get into the destructor. One that did not wait would return
        // well before this, and the check of released would catch it.
        QThread::msleep(300);
        released = true;
        gate.proceed.release();
    }));
    releaser->start();
    task.reset();
    QVERIFY(released);
    QVERIFY(workerReturned);

    // No half-written program, and nothing changes any more.
    const Tree after = tree(destination);
    // The folder had been created, but the program file is missing: the destructor cancels the run
    // instead of letting it complete.
    COMPARE_TREES(after, (Tree{{"Windows/", {}}}));
    // If a worker were still going, either this count or the tree would change within the next 100
    // ms.
    const int chunks = gate.chunks;
    QThread::msleep(100);
    QCOMPARE(int(gate.chunks), chunks);
    COMPARE_TREES(tree(destination), after);
    QVERIFY(releaser->wait(10000));
}

// A blocked folder is reported with the closing slash, as "Windows/", a blocked file by its plain
// name. When the destination itself is the obstacle, no entry is to blame and none is named.
void TstCkTask::writeFailureCompletesWithoutSuccess_data()
{
    QTest::addColumn<QString>("inTheWay");
    QTest::addColumn<bool>("asFolder");
    QTest::addColumn<QString>("errorPart");
    QTest::addColumn<QString>("failedEntry");
    QTest::newRow("file where a folder goes") << "Windows" << false << "Windows" << "Windows/";
    QTest::newRow("folder where a file goes") << "Autorun.inf" << true << "Autorun.inf" << "Autorun.inf";
    QTest::newRow("file where the destination goes") << "" << false << "drive" << "";
}

void TstCkTask::writeFailureCompletesWithoutSuccess()
{
    QFETCH(QString, inTheWay);
    QFETCH(bool, asFolder);
    QFETCH(QString, errorPart);
    QFETCH(QString, failedEntry);
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, {file("Autorun.inf", "[autorun]"), file("Windows/TavoStudio.exe", "program")}), QString());
    const QString destination = dir->filePath("drive");
    // An empty name in the table stands for the destination itself.
    const QString blocker = inTheWay.isEmpty() ? destination : destination + "/" + inTheWay;
    if (inTheWay.isEmpty())
        QVERIFY(QDir(destination).removeRecursively());
    // The folder gets content, so that it cannot be taken away like an empty one to make room for
    // the file.
    if (asFolder)
        QVERIFY(QDir().mkpath(blocker + "/content"));
    else
        QVERIFY(writeFile(blocker, "in the way"));

    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    const std::unique_ptr<CkTask> task = extractToEnd(zip, destination);
    QVERIFY(task);
    // Completed means that the run came to its end without being cancelled. Whether it worked is
    // told by succeeded() and failure(), so a caller must not take the status for success.
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_COMPLETED));
    QVERIFY(!task->succeeded());
    QVERIFY2(task->lastErrorText().contains(errorPart), qPrintable(task->lastErrorText()));
    QCOMPARE(task->failure(), CkTask::Failure::Write);
    QCOMPARE(task->failedEntry(), failedEntry);
    // 100 percent is kept for runs in which the work was done in full.
    QVERIFY(task->percentDone() < 100);
}

// Three places where a flush can fail, each with and without flushing file by file, which makes
// six rows.
void TstCkTask::flushFailureCompletesWithoutSuccess_data()
{
    QTest::addColumn<QString>("failing"); // below the destination; empty: the destination itself
    QTest::addColumn<bool>("allInPlace");
    QTest::addColumn<bool>("flushEachFile");
    // The setting may change when files are flushed, but not what is promised: a file whose flush
    // failed is not put in place, and the run does not succeed.
    for (const bool each : {true, false}) {
        const char *const how = each ? "" : ", no flush per file";
        // The program replaces an older one: a failed flush must leave that as it was.
        QTest::addRow("a file%s", how) << "Windows/TavoStudio.exe" << false << each;
        QTest::addRow("a file in a folder the run creates%s", how) << "Windows/platforms/q.dll" << false << each;
        // Every file is in place, but what the drive holds of them is not known to be whole.
        QTest::addRow("the drive at the end%s", how) << "" << true << each;
    }
}

void TstCkTask::flushFailureCompletesWithoutSuccess()
{
    QFETCH(QString, failing);
    QFETCH(bool, allInPlace);
    QFETCH(bool, flushEachFile);
#ifdef Q_OS_WIN
    if (failing.isEmpty())
        QSKIP("on Windows the kit has no flush after the last file's");
    if (!flushEachFile)
        QSKIP("on Windows a file is written through: without the flush per file there is none to fail");
#endif
    const QList<Entry> entries = {
        file("Autorun.inf", "[autorun]"),
        file("Windows/TavoStudio.exe", "program"),
        file("Windows/platforms/q.dll", "plugin"),
    };
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    const QString destination = dir->filePath("drive");
    // One file the archive replaces, in a folder that already exists. Windows/platforms is left
    // out so that the run has to create it.
    const Tree previous = {{"Windows/", {}}, {"Windows/TavoStudio.exe", "previous program"}};
    QVERIFY(makeFiles(destination, previous));
    // The test hook takes the full path, not the name within the archive.
    const QString failingPath = failing.isEmpty() ? destination : destination + "/" + failing;
    CkZipTesting::failFlushOf(failingPath);

    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    zip.setFlushEachFile(flushEachFile);
    const std::unique_ptr<CkTask> task = extractToEnd(zip, destination);
    QVERIFY(task);
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_COMPLETED));
    QVERIFY(!task->succeeded());
    // The quotes belong to the check: the destination's path is the beginning of each file's path,
    // so without them a message about a file would pass for one about the drive.
    QVERIFY2(task->lastErrorText().contains('"' + failingPath + '"'), qPrintable(task->lastErrorText()));
    QCOMPARE(task->failure(), CkTask::Failure::Flush);
    QCOMPARE(task->failedEntry(), failing);
    // Half the work is writing, half reading back, which a failed flush leaves undone.
    QVERIFY(task->percentDone() <= 50);
#ifndef Q_OS_WIN
    // A file whose flush failed never counts; on Windows what WriteFile took is on the stick.
    if (!allInPlace)
        QVERIFY2(task->percentDone() < 50, qPrintable(QString::number(task->percentDone())));
#endif

    const Tree after = tree(destination);
    const Tree expected = expectedTree(entries);
    // The failing flush came after the last file was placed, so the tree is complete though the
    // run is a failure.
    if (allInPlace) {
        COMPARE_TREES(after, expected);
        return;
    }
    // The file whose flush failed was not committed: it is as before the run.
    QCOMPARE(after.contains(failing), previous.contains(failing));
    QCOMPARE(after.value(failing), previous.value(failing));
    // Anything else is new and whole, or as before: no pending file stays.
    for (auto it = after.begin(); it != after.end(); ++it) {
        const bool asNew = expected.contains(it.key()) && expected.value(it.key()) == it.value();
        const bool asBefore = previous.contains(it.key()) && previous.value(it.key()) == it.value();
        QVERIFY2(asNew || asBefore, qPrintable(it.key()));
    }
}

// The archive is replaced between OpenZip and the extraction. The failed entry is given by the
// name read at opening: for "x.txt" in place of "b.txt" it is "b.txt". With an entry too many, no
// single one is to blame and the name stays empty.
void TstCkTask::archiveChangedAfterOpen_data()
{
    QTest::addColumn<QList<QByteArray>>("laterNames");
    QTest::addColumn<bool>("otherBytes"); // same sizes, other bytes: only the CRC-32 tells
    QTest::addColumn<QString>("errorPart");
    QTest::addColumn<QString>("failedEntry");
    QTest::newRow("unsafe entry in place of a safe one") << QList<QByteArray>{"a.txt", "../outside/evil.txt", "c.txt"}
                                                         << false << "../outside/evil.txt" << "b.txt";
    QTest::newRow("other names") << QList<QByteArray>{"a.txt", "x.txt", "c.txt"} << false << "changed" << "b.txt";
    QTest::newRow("more entries") << QList<QByteArray>{"a.txt", "b.txt", "c.txt", "d.txt"} << false << "changed" << "";
    QTest::newRow("same names and sizes, other bytes") << QList<QByteArray>{"a.txt", "b.txt", "c.txt"} << true
                                                       << "changed" << "a.txt";
}

// What was checked when opening must hold when extracting. A package that differs from the one
// opened is refused as a whole, even where the first entries still match.
void TstCkTask::archiveChangedAfterOpen()
{
    QFETCH(QList<QByteArray>, laterNames);
    QFETCH(bool, otherBytes);
    QFETCH(QString, errorPart);
    QFETCH(QString, failedEntry);
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, {file("a.txt", "a"), file("b.txt", "b"), file("c.txt", "c")}), QString());
    const QString destination = dir->filePath("drive");
    const QString outside = dir->filePath("outside");
    // The folder outside exists, so an entry with "../outside" in its name would have a place to
    // land if it were ever written.
    QVERIFY(writeFile(outside + "/victim.txt", "victim"));

    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    QList<Entry> later;
    // The content is the first letter of the name, so "a.txt" holds "a" as at opening, or "A" with
    // otherBytes: one byte either way, but with a different checksum.
    for (const QByteArray &name : laterNames)
        later.append(file(name, otherBytes ? name.left(1).toUpper() : name.left(1))); // else as before where the name is
    // Has to come after OpenZip, which has read the first version by now.
    QCOMPARE(writeZip(archive, later), QString());

    const std::unique_ptr<CkTask> task = extractToEnd(zip, destination);
    QVERIFY(task);
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_COMPLETED));
    QVERIFY(!task->succeeded());
    QVERIFY2(task->lastErrorText().contains(errorPart), qPrintable(task->lastErrorText()));
    QCOMPARE(task->failure(), CkTask::Failure::Archive);
    QCOMPARE(task->failedEntry(), failedEntry);
    // Checked before anything was written.
    QVERIFY(tree(destination).isEmpty());
    // The neighbouring folder holds what it held before: no entry got out of the destination.
    COMPARE_TREES(tree(outside), (Tree{{"victim.txt", "victim"}}));
}

// The stored bytes and their encoding flag go in, the path as Qt sees it on disk is expected back.
void TstCkTask::nonAsciiNamesRoundTrip_data()
{
    QTest::addColumn<QByteArray>("storedName");
    QTest::addColumn<int>("nameFlags");
    QTest::addColumn<QString>("expectedPath");
    QTest::newRow("UTF-8 flagged") << QString::fromUtf8("Windows/translations/qt_ü_日本語.qm").toUtf8()
                                   << int(ZIP_FL_ENC_UTF_8) << QString::fromUtf8("Windows/translations/qt_ü_日本語.qm");
    QTest::newRow("Cyrillic folder") << QString::fromUtf8("Документы/файл.txt").toUtf8() << int(ZIP_FL_ENC_UTF_8)
                                     << QString::fromUtf8("Документы/файл.txt");
    // Old packers store names in code page 437 without the UTF-8 flag; 0x81 is "ü" there.
    QTest::newRow("code page 437") << QByteArray("Windows/Men\x81.txt") << int(ZIP_FL_ENC_CP437)
                                   << QString::fromUtf8("Windows/Menü.txt");
}

// Three names outside ASCII meet in one run: that of the entry, that of the archive and that of
// the destination.
void TstCkTask::nonAsciiNamesRoundTrip()
{
    QFETCH(QByteArray, storedName);
    QFETCH(int, nameFlags);
    QFETCH(QString, expectedPath);
    Entry entry = file(storedName, "content");
    entry.nameFlags = zip_flags_t(nameFlags);
    // The archive's own path is not ASCII either.
    const QString archive = dir->filePath(QString::fromUtf8("Paket ä €.zip"));
    QCOMPARE(writeZip(archive, {entry}), QString());
    const QString destination = dir->filePath(QString::fromUtf8("Laufwerk ö"));
    QVERIFY(QDir().mkpath(destination));

    CkZip zip;
    QVERIFY2(zip.OpenZip(archive), qPrintable(zip.lastErrorText()));
    const std::unique_ptr<CkTask> task = extractToEnd(zip, destination);
    QVERIFY(task);
    QVERIFY2(task->succeeded(), qPrintable(task->lastErrorText()));
    QFile extracted(destination + "/" + expectedPath);
    QVERIFY2(extracted.open(QIODevice::ReadOnly), qPrintable(extracted.fileName()));
    QCOMPARE(extracted.readAll(), QByteArray("content"));
    // One folder per slash and the file itself: "Windows/Menü.txt" gives 2. A larger number would
    // mean that a second, wrongly decoded name was created as well.
    QCOMPARE(tree(destination).size(), expectedPath.count(QLatin1Char('/')) + 1);
}


// A file that cannot be opened still gives a completed task; the verdict is in succeeded() and in
// the failure kind, as with extraction.
void TstCkTask::openOnTheWorker_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<CkTask::Failure>("failure");
    QTest::newRow("a package") << "package" << false << int(CkTask::TASK_STATUS_COMPLETED) << true
                               << CkTask::Failure::None;
    QTest::newRow("not a ZIP") << "garbage" << false << int(CkTask::TASK_STATUS_COMPLETED) << false
                               << CkTask::Failure::Archive;
    QTest::newRow("missing") << "missing" << false << int(CkTask::TASK_STATUS_COMPLETED) << false
                             << CkTask::Failure::Archive;
    QTest::newRow("cancelled while queued") << "package" << true << int(CkTask::TASK_STATUS_CANCELED) << false
                                            << CkTask::Failure::Cancelled;
}

// Opening through a task must end in the same state and with the same error text as opening in the
// call, and the archive may not appear open before the task has run.
void TstCkTask::openOnTheWorker()
{
    QFETCH(QString, kind);
    QFETCH(bool, cancel);
    QFETCH(int, status);
    QFETCH(bool, opens);
    QFETCH(CkTask::Failure, failure);
    const QString archive = dir->filePath("package.zip");
    // For "missing" neither branch writes a file, so the path names nothing.
    if (kind == "package")
        QCOMPARE(writeZip(archive, installationEntries()), QString());
    else if (kind == "garbage")
        QVERIFY(writeFile(archive, randomBytes(4096, 7)));
    // Opens the same path directly, to have a verdict and an error text to compare with.
    CkZip reference;
    const bool referenceOpened = reference.OpenZip(archive);

    CkZip zip;
    std::unique_ptr<CkTask> task(zip.OpenZipAsync(archive));
    QVERIFY(task);
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_LOADED));
    {
        // With every thread of the pool busy the reading cannot have happened in the call.
        BusyPool pool;
        QVERIFY(pool.busy);
        QVERIFY(task->Run());
        QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_QUEUED));
        // Until the worker has read the archive, the object counts as not open and refuses to
        // extract.
        QVERIFY(!zip.isOpen());
        QVERIFY(!zip.UnzipAsync(dir->filePath("drive")));
        if (cancel)
            QVERIFY(task->Cancel());
    }
    waitFinished(task.get());
    QCOMPARE(task->statusInt(), status);
    QCOMPARE(task->succeeded(), opens);
    QCOMPARE(task->failure(), failure);
    QCOMPARE(zip.isOpen(), opens);
    if (!cancel) {
        // The same verdict as reading the directory in the call.
        QCOMPARE(zip.isOpen(), referenceOpened);
        QCOMPARE(zip.lastErrorText(), reference.lastErrorText());
    } else {
        // There is no direct counterpart to a cancelled opening, so it is enough that some reason
        // is given.
        QVERIFY(!zip.lastErrorText().isEmpty());
    }
    // Opening is worth something only if the object can be used afterwards. Where it failed, no
    // extraction task is handed out and the pointer is null.
    const std::unique_ptr<CkTask> extraction = extractToEnd(zip, dir->filePath("drive"));
    QCOMPARE(bool(extraction), opens);
    if (opens) {
        QVERIFY2(extraction->succeeded(), qPrintable(extraction->lastErrorText()));
        // The entries are built afresh here, so installationEntries() has to yield the same bytes
        // on every call.
        COMPARE_TREES(tree(dir->filePath("drive")), expectedTree(installationEntries()));
    }
}

// Creating the missing path would quietly fill the computer's own disk in place of the stick that
// is gone.
void TstCkTask::missingDestinationIsNotCreated()
{
    // The stick went away: its mount point, or its drive letter, names nothing now.
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, {file("Windows/TavoStudio.exe", "program")}), QString());
    // Two levels are missing, "media" and "stick" below it.
    const QString gone = dir->filePath("media/stick");
    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    const std::unique_ptr<CkTask> task = extractToEnd(zip, gone);
    QVERIFY(task);
    QCOMPARE(task->statusInt(), int(CkTask::TASK_STATUS_COMPLETED));
    QVERIFY(!task->succeeded());
    QVERIFY2(task->lastErrorText().contains("does not exist"), qPrintable(task->lastErrorText()));
    QCOMPARE(task->failure(), CkTask::Failure::Write);
    // The upper level is checked, so that a parent folder made on the way would be noticed too.
    QVERIFY(!QFileInfo::exists(dir->filePath("media")));
}

// A leftover is a file whose name ends in ".ck" and exactly eight hexadecimal digits, in either
// case, lying in a folder this release writes to. Rows list what is there before the run and what
// of it must remain.
void TstCkTask::leftoversOfAKilledRun_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("staying");

    // The release writes Autorun.inf, Windows/ and Windows/platforms/.
    QTest::newRow("beside their targets")
        << QStringList{"Autorun.inf.ck0123abcd", "Windows/TavoStudio.exe.ck9f8e7d6c", "Windows/platforms/q.dll.ckdeadbeef"}
        << QStringList{};
    // The name in front of the suffix does not matter: it need not belong to an entry of the
    // archive.
    QTest::newRow("of files the release no longer has")
        << QStringList{"Windows/Old.dll.ck00000000", "Windows/.hidden.ckABCDEF01"} << QStringList{};
    // Seven digits, nine digits, a "g" among eight characters, text after the digits, no digits,
    // and a plain file: each misses the pattern in one way and has to stay.
    QTest::newRow("names that only look alike")
        << QStringList{"Windows/song.ck0123abc", "Windows/song.ck0123abcde", "Windows/song.ck0123abcg",
                       "Windows/song.ck0123abcd.txt", "Windows/song.ck", "Windows/notes.txt"}
        << QStringList{"Windows/song.ck0123abc", "Windows/song.ck0123abcde", "Windows/song.ck0123abcg",
                       "Windows/song.ck0123abcd.txt", "Windows/song.ck", "Windows/notes.txt"};
    // The user's own folders are left alone, whatever the names in them. Windows/audio stays
    // untouched as well, although its parent is one the release writes to.
    QTest::newRow("in folders the release does not write")
        << QStringList{"My Songs/a.tav.ck0123abcd", "Windows/audio/x.dll.ck0123abcd"}
        << QStringList{"My Songs/a.tav.ck0123abcd", "Windows/audio/x.dll.ck0123abcd"};
    // The pattern applies to files. A folder of such a name is kept with all it holds.
    QTest::newRow("a folder named like one")
        << QStringList{"Windows/cache.ck0123abcd/inside.txt"} << QStringList{"Windows/cache.ck0123abcd/inside.txt"};
}

void TstCkTask::leftoversOfAKilledRun()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, staying);
    const QList<Entry> entries = {
        file("Autorun.inf", "[autorun]"),
        file("Windows/TavoStudio.exe", "program"),
        file("Windows/platforms/q.dll", "plugin"),
    };
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    const QString destination = dir->filePath("drive");
    // Every listed path becomes a file with the same content, so a kept one can be told from a new
    // one.
    QVERIFY(makeFiles(destination, filesHolding(before, "half written")));

    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    const std::unique_ptr<CkTask> task = extractToEnd(zip, destination);
    QVERIFY(task);
    QVERIFY2(task->succeeded(), qPrintable(task->lastErrorText()));

    Tree expected = expectedTree(entries);
    const Tree kept = filesHolding(staying, "half written");
    for (auto it = kept.begin(); it != kept.end(); ++it)
        expected.insert(it.key(), it.value());
    // The folders of the kept files stay too.
    const Tree now = tree(destination);
    // Folders are taken over from the result, so an additional one is no difference here. Files
    // still have to match exactly, and a folder of the archive that is missing would show.
    for (auto it = now.begin(); it != now.end(); ++it) {
        if (it.key().endsWith(QLatin1Char('/')))
            expected.insert(it.key(), it.value());
    }
    COMPARE_TREES(now, expected);
}

// Space is counted in the drive's allocation units: each file is rounded up to whole units and
// each folder takes one, named by an entry or not. In the last row that is one unit for the file
// and three for folders, 4 * 512 = 2048.
void TstCkTask::spaceNeeded_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<quint64>("unit");
    QTest::addColumn<quint64>("needed");

    const QList<Entry> files = {file("a", "x"), file("b", QByteArray(4096, 'b')), file("c", QByteArray(4097, 'c')),
                                file("empty", QByteArray())};
    // 1 + 1 + 2 units; an empty file takes none.
    QTest::newRow("files round up to whole units") << files << quint64(4096) << quint64(4 * 4096);
    // The same files in larger units: three with content, each well below 32768 bytes, take one
    // unit apiece.
    QTest::newRow("32 KiB clusters") << files << quint64(32768) << quint64(3 * 32768);
    // With a unit of one byte nothing is rounded, and the sum is the plain 8194 bytes.
    QTest::newRow("bytes as they are") << files << quint64(1) << quint64(1 + 4096 + 4097);
    // Windows/, Windows/platforms/ (named only by its file) and OSX/ (a folder entry).
    QTest::newRow("each folder takes a unit")
        << QList<Entry>{file("Windows/platforms/q.dll", "x"), folder("Windows"), folder("OSX/")} << quint64(512)
        << quint64(512 + 3 * 512);
}

void TstCkTask::spaceNeeded()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(quint64, unit);
    QFETCH(quint64, needed);
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    CkZip zip;
    // Without an open archive the answer is zero, so a caller cannot read it as proof that there
    // is room.
    QCOMPARE(zip.spaceNeeded(unit), quint64(0));
    QVERIFY(zip.OpenZip(archive));
    QCOMPARE(zip.spaceNeeded(unit), needed);
}

namespace {

// What a completion callback saw of its task when it was called.
struct Call {
    // The callback may write from a worker while the test reads from its own thread, so the fields
    // below are touched under this lock.
    QMutex mutex;
    int count = 0;
    bool finished = false;
    int status = 0;
    CkTask::Failure failure = CkTask::Failure::None;
    Qt::HANDLE thread = nullptr;

    // Takes the lock for a moment only, so a test can poll it without keeping the callback out.
    int calls()
    {
        QMutexLocker lock(&mutex);
        return count;
    }
};

// The record is shared, so it stays valid whoever lets go first. The task is a bare pointer, which
// relies on the callback not being called once the task is gone. It asks the task for its state
// from within the callback; a task calling back with a lock held that these getters need would
// hang here.
std::function<void()> recordingCallback(const std::shared_ptr<Call> &call, CkTask *task)
{
    return [call, task] {
        QMutexLocker lock(&call->mutex);
        ++call->count;
        call->finished = task->isFinished();
        call->status = task->statusInt();
        call->failure = task->failure();
        call->thread = QThread::currentThreadId();
    };
}

} // namespace

// The last column tells on whose thread the call arrives: the worker's when the run ends by itself
// or is aborted, the caller's when Cancel() ends a queued task or the callback is set after the
// end.
void TstCkTask::onFinishedCalledOnce_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<int>("calls");
    QTest::addColumn<int>("status");
    QTest::addColumn<CkTask::Failure>("failure");
    QTest::addColumn<bool>("onThisThread");
    const int completed = CkTask::TASK_STATUS_COMPLETED;
    QTest::newRow("completed") << "completed" << 1 << completed << CkTask::Failure::None << false;
    QTest::newRow("failed") << "failed" << 1 << completed << CkTask::Failure::Write << false;
    QTest::newRow("an opening") << "opening" << 1 << completed << CkTask::Failure::None << false;
    // Cancel ends a queued task itself.
    QTest::newRow("cancelled while queued") << "cancelled while queued" << 1 << int(CkTask::TASK_STATUS_CANCELED)
                                            << CkTask::Failure::Cancelled << true;
    QTest::newRow("cancelled while running") << "cancelled while running" << 1 << int(CkTask::TASK_STATUS_ABORTED)
                                             << CkTask::Failure::Cancelled << false;
    // Setting a callback on a finished task is not too late: onFinished() calls it on the spot.
    QTest::newRow("set after the end") << "set after the end" << 1 << completed << CkTask::Failure::None << true;
    // Whatever the callback would reach may be going away with the task.
    QTest::newRow("destroyed while running") << "destroyed while running" << 0 << 0 << CkTask::Failure::None << false;
}

void TstCkTask::onFinishedCalledOnce()
{
    QFETCH(QString, ending);
    QFETCH(int, calls);
    QFETCH(int, status);
    QFETCH(CkTask::Failure, failure);
    QFETCH(bool, onThisThread);
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, {file("Autorun.inf", "[autorun]"), file("Windows/TavoStudio.exe", randomBytes(1024 * 1024, 5))}),
             QString());
    // init() makes "drive" but not "gone", and a missing destination ends the run with a write
    // failure.
    const QString destination = dir->filePath(ending == "failed" ? "gone" : "drive");
    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    std::unique_ptr<CkTask> task(ending == "opening" ? zip.OpenZipAsync(archive) : zip.UnzipAsync(destination));
    QVERIFY(task);
    const auto call = std::make_shared<Call>();
    const std::function<void()> callback = recordingCallback(call, task.get());
    // Registered before Run(), except in the row that is about registering late.
    if (ending != "set after the end")
        task->onFinished(callback);

    if (ending == "cancelled while queued") {
        BusyPool pool;
        QVERIFY(pool.busy);
        QVERIFY(task->Run());
        // Being queued is not an end, so nothing may have been called yet.
        QCOMPARE(call->calls(), 0);
        QVERIFY(task->Cancel());
        // By that Cancel, before it returned.
        QCOMPARE(call->calls(), 1);
    } else if (ending == "cancelled while running" || ending == "destroyed while running") {
        // Stops the worker at its first chunk, which makes sure that the task is running when it
        // is cancelled or destroyed.
        gate.holdChunk = true;
        QVERIFY(task->Run());
        QVERIFY(gate.reached.tryAcquire(1, 20000));
        QCOMPARE(call->calls(), 0);
        if (ending == "cancelled while running") {
            QVERIFY(task->Cancel());
            gate.proceed.release();
        } else {
            // Let go only once the destructor waits for the worker.
            std::unique_ptr<QThread> releaser(QThread::create([] {
                QThread::msleep(200);
                gate.proceed.release();
            }));
            releaser->start();
            // Blocks until the releaser has freed the worker. The callback must stay silent, since
            // it holds a pointer to the task being destroyed.
            task.reset();
            QVERIFY(releaser->wait(10000));
        }
    } else {
        QVERIFY(task->Run());
    }
    // In the destroyed row the pointer is already empty.
    if (task)
        waitFinished(task.get());
    if (ending == "set after the end") {
        QVERIFY(task->isFinished());
        task->onFinished(callback);
        // No waiting here: the call has to have happened before onFinished() returned.
        QCOMPARE(call->calls(), 1);
    }
    // The end shows in isFinished() a moment before the worker calls back.
    QTRY_COMPARE_WITH_TIMEOUT(call->calls(), calls, 10000);
    // Leaves time for a call too many. In the row that expects none, the line above passes at once
    // and proves little by itself.
    QThread::msleep(50);
    task.reset();
    // Checked again after the destructor, which must not call back a second time.
    QCOMPARE(call->calls(), calls);
    if (calls == 0)
        return;
    QMutexLocker lock(&call->mutex);
    // Seen from within the callback, the task has already ended and shows its final status and
    // failure.
    QVERIFY(call->finished);
    QCOMPARE(call->status, status);
    QCOMPARE(call->failure, failure);
    QCOMPARE(call->thread == QThread::currentThreadId(), onThisThread);
}

void TstCkTask::onFinishedRacesTheEnd()
{
    // Set while the worker ends, with a Cancel before or after: once each time, never twice.
    CkZipTesting::setHook(nullptr);
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, {file("a.txt", "a")}), QString());
    const QString destination = dir->filePath("drive");
    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    // The outcome depends on timing, so it is tried many times. One open archive serves all the
    // rounds, each with a task of its own.
    for (int round = 0; round < 200; ++round) {
        std::unique_ptr<CkTask> task(zip.UnzipAsync(destination));
        QVERIFY(task);
        // Shared with the callback by value, so the counter can still be read after the task is
        // gone.
        const auto calls = std::make_shared<std::atomic<int>>(0);
        QVERIFY(task->Run());
        // Of four rounds, one cancels before the callback is set, one after, and two not at all.
        // What Cancel() returns is not checked, as the task may or may not have ended by then.
        if (round % 4 == 1)
            task->Cancel();
        // Waits of 0 to 600 microseconds spread the registration over the end of the run. Seven
        // waits against four patterns meet in every combination within 28 rounds.
        QThread::usleep(unsigned(round % 7) * 100);
        task->onFinished([calls] { ++*calls; });
        if (round % 4 == 3)
            task->Cancel();
        waitFinished(task.get());
        QTRY_COMPARE_WITH_TIMEOUT(calls->load(), 1, 10000);
        task.reset();
        // Once more after the destructor, in case a late call slipped in between.
        QVERIFY2(calls->load() == 1, qPrintable(QStringLiteral("round %1: %2 calls").arg(round).arg(calls->load())));
    }
}

// Gives the tests a QCoreApplication and no GUI, so they run without a display.
QTEST_GUILESS_MAIN(TstCkTask)
#include "tst_cktask.moc"
