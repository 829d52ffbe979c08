// A task of the kit as a job: the code it ends with, its progress pushed from the workers,
// and its cancel.

#include "ckjob.h"
#include "ckzip.h"
#include "cktask.h"
#include "ckzip_testing.h"
#include "busypool.h"
#include "testarchive.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <atomic>
#include <memory>

using namespace testarchive;

namespace {

// Holds the worker at a chosen point, and damages a file once everything is flushed.
struct Gate {
    QSemaphore reached;
    QSemaphore proceed;
    std::atomic<int> holdAtChunk{0};     // the chunk written to hold at, from 1; 0: none
    std::atomic<int> holdAtReadBack{0};  // the piece read back to hold at, from 1; 0: none
    std::atomic<int> chunks{0};
    std::atomic<int> readBackPieces{0};
    QString damagedOnceFlushed; // set before the task runs

    void reset()
    {
        holdAtChunk = 0;
        holdAtReadBack = 0;
        chunks = 0;
        readBackPieces = 0;
        damagedOnceFlushed.clear();
        reached.tryAcquire(reached.available());
        proceed.tryAcquire(proceed.available());
    }
    void hold()
    {
        reached.release();
        // Bounded, so a failing test cannot leave the worker stuck for ever.
        proceed.tryAcquire(1, 20000);
    }
};
Gate gate;

void gateHook(CkZipTesting::Point point)
{
    switch (point) {
    case CkZipTesting::Point::Chunk:
        if (++gate.chunks == gate.holdAtChunk)
            gate.hold();
        break;
    case CkZipTesting::Point::ReadBackChunk:
        if (++gate.readBackPieces == gate.holdAtReadBack)
            gate.hold();
        break;
    case CkZipTesting::Point::Flushed:
        if (!gate.damagedOnceFlushed.isEmpty()) {
            QFile file(gate.damagedOnceFlushed);
            if (file.open(QIODevice::ReadWrite)) {
                const QByteArray first = file.read(1);
                file.seek(0);
                file.write(QByteArray(1, char((first.isEmpty() ? 0 : first.at(0)) ^ 0x01)));
            }
        }
        break;
    case CkZipTesting::Point::WorkDone:
        break;
    }
}

// What a job said, in the order it said it.
struct Heard {
    QList<int> percents;
    int readingBackAt = -1; // how many percents had come when the reading back was told
    int readingBackCount = 0;
    QList<JobResult> results;

    explicit Heard(CkJob &job)
    {
        QObject::connect(&job, &CkJob::progress, &job, [this](qint64 done, qint64 total) {
            QCOMPARE(total, qint64(100));
            percents.append(int(done));
        });
        QObject::connect(&job, &CkJob::readingBackStarted, &job, [this] {
            ++readingBackCount;
            readingBackAt = int(percents.size());
            // Told before the end.
            QVERIFY(results.isEmpty());
        });
        QObject::connect(&job, &CkJob::finished, &job, [this](const JobResult &result) { results.append(result); });
    }
    bool waitEnded(int timeoutMs = 60000)
    {
        return QTest::qWaitFor([this] { return !results.isEmpty(); }, timeoutMs);
    }
};

enum class Fault { None, FileInTheWay, FlushFails, ArchiveChanged, ReadBackDiffers };

} // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(CkJob::Code)

class TstCkJob : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void extractionEndsWithItsCode_data();
    void extractionEndsWithItsCode();
    void openingEndsWithItsCode_data();
    void openingEndsWithItsCode();
    void refusalEndsWithTheKitsError_data();
    void refusalEndsWithTheKitsError();
    void progressIsPushedAndNeverLower();
    void cancel_data();
    void cancel();
    void destroyedWhileRunning();

private:
    std::unique_ptr<QTemporaryDir> dir;
};

void TstCkJob::init()
{
    gate.reset();
    CkZipTesting::setHook(gateHook);
    CkZipTesting::setMaxWorkers(1);
    CkZipTesting::failFlushOf(QString());
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QVERIFY(QDir().mkpath(dir->filePath("drive")));
}

void TstCkJob::cleanup()
{
    CkZipTesting::setHook(nullptr);
    CkZipTesting::setMaxWorkers(0);
    CkZipTesting::failFlushOf(QString());
    gate.proceed.release(4);
    QVERIFY(CkZipTesting::pool()->waitForDone(30000));
    dir.reset();
}

