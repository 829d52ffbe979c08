#pragma once

#include "installerseams.h"
#include "installjournal.h"
#include "installstatus.h"
#include "packagedownload.h"
#include "releasemanifest.h"
#include "releaserecord.h"
#include "releasesignature.h"
#include "stick.h"
#include "versioncheck.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class CkZip;
class DownloadHost;
class Job;
class QNetworkAccessManager;
struct JobResult;

// One installation onto the stick, without widgets: a sequence of jobs, one at a time. The
// step is which job runs; a cancel goes to that job, and one handler takes each job's result
// and decides the next. A run pins one signed release from the Install click to its end.
// It reports codes with their details; the view makes the words. Lives on the GUI thread.
class Installation : public QObject
{
    Q_OBJECT

public:
    // What the installer is doing, as the view shows it.
    enum class Stage {
        Idle,        // nothing runs; install() starts the download
        Downloading, // the package is fetched, or a kept one checked; first, where the release
                     // lists its files, the stick is compared with that list
        Opening,     // the package's directory is read and the stick checked
        Removing,    // the previous installation is deleted or set aside
        Extracting,  // the package is unpacked onto the stick and read back
        Installed,   // launch() starts the installed program
    };
    Q_ENUM(Stage)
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
    // The jobs of a run, in their order, and the start's recovery before any run.
    enum class Step {
        None,
        Recovery,
        ManifestFetch, // Downloading
        Planning,      // Downloading: the stick compared with the list, what to fetch
        RangeFetch,    // Downloading
        Download,      // Downloading
        Opening,       // Opening: the package's directory read
        StickCheck,    // Opening
        SetAside,      // Removing, where there is room for both installations
        Removal,       // Removing, the old order
        Extraction,    // Extracting, with the read-back
        Completion,    // Extracting: the record, the journal's Complete, the clean-up
        Undo,          // what was set aside put back, before the run ends
    };
    enum class Fetch { Whole, Update };
    // What one run pinned at install(), and what its jobs found for the next.
    struct Run
    {
        std::optional<SignedRelease> release;
        QString version;
        std::optional<ReleaseManifest> manifest;
        QByteArray manifestBytes;
        Fetch fetch = Fetch::Whole;
        QList<ManifestEntry> wanted; // an update: only these are fetched and written
        QStringList kept;            // and these, already on the stick, stay
        QString packageFile;
        std::unique_ptr<CkZip> zip;
        std::optional<InstallJournal> journal; // the old installation is set aside under it
        int extraction = 0;                    // the extraction's code, for the undo's status
        Status ending;                         // what the run ends with once the undo is done
    };

    void run(Step step, Job *job);
    void stepFinished(const JobResult &result);

    void enterStage(Stage stage);
    void setProgress(int percent);
    void report(Report report, const QString &detail = QString());
    void report(const Status &status);
    void end(const Status &status);
    void end(Report report) { end(status(report)); }
    void installed(const QString &leftover);
    Status status(Report report) const;
    Status refused(const ReleaseRefusal &refusal) const;

    void recovered(const JobResult &result, Job *job);
    void startVersionCheck();
    void versionChecked(const JobResult &result);
    void startDownload();
    void manifestFetched(const JobResult &result, Job *job);
    void planned(const JobResult &result, Job *job);
    void rangesFetched(const JobResult &result, Job *job);
    void downloaded(const JobResult &result, Job *job);
    void open();
    void opened(const JobResult &result);
    void checked(const JobResult &result, Job *job);
    void removed(const JobResult &result, Job *job);
    void startExtraction();
    void extracted(const JobResult &result);
    void completed(const JobResult &result, Job *job);
    void undone(const JobResult &result);
    // The old installation back, then the run ends with ending; at once where nothing was set aside.
    void undoThen(const Status &ending);
    // An update that cannot go on as planned fetches the whole package instead.
    void restartWhole(const QString &why);

    InstallerSeams m_seams;
    ReleaseRecord m_releaseRecord;
    DownloadHost *m_host = nullptr;
    // What a download kept for the next one: the part fetched, the package of a run that did not end.
    std::shared_ptr<PackageDownload::State> m_downloadState;
    Stick m_stick;
    // Another volume took the stick's place while the window was hidden: nothing is done
    // to it until a search finds a stick again.
    bool m_stickLost = false;
    // stop() came: the running job is cancelled and nothing new starts.
    bool m_stopping = false;
    // Said once, with the next status: what the start's clean-up could not delete.
    QString m_leftover;
    // What the last accepted version document offers, for the next run; a check runs beside
    // the run and changes only this.
    VersionResult m_offer;
    std::unique_ptr<VersionCheck> m_versionCheck;
    Step m_step = Step::None;
    std::unique_ptr<Job> m_job;
    Run m_run;
    Stage m_stage = Stage::Idle;
    quint64 m_moves = 0;
    int m_progress = 0;
};
