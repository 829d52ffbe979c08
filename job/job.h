#pragma once

#include <QObject>
#include <QString>

// How a job ended: a code and the detail the view needs to word it. Every job's codes start
// with Done and Cancelled; its own follow from 2 up, as an enum of the job's.
struct JobResult
{
    static constexpr int Done = 0;
    static constexpr int Cancelled = 1;

    int code = Cancelled;
    QString detail; // what failed or what came, for the log or the status line
    QString path;   // a path of the stick the code is about, native separators
    QString entry;  // a name the code is about, as the package or the journal names it

    bool done() const { return code == Done; }
    bool cancelled() const { return code == Cancelled; }
    template <typename Code>
    Code as() const
    {
        return static_cast<Code>(code);
    }
    template <typename Code>
    static JobResult of(Code code, const QString &detail = QString())
    {
        JobResult result;
        result.code = static_cast<int>(code);
        result.detail = detail;
        return result;
    }
};
Q_DECLARE_METATYPE(JobResult)

// One long step: start() once, cancel() at any time, and exactly one finished(), emitted on
// the thread that started it and never from inside start() or cancel(), so that a handler
// may delete the job and start the next. What a job learnt beyond its result is read from
// the job once it has finished.
class Job : public QObject
{
    Q_OBJECT

public:
    explicit Job(QObject *parent = nullptr);

    // Once; a second call does nothing.
    void start();
    // Asks the job to stop at its next step; it still finishes once, with Cancelled where it
    // stopped before its end. After finished, or before start, it does nothing.
    void cancel();
    bool isRunning() const { return m_state == State::Running; }
    bool isFinished() const { return m_state == State::Finished; }
    bool cancelAsked() const { return m_cancelAsked; }
    // Valid once finished has been emitted.
    const JobResult &result() const { return m_result; }

signals:
    // done of total, in the job's own unit (bytes, names); total 0 while unknown.
    void progress(qint64 done, qint64 total);
    void finished(const JobResult &result);

protected:
    virtual void doStart() = 0;
    // Called once, on the first cancel() while running.
    virtual void doCancel() {}
    // The job's end, from the job's own thread (the one that started it); later calls are
    // ignored. Emitted through the event loop, never from inside the caller.
    void emitResult(JobResult result);

private:
    enum class State { Idle, Running, Finished };
    State m_state = State::Idle;
    bool m_cancelAsked = false;
    bool m_resultPosted = false;
    JobResult m_result;
};