void TstCkJob::extractionEndsWithItsCode_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<CkJob::Code>("code");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("detailPart");
    QTest::addColumn<bool>("readBack"); // whether the reading back began
    QTest::newRow("written and read back") << Fault::None << CkJob::Done << "" << "" << true;
    QTest::newRow("file where a folder goes") << Fault::FileInTheWay << CkJob::Write << "Windows/" << "Windows" << false;
    QTest::newRow("flush refused") << Fault::FlushFails << CkJob::Flush << "Windows/TavoStudio.exe"
                                   << "Windows/TavoStudio.exe" << false;
    QTest::newRow("archive changed after open") << Fault::ArchiveChanged << CkJob::Archive << "Autorun.inf"
                                                << "changed" << false;
    QTest::newRow("other bytes read back") << Fault::ReadBackDiffers << CkJob::ReadBack << "Windows/TavoStudio.exe"
                                           << "Windows/TavoStudio.exe" << true;
}

void TstCkJob::extractionEndsWithItsCode()
{
    QFETCH(Fault, fault);
    QFETCH(CkJob::Code, code);
    QFETCH(QString, entry);
    QFETCH(QString, detailPart);
    QFETCH(bool, readBack);
    const QList<Entry> entries = {file("Autorun.inf", "[autorun]"), file("Windows/TavoStudio.exe", "program")};
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    const QString destination = dir->filePath("drive");

    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    switch (fault) {
    case Fault::None:
        break;
    case Fault::FileInTheWay:
        QVERIFY(writeFile(destination + "/Windows", "in the way"));
        break;
    case Fault::FlushFails:
        CkZipTesting::failFlushOf(destination + "/Windows/TavoStudio.exe");
        break;
    case Fault::ArchiveChanged:
        // Same names and sizes, other bytes: only the CRC-32 tells.
        QCOMPARE(writeZip(archive, {file("Autorun.inf", "[AUTORUN]"), file("Windows/TavoStudio.exe", "PROGRAM")}),
                 QString());
        break;
    case Fault::ReadBackDiffers:
        gate.damagedOnceFlushed = destination + "/Windows/TavoStudio.exe";
        break;
    }

    CkTask *task = zip.UnzipAsync(destination);
    QVERIFY(task);
    CkJob job(task, zip.lastErrorText());
    Heard heard(job);
    job.start();
    QVERIFY(job.isRunning());
    QVERIFY(heard.waitEnded());
    // One end, and nothing after it.
    QTest::qWait(20);
    QCOMPARE(heard.results.size(), 1);
    const JobResult &result = heard.results.first();
    QCOMPARE(result.as<CkJob::Code>(), code);
    QCOMPARE(result.entry, entry);
    if (code == CkJob::Done) {
        QCOMPARE(result.detail, QString());
        COMPARE_TREES(tree(destination), expectedTree(entries));
    } else {
        QVERIFY2(result.detail.contains(detailPart), qPrintable(result.detail));
    }
    QCOMPARE(job.result().code, result.code);
    QVERIFY(job.isFinished());
    QCOMPARE(heard.readingBackCount, readBack ? 1 : 0);
    for (const int percent : std::as_const(heard.percents))
        QVERIFY2(percent > 0 && percent < 100, qPrintable(QString::number(percent)));
}

void TstCkJob::openingEndsWithItsCode_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<bool>("partial");
    QTest::addColumn<bool>("rightDigest"); // of the partial opening's one expected entry
    QTest::addColumn<CkJob::Code>("code");
    QTest::addColumn<QString>("detailPart");
    QTest::newRow("whole") << true << false << true << CkJob::Done << "";
    QTest::newRow("whole, no file") << false << false << true << CkJob::Archive << "does not exist";
    QTest::newRow("partial") << true << true << true << CkJob::Done << "";
    QTest::newRow("partial, other bytes") << true << true << false << CkJob::Archive << "b.txt";
}

