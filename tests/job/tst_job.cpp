/*
 * Runs jobs on real threads and checks how they start, report progress, end, get cancelled and get
 * destroyed. The work counts its steps in a shared atomic that the test thread reads while the job
 * runs and after it is gone. Results come back through the finished signal, so the tests put a spy
 * on it before start() where they wait for the end, and then let the event loop run. On Windows,
 * one test also counts access violations across the whole process while many worker threads end.
 */
#include "job.h"
#include "threadjob.h"

#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// Work of a given length that counts its steps and stops when asked.
class CountingJob : public ThreadJob
{
public:
    CountingJob(int steps, std::shared_ptr<std::atomic<int>> stepsRun)
        : m_steps(steps), m_stepsRun(std::move(stepsRun))
    {
    }

protected:
    void doStart() override
    {
        // The lambda captures these copies and not this, so the work on the other thread never
        // reads the job's members, and the counter lives as long as either side holds it.
        const int steps = m_steps;
        const std::shared_ptr<std::atomic<int>> stepsRun = m_stepsRun;
        runOnThread([steps, stepsRun](const JobControl &control) {
            for (int step = 0; step < steps; ++step) {
                // Asked before each step, so the detail is the number of steps completed: a
                // request seen at step 5 returns "5" with the counter at 5.
                if (control.cancelAsked())
                    return JobResult::of(JobResult::Cancelled, QString::number(step));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++*stepsRun;
                control.progress(step + 1, steps);
            }
            return JobResult::of(JobResult::Done, QString::number(steps));
        });
    }

private:
    int m_steps;
    std::shared_ptr<std::atomic<int>> m_stepsRun;
};

// Ends at once from inside start(), as a job that finds nothing to do does.
class AtOnceJob : public Job
{
protected:
    void doStart() override { emitResult(JobResult::of(7, QStringLiteral("at once"))); }
};

#ifdef Q_OS_WIN
// Access violations anywhere in the process, counted as they are raised: one in a thread's
// exit may be caught there and show only in what breaks later.
std::atomic<int> accessViolations{0};

// Runs on whichever thread raised the exception, hence the atomic counter.
LONG CALLBACK countAccessViolation(EXCEPTION_POINTERS *info)
{
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION)
        ++accessViolations;
    // Passing the exception on leaves its usual handling unchanged; the handler only counts.
    return EXCEPTION_CONTINUE_SEARCH;
}
#endif

} // namespace

class tst_Job : public QObject
{
    Q_OBJECT

private slots:
    void threadJobEndsOnceWithItsResult();
    void cancelStopsTheWorkAndEndsCancelled();
    void progressComesInOrderAndEndsAtTheTotal();
    void resultNeverComesFromInsideStart();
    void destroyedWhileRunningWaitsForItsWork();
    void cancelBeforeStartOrAfterEndDoesNothing();
    void workJobRunsOffTheStartingThread();
    void threadsThatMatchedPatternsEnd_data();
    void threadsThatMatchedPatternsEnd();
};

void tst_Job::threadJobEndsOnceWithItsResult()
{
    auto stepsRun = std::make_shared<std::atomic<int>>(0);
    CountingJob job(20, stepsRun);
    QSignalSpy finished(&job, &Job::finished);
    job.start();
    QVERIFY(job.isRunning());
    QVERIFY(finished.wait(10000));
    QCOMPARE(job.result().code, JobResult::Done);
    QCOMPARE(job.result().detail, QStringLiteral("20"));
    QCOMPARE(stepsRun->load(), 20);
    QVERIFY(job.isFinished());
    // A second start() on an ended job must not run it again; the wait gives a second finished
    // time to show.
    job.start();
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
}

void tst_Job::cancelStopsTheWorkAndEndsCancelled()
{
    auto stepsRun = std::make_shared<std::atomic<int>>(0);
    // Each step sleeps at least 1 ms, so the full run would take 100 seconds or more, and only a
    // cancel that works can end it within the 10 second wait.
    CountingJob job(100000, stepsRun);
    QSignalSpy finished(&job, &Job::finished);
    job.start();
    // Makes sure the cancel meets work already under way, not a thread still starting.
    QTRY_VERIFY(stepsRun->load() > 0);
    job.cancel();
    QVERIFY(finished.wait(10000));
    QVERIFY(job.result().cancelled());
    QVERIFY(stepsRun->load() < 100000);
    QCOMPARE(finished.count(), 1);
}

void tst_Job::progressComesInOrderAndEndsAtTheTotal()
{
    auto stepsRun = std::make_shared<std::atomic<int>>(0);
    CountingJob job(200, stepsRun);
    QList<qint64> seen;
    // A failed QCOMPARE in here leaves only the lambda: the test is marked failed, but the value
    // is not appended and the test function goes on.
    connect(&job, &Job::progress, this, [&](qint64 done, qint64 total) {
        QCOMPARE(total, qint64(200));
        seen.append(done);
    });
    QSignalSpy finished(&job, &Job::finished);
    job.start();
    QVERIFY(finished.wait(10000));
    QVERIFY(!seen.isEmpty());
    // Repeats and gaps are allowed, so the test does not demand 200 separate reports, only that
    // none goes back.
    QVERIFY(std::is_sorted(seen.cbegin(), seen.cend()));
    // The last value posted is the last reported, and it lands before the result.
    QCOMPARE(seen.last(), qint64(200));
}

void tst_Job::resultNeverComesFromInsideStart()
{
    AtOnceJob job;
    QSignalSpy finished(&job, &Job::finished);
    job.start();
    // The job gives its result inside doStart(), yet nothing may be emitted until the event loop
    // runs in the wait below; a caller can thus still connect after start().
    QCOMPARE(finished.count(), 0);
    QVERIFY(finished.wait(1000));
    QCOMPARE(job.result().code, 7);
    QCOMPARE(job.result().detail, QStringLiteral("at once"));
}

