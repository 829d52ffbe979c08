#pragma once

#include "installerseams.h"
#include "installstatus.h"
#include "packagedownload.h"
#include "releaserecord.h"
#include "stick.h"
#include "versioncheck.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class DownloadHost;
class Job;
class QNetworkAccessManager;
struct JobResult;

// The installer without widgets: the stick it found, the start's recovery, the version check,
// and one run at a time (InstallRun: the sequence of jobs from the Install click to its end,
// which pins the release the click was for). It reports the stage and codes with their
// details; the view makes the words. Lives on the GUI thread.
class Installation : public QObject
{
    Q_OBJECT

public:
    using Stage = InstallStatus::Stage;
    using Report = InstallStatus::Report;
    using Status = InstallStatus;

    explicit Installation(InstallerSeams seams, QObject *parent = nullptr);
    // A running job is cancelled and its thread joined; an extraction that ran is undone.
    ~Installation() override;

    Stage stage() const { return m_stage; }
    // The moves the installation makes.
    static bool isLegalMove(Stage from, Stage to);
    // A stage other than Idle and Installed runs.
    bool isRunning() const;
    bool isRecovering() const { return m_step == Step::Recovery; }
    // Counts the stage's moves, so a caller sees whether one came while it waited.
    quint64 moves() const { return m_moves; }
    QString installRoot() const { return m_stick.root(); }
    QNetworkAccessManager *networkManager() const;

    // The drive search: false when there is no stick and none was found before.
    bool findStick();
    // With a stick found and not lost: an interrupted installation is put right, on a
    // thread of its own, and then the version checked.
    void resume();
    // Starts a run of the release the last version check accepted.
    void install();
    // The running job's cancel; the run ends through its result.
    void cancel();
    // Cancels what runs, lets nothing new start, and emits stopped once nothing runs.
    void stop();
    void launch();
    // The running stage's progress, 0..100, as progressChanged last said.
    int progress() const { return m_progress; }
    // Shown again: a stick found before that is no longer the volume at its root is lost,
    // and nothing is done to what is there now until findStick() finds a stick again.
    void checkStick();

signals:
    void stageChanged(Installation::Stage stage);
    void statusChanged(const Installation::Status &status);
    // The last accepted version document offers version, for the stick at root.
    void versionOffered(const QString &version, const QString &root);
    void downloadProgress(qint64 read, qint64 total);
    void progressChanged();
    // After stop(), once nothing runs.
    void stopped();
    // launch() ran; the program ends.
    void finished();

private:
    // What runs beside the version check: the start's recovery, or a run.
    enum class Step { None, Recovery, Run };

    void start(Step step, Job *job);
    void jobFinished(const JobResult &result);
    // The run says where it is; its last stage is its end.
    void runEntered(Stage stage);
    void enterStage(Stage stage);
    void setProgress(int percent);
    void report(Report report, const QString &detail = QString());
    void report(const Status &status);
    Status status(Report report) const;
    Status refused(const ReleaseRefusal &refusal) const;

    void recovered(const JobResult &result, Job *job);
    void startVersionCheck();
    void versionChecked(const JobResult &result);

    InstallerSeams m_seams;
    ReleaseRecord m_releaseRecord;
    DownloadHost *m_host = nullptr;
    // What a download kept for the next one: the part fetched, the package of a run that did not end.
    std::shared_ptr<PackageDownload::State> m_downloadState;
    Stick m_stick;
    // Another volume took the stick's place while the window was hidden: nothing is done
    // to it until a search finds a stick again.
    bool m_stickLost = false;
    // stop() came: what runs is cancelled and nothing new starts.
    bool m_stopping = false;
    // Said once, with the next status: what the start's clean-up could not delete.
    QString m_leftover;
    // What the last accepted version document offers, for the next run; a check runs beside
    // a run and changes only this.
    VersionResult m_offer;
    std::unique_ptr<VersionCheck> m_versionCheck;
    Step m_step = Step::None;
    std::unique_ptr<Job> m_job;
    Stage m_stage = Stage::Idle;
    quint64 m_moves = 0;
    int m_progress = 0;
};