void TstCkJob::openingEndsWithItsCode()
{
    QFETCH(bool, present);
    QFETCH(bool, partial);
    QFETCH(bool, rightDigest);
    QFETCH(CkJob::Code, code);
    QFETCH(QString, detailPart);
    const QString archive = dir->filePath("package.zip");
    if (present)
        QCOMPARE(writeZip(archive, {file("a.txt", "a"), file("b.txt", "bb")}), QString());

    CkZip zip;
    const QByteArray digest = QCryptographicHash::hash(rightDigest ? "bb" : "xx", QCryptographicHash::Sha256);
    CkTask *task = partial ? zip.OpenPartialZipAsync(archive, {{"b.txt", 2, digest}}) : zip.OpenZipAsync(archive);
    QVERIFY(task);
    CkJob job(task, zip.lastErrorText());
    Heard heard(job);
    job.start();
    QVERIFY(heard.waitEnded());
    QCOMPARE(heard.results.size(), 1);
    const JobResult &result = heard.results.first();
    QCOMPARE(result.as<CkJob::Code>(), code);
    QVERIFY2(result.detail.contains(detailPart), qPrintable(result.detail));
    // The kit's own state agrees with the job's code.
    QCOMPARE(zip.isOpen(), code == CkJob::Done);
    QCOMPARE(result.detail, zip.lastErrorText());
    QCOMPARE(zip.entryPaths(), code == CkJob::Done ? QStringList(partial ? QStringList{"b.txt"} : QStringList{"a.txt", "b.txt"})
                                                   : QStringList());
    QCOMPARE(heard.readingBackCount, 0);
}

void TstCkJob::refusalEndsWithTheKitsError_data()
{
    QTest::addColumn<bool>("archiveOpen");
    // No task: the kit made none, and said why.
    QTest::newRow("no archive open") << false;
    // A task that is already running is not run again.
    QTest::newRow("task already run") << true;
}

void TstCkJob::refusalEndsWithTheKitsError()
{
    QFETCH(bool, archiveOpen);
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, {file("a.txt", "a")}), QString());
    CkZip zip;
    if (archiveOpen)
        QVERIFY(zip.OpenZip(archive));
    CkTask *task = zip.UnzipAsync(dir->filePath("drive"));
    QCOMPARE(bool(task), archiveOpen);
    const QString kitError = zip.lastErrorText();
    QCOMPARE(kitError.isEmpty(), archiveOpen);
    if (task)
        QVERIFY(task->Run());

    CkJob job(task, kitError);
    Heard heard(job);
    job.start();
    // Never from inside start().
    QVERIFY(heard.results.isEmpty());
    // A cancel on its way to the end changes nothing.
    job.cancel();
    QVERIFY(heard.waitEnded());
    QTest::qWait(20);
    QCOMPARE(heard.results.size(), 1);
    QCOMPARE(heard.results.first().as<CkJob::Code>(), CkJob::Refused);
    QCOMPARE(heard.results.first().detail, kitError);
    QVERIFY(heard.percents.isEmpty());
}

void TstCkJob::progressIsPushedAndNeverLower()
{
    // Enough to count in many steps: 256 KiB chunks, as much again read back.
    const QList<Entry> entries = {
        file("Autorun.inf", "[autorun]"),
        file("Windows/TavoStudio.exe", randomBytes(10 * 1024 * 1024, 3)),
        file("Windows/platforms/qwindows.dll", randomBytes(3 * 1024 * 1024, 4)),
    };
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    const QString destination = dir->filePath("drive");
    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    CkTask *task = zip.UnzipAsync(destination);
    QVERIFY(task);
    CkJob job(task, zip.lastErrorText());
    Heard heard(job);
    // The worker stops well into the reading back: all that came until then came while it
    // stood still, pushed, since nothing here asks the task.
    gate.holdAtReadBack = 8;
    job.start();
    // With events handled all along, as a window does; a blocked thread would see them coalesced.
    QVERIFY(QTest::qWaitFor([] { return gate.reached.available() > 0; }, 30000));
    QVERIFY(QTest::qWaitFor([&] { return heard.readingBackCount == 1 && !heard.percents.isEmpty()
                                         && heard.percents.last() > 50; }, 10000));
    QVERIFY(heard.results.isEmpty());
    const int whileHeld = int(heard.percents.size());
    QVERIFY(whileHeld > 1);
    // Nothing changes while the worker stands still, so nothing more comes.
    QTest::qWait(50);
    QCOMPARE(int(heard.percents.size()), whileHeld);
    gate.proceed.release();
    QVERIFY(heard.waitEnded());
    QCOMPARE(heard.results.first().as<CkJob::Code>(), CkJob::Done);
    COMPARE_TREES(tree(destination), expectedTree(entries));

    // Each value once, never lower, never 100: the end is told by finished alone.
    for (int i = 0; i < heard.percents.size(); ++i) {
        QVERIFY2(heard.percents[i] > 0 && heard.percents[i] < 100, qPrintable(QString::number(heard.percents[i])));
        if (i > 0)
            QVERIFY2(heard.percents[i] > heard.percents[i - 1], "percent went backwards or came twice");
    }
    // Half the work is writing: the reading back began at half of it, not before.
    QCOMPARE(heard.readingBackCount, 1);
    QVERIFY(heard.readingBackAt > 0);
    QVERIFY(heard.percents.at(heard.readingBackAt - 1) <= 50);
    if (heard.readingBackAt < heard.percents.size())
        QVERIFY(heard.percents.at(heard.readingBackAt) >= 50);
}

