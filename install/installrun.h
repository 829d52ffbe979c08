#pragma once

#include "ckzip.h"
#include "installerseams.h"
#include "installjournal.h"
#include "installstatus.h"
#include "job.h"
#include "packagedownload.h"
#include "releasemanifest.h"
#include "releasesignature.h"
#include "stick.h"

#include <memory>
#include <optional>

class ArrivingPackage;
class DownloadHost;

// One run of the installation, from the Install click to its end, as a job made of jobs,
// one at a time: the step is which job runs, a cancel goes to that job, and one handler takes
// each job's result and decides the next. The run pins one signed release and its list of
// files from its start to its end. It says its stages and statuses as it goes; the last of
// them is its end: Installed (Done), or back to Idle (Ended).
class InstallRun : public Job
{
    Q_OBJECT

public:
    using Stage = InstallStatus::Stage;
    using Report = InstallStatus::Report;
    using Status = InstallStatus;
    enum Code {
        Done = JobResult::Done, // installed
        Cancelled = JobResult::Cancelled,
        Ended = 2, // back to Idle; the last status says why
    };

    // version and release: what the accepted version document offered; release is none only
    // where the build checks no packages.
    InstallRun(InstallerSeams seams, DownloadHost *host, std::shared_ptr<PackageDownload::State> downloadState,
               Stick stick, std::optional<SignedRelease> release, QString version, QObject *parent = nullptr);
    // A running job is cancelled and its thread joined; an extraction that ran is undone,
    // unless the journal on the stick already says the new installation is complete.
    ~InstallRun() override;

    // The user's Cancel: the running job's cancel; the run ends through its result. What
    // finishes the run, or puts the old installation back, is not stopped halfway. (cancel()
    // stops the run: its job is cancelled and nothing new starts.)
    void cancelStep();

signals:
    void stageEntered(InstallStatus::Stage stage);
    void reported(const InstallStatus &status);
    void progressed(int percent);
    void downloadProgress(qint64 read, qint64 total);

protected:
    void doStart() override;
    void doCancel() override;

private:
    enum class Step {
        None,
        ManifestFetch, // Downloading
        Planning,      // Downloading: the stick compared with the list, what to fetch
        RangeFetch,    // Downloading
        DirectoryFetch, // Downloading: the package's directory alone, for the one pass
        Download,      // Downloading
        Opening,       // Opening: the package's directory read
        StickCheck,    // Opening
        SetAside,      // Removing, where there is room for both installations
        Removal,       // Removing, the old order
        Extraction,    // Extracting, with the read-back; in the one pass the download beside it
        Completion,    // Extracting: the record, the journal's Complete, the clean-up
        Undo,          // what was set aside put back, before the run ends
    };
    // Pass: the package's entries written to the stick as they arrive, the download beside
    // the extraction. An update with m_arriving does the same with its ranges.
    enum class Fetch { Whole, Update, Pass };

    using Handler = void (InstallRun::*)(const JobResult &result, Job *job);
    void run(Step step, Job *job, Handler next);
    void stepFinished(const JobResult &result);
    void enterStage(Stage stage) { emit stageEntered(stage); }
    void report(Report report);
    Status status(Report report) const;
    // The run's bar where its parts share it: done of total, never below what it showed.
    void showProgress(qint64 done, qint64 total);
    void end(const Status &status);
    void end(Report report) { end(status(report)); }
    void installed(const QString &leftover);

    void startDownload();
    void manifestFetched(const JobResult &result, Job *job);
    void planned(const JobResult &result, Job *job);
    void rangesFetched(const JobResult &result, Job *job);
    void downloaded(const JobResult &result, Job *job);
    // The one pass: the directory first, the stick checked and the old installation set
    // aside from it, then the package, or an update's ranges, written as they arrive.
    void startWholeFetch();
    bool passPossible() const;
    void fetchDirectory();
    void directoryFetched(const JobResult &result, Job *job);
    void startPassFetch();
    void passFetched(const JobResult &result);
    // An update's entries, and every folder of the release.
    QList<CkZip::ExpectedEntry> expectedOfUpdate() const;
    void complete();
    // The fetched bytes said ready, then opened, unless a stop came.
    void open();
    void opened(const JobResult &result, Job *job);
    void checked(const JobResult &result, Job *job);
    void removed(const JobResult &result, Job *job);
    void startExtraction();
    void extracted(const JobResult &result, Job *job);
    void completed(const JobResult &result, Job *job);
    // The old installation back, then the run ends with ending; at once where nothing was set aside.
    void undoThen(const Status &ending);
    void undone(const JobResult &result, Job *job);
    // An update that cannot go on as planned fetches the whole package instead.
    void restartWhole(const QString &why);

    InstallerSeams m_seams;
    DownloadHost *m_host = nullptr;
    std::shared_ptr<PackageDownload::State> m_downloadState;
    Stick m_stick;
    std::optional<SignedRelease> m_release;
    QString m_version;
    std::optional<ReleaseManifest> m_manifest;
    QByteArray m_manifestBytes;
    Fetch m_fetch = Fetch::Whole;
    QList<ManifestEntry> m_wanted; // an update: only these are fetched and written
    QStringList m_kept;            // and these, already on the stick, stay
    QString m_packageFile;
    std::unique_ptr<CkZip> m_zip;
    std::shared_ptr<ArrivingPackage> m_arriving;
    std::unique_ptr<Job> m_passFetch; // the one pass's download or ranges, beside the extraction
    bool m_passDownloaded = false;    // it ended with the signed package, or every range
    bool m_passExtracted = false;                    // the extraction ended first, and succeeded
    std::optional<Status> m_passFailure;             // why the download ended the pass
    bool m_readingBack = false;
    qint64 m_planBytes = 0; // the comparison's bytes to read on the stick
    int m_shown = 0;        // the bar as showProgress left it
    std::optional<InstallJournal> m_journal; // the old installation is set aside under it
    int m_extraction = 0;                    // the extraction's code, for the undo's status
    Status m_ending;                         // what the run ends with once the undo is done
    std::optional<QString> m_wholeAfterUndo; // why the whole package is fetched once the undo is done
    Step m_step = Step::None;
    std::unique_ptr<Job> m_job;
    Handler m_next = nullptr; // takes the running job's result
};