void tst_Job::destroyedWhileRunningWaitsForItsWork()
{
    auto stepsRun = std::make_shared<std::atomic<int>>(0);
    {
        CountingJob job(100000, stepsRun);
        job.start();
        QTRY_VERIFY(stepsRun->load() > 0);
    }
    // Gone with the job: nothing runs on after it.
    const int atEnd = stepsRun->load();
    QTest::qWait(50);
    QCOMPARE(stepsRun->load(), atEnd);
    QVERIFY(atEnd < 100000);
}

void tst_Job::cancelBeforeStartOrAfterEndDoesNothing()
{
    auto stepsRun = std::make_shared<std::atomic<int>>(0);
    CountingJob job(3, stepsRun);
    // A cancel before start() must leave no request behind, or the run below would end cancelled
    // instead of done.
    job.cancel();
    QVERIFY(!job.cancelAsked());
    QSignalSpy finished(&job, &Job::finished);
    job.start();
    QVERIFY(finished.wait(10000));
    QVERIFY(job.result().done());
    job.cancel();
    QVERIFY(job.result().done());
}

void tst_Job::workJobRunsOffTheStartingThread()
{
    // Null until the work stores its thread, so the checks below tell work that never ran from
    // work that ran on the wrong thread.
    auto ranOn = std::make_shared<std::atomic<Qt::HANDLE>>(nullptr);
    WorkJob job([ranOn](const JobControl &) {
        ranOn->store(QThread::currentThreadId());
        return JobResult::of(9, QStringLiteral("worked"));
    });
    QSignalSpy finished(&job, &Job::finished);
    job.start();
    QVERIFY(finished.wait(10000));
    QCOMPARE(job.result().code, 9);
    QCOMPARE(job.result().detail, QStringLiteral("worked"));
    QVERIFY(ranOn->load() != nullptr);
    QVERIFY(ranOn->load() != QThread::currentThreadId());
}

void tst_Job::threadsThatMatchedPatternsEnd_data()
{
    QTest::addColumn<bool>("nameFilters"); // Qt's own patterns, else ours
    QTest::newRow("a pattern of ours") << false;
    QTest::newRow("a folder listed by name filters") << true;
}

// Work that matched a regular expression on its thread, as a recovery or a kit worker does,
// leaves nothing broken as that thread ends, however many do.
void tst_Job::threadsThatMatchedPatternsEnd()
{
#ifndef Q_OS_WIN
    QSKIP("the runtime that destroys a thread's storage out of order is the Windows one");
#else
    QFETCH(bool, nameFilters);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // Two of the three names fit the filters *.exe and *.dll, so a listing gives 2.
    for (const char *name : {"TavoStudio.exe", "Tavo.dll", "notes.txt"}) {
        QFile file(folder.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString path = folder.path();
    const std::function<int()> matches = nameFilters
        ? std::function<int()>([path] {
              return int(QDir(path).entryList({QStringLiteral("*.exe"), QStringLiteral("*.dll")}, QDir::Files).size());
          })
        : std::function<int()>([] {
              // One pattern shared by all the threads, initialised once. "-12" matches and "-0"
              // does not, as the first digit must be 1 to 9, so the sum is 1.
              static const QRegularExpression pattern(QStringLiteral("^\\.tavo-previous(-[1-9][0-9]{0,5})?$"));
              return int(pattern.match(QStringLiteral(".tavo-previous-12")).hasMatch())
                  + int(pattern.match(QStringLiteral(".tavo-previous-0")).hasMatch());
          });
    // The 1 puts this handler first in line, so it also sees violations that a later handler would
    // swallow.
    PVOID handler = AddVectoredExceptionHandler(1, countAccessViolation);
    QVERIFY(handler);
    // Both data rows share this counter, so each starts from zero.
    accessViolations = 0;
    // Several at once, each busy with the heap as it ends: what a thread's exit frees is
    // then soon another's.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::unique_ptr<WorkJob>> jobs;
        std::vector<std::unique_ptr<QSignalSpy>> ends;
        for (int worker = 0; worker < 4; ++worker) {
            jobs.push_back(std::make_unique<WorkJob>([matches](const JobControl &) {
                const int found = matches();
                QStringList churn;
                // Makes strings of mixed sizes: piece 6 is repeated 7 times, piece 7 once. They
                // are freed as the work returns, just before its thread ends.
                for (int piece = 0; piece < 2000; ++piece)
                    churn.append(QString::number(piece).repeated(1 + piece % 7));
                return JobResult::of(found, QString::number(churn.size()));
            }));
            ends.push_back(std::make_unique<QSignalSpy>(jobs.back().get(), &Job::finished));
            jobs.back()->start();
        }
        // Waiting for one job runs the event loop, which may deliver the others' ends too. A spy
        // that already holds its signal is therefore not waited on, since wait() would look for
        // another one and time out.
        for (size_t worker = 0; worker < jobs.size(); ++worker) {
            // Emitted once the work's thread has ended.
            QVERIFY(!ends[worker]->isEmpty() || ends[worker]->wait(10000));
            QCOMPARE(jobs[worker]->result().code, nameFilters ? 2 : 1);
        }
    }
    RemoveVectoredExceptionHandler(handler);
    QCOMPARE(accessViolations.load(), 0);
#endif
}

// No window is needed, but the core application is: its event loop delivers the signals the spies
// wait for.
QTEST_GUILESS_MAIN(tst_Job)
#include "tst_job.moc"