void TstCkJob::cancel_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<CkJob::Code>("code");
    QTest::newRow("queued") << "queued" << CkJob::Cancelled;
    QTest::newRow("running") << "running" << CkJob::Cancelled;
    QTest::newRow("after the end") << "after the end" << CkJob::Done;
}

void TstCkJob::cancel()
{
    QFETCH(QString, when);
    QFETCH(CkJob::Code, code);
    const QByteArray previous("previous program");
    const QList<Entry> entries = {
        file("Autorun.inf", "[autorun]"),
        file("Windows/TavoStudio.exe", randomBytes(2 * 1024 * 1024, 5)),
    };
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    const QString destination = dir->filePath("drive");
    QVERIFY(writeFile(destination + "/Windows/TavoStudio.exe", previous));
    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    CkTask *task = zip.UnzipAsync(destination);
    QVERIFY(task);
    CkJob job(task, zip.lastErrorText());
    Heard heard(job);

    std::unique_ptr<BusyPool> busy;
    if (when == "queued") {
        busy = std::make_unique<BusyPool>();
        QVERIFY(busy->busy);
    } else if (when == "running") {
        gate.holdAtChunk = 3;
    }
    job.start();
    if (when == "running")
        QVERIFY(gate.reached.tryAcquire(1, 20000));
    if (when == "after the end")
        QVERIFY(heard.waitEnded());
    job.cancel();
    // Never from inside cancel(), though a queued task ends there.
    if (when != "after the end")
        QVERIFY(heard.results.isEmpty());
    gate.proceed.release();
    if (busy)
        busy->free();
    QVERIFY(heard.waitEnded());
    QTest::qWait(20);
    QCOMPARE(heard.results.size(), 1);
    QCOMPARE(heard.results.first().as<CkJob::Code>(), code);
    QCOMPARE(heard.results.first().entry, QString());
    if (code == CkJob::Done) {
        COMPARE_TREES(tree(destination), expectedTree(entries));
    } else {
        // The program in place is still the one that was there.
        QCOMPARE(tree(destination).value("Windows/TavoStudio.exe"), previous);
        QCOMPARE(heard.readingBackCount, 0);
    }
}

void TstCkJob::destroyedWhileRunning()
{
    const QList<Entry> entries = {file("Windows/TavoStudio.exe", randomBytes(2 * 1024 * 1024, 6))};
    const QString archive = dir->filePath("package.zip");
    QCOMPARE(writeZip(archive, entries), QString());
    CkZip zip;
    QVERIFY(zip.OpenZip(archive));
    CkTask *task = zip.UnzipAsync(dir->filePath("drive"));
    QVERIFY(task);
    auto job = std::make_unique<CkJob>(task, zip.lastErrorText());
    int heard = 0;
    QObject::connect(job.get(), &CkJob::finished, [&heard] { ++heard; });
    QObject::connect(job.get(), &CkJob::progress, [&heard] { ++heard; });
    gate.holdAtChunk = 2;
    job->start();
    QVERIFY(gate.reached.tryAcquire(1, 20000));
    // The worker goes on and posts to the job while the destructor cancels and waits for it.
    gate.proceed.release();
    job.reset();
    QVERIFY(CkZipTesting::pool()->waitForDone(30000));
    QTest::qWait(20);
    QCOMPARE(heard, 0);
    QVERIFY(!tree(dir->filePath("drive")).contains("Windows/TavoStudio.exe"));
}

QTEST_GUILESS_MAIN(TstCkJob)
#include "tst_ckjob.moc"
