#pragma once

#include "installerseams.h"
#include "installjournal.h"
#include "manifestfetch.h"
#include "packagedownload.h"
#include "rangefetch.h"
#include "releaserecord.h"
#include "releasesignature.h"
#include "stickcomparison.h"
#include "stickproblem.h"
#include "versioncheck.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class CkTask;
class CkZip;
class Completion;
class DownloadHost;
class Job;
struct JobResult;
class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class Stick;
class StickCheck;
class StickRecovery;
class Undo;

// One installation onto the stick, without widgets: the stage and its legal moves, the
// order of the jobs, the journal's whole life and the start's recovery. It reports codes
// with their details; the view makes the words. Lives on the GUI thread.
class Installation : public QObject
{
    Q_OBJECT

public:
    // What the installer is doing; only the stage says so.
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

    // What happened, for the status line; Status carries the detail each one needs.
    enum class Report {
        Restoring,         // the start puts an interrupted installation right
        UntrustedJournal,  // entry: the first name not acted on; path: the journal
        RecoveryFailed,    // detail: what failed
        WentAway,          // another volume, or none, at the stick's root
        CheckingVersion,
        ReadyToInstall,
        VersionAborted,
        VersionError,
        OlderThanStick,    // detail: the offered version, other: the one recorded on the stick
        OlderThanSeen,     // detail: the offered version, other: the highest the host offered before
        Downloading,
        DownloadAborted,
        DownloadFailed,
        DownloadReady,
        InstallerError,    // previousKept: the old installation was put back
        Cancelled,
        InTheWay,          // path
        InUse,
        DriveProblem,      // problem
        TooManyFiles,      // detail: how many files; no journal could name them all
        UninstallingWindows, // the old installation's Windows files are removed or set aside
        UninstallingMac,     // its macOS bundle
        UninstallAborted,
        Installing,
        CheckingStick,     // the written files, and those an update kept, are read back from the stick
        NotKept,           // entry, path: the first file the stick gave back otherwise; previousKept
        WritesRefused,     // the stick refused even the undo; the old installation is aside on it
        RemovingPrevious,
        Installed,
    };
    Q_ENUM(Report)

    struct Status
    {
        Report report = Report::ReadyToInstall;
        QString root;   // the stick's root
        QString path;   // a path of the stick, native separators
        QString entry;  // a path of the package or the journal, as it names it
        QString detail;
        QString other;
        StickProblem problem;
        bool previousKept = false;
        // The undo could not finish: the old installation is still aside on the stick.
        bool previousAside = false;
        // Said once: a file of the previous installation a clean-up could not delete.
        QString leftover;
    };

    explicit Installation(InstallerSeams seams, QObject *parent = nullptr);
    // A running extraction is cancelled and its worker joined; what it wrote is undone.
    ~Installation() override;

    Stage stage() const { return m_stage; }
    // The moves the installation makes.
    static bool isLegalMove(Stage from, Stage to);
    // A stage other than Idle and Installed runs.
    bool isRunning() const;
    bool isRecovering() const { return m_recovery != nullptr; }
    // Counts the stage's moves, so a caller sees whether one came while it waited.
    quint64 moves() const { return m_moves; }
    QString installRoot() const { return m_installRoot; }
    QNetworkAccessManager *networkManager() const;

    // The drive search: false when there is no stick and none was found before.
    bool findStick();
    // With a stick found and not lost: an interrupted installation is put right, on a
    // thread of its own, and then the version checked.
    void resume();
    // Starts the download of the release the last version check accepted.
    void install();
    // The running stage's cancel; it ends through its job's outcome.
    void cancel();
    // Cancels what runs, lets nothing new start, and emits stopped once nothing runs.
    void stop();
    void launch();
    // The network manager's finished, for the replies of the version check.
    void replyFinished(QNetworkReply *reply);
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
    void enterStage(Stage stage);
    void setProgress(int percent);
    void report(Report report, const QString &detail = QString());
    void report(Status status);
    void end(Status status);
    void end(Report report) { end(status(report)); }
    Status status(Report report) const;
    Status refused(const ReleaseRefusal &refusal) const;
    bool sameStick();

    void recoverInterrupted();
    void recovered();
    void startVersionCheck();
    void versionChecked(const VersionResult &result);
    void versionCheckFailed(VersionCheck::Failure failure);
    void downloadFinished(PackageDownload::Outcome outcome);
    void startPackageDownload();
    void rangesFetched(RangeFetch::Outcome outcome);
    // Back to Idle and the whole package, as an update cannot go on as planned.
    void restartWhole(const QString &why);
    void manifestFetched(ManifestFetch::Outcome outcome);
    void stickCompared();
    // On a stick that ignores case, what it holds in another spelling is renamed to the
    // release's, under a journal of its own, and counts then as the same. False once the
    // installation has ended, saying why.
    bool renameToReleaseCase(StickComparison::Result *result);
    // Nothing of the old installation besides the release's own files is on the stick.
    bool holdsOnlyTheRelease(const ReleaseManifest &manifest) const;
    // The download's end: the fetched bytes are opened with open, unless a stop came.
    void downloaded(void (Installation::*open)());
    void openPackage();
    void openFetchedEntries();
    void startOpening(CkTask *opening);
    void poll();
    void watchTask();
    // The kit's task ended, posted from its worker.
    void taskEnded(quint64 serial);
    void packageOpened();
    void stickChecked();
    void removalEnded(const JobResult &result);
    void startExtraction();
    void extractionEnded();
    void completed(const JobResult &result);
    // The old installation back after a failed or cancelled extraction, then then(status),
    // the status saying whether it could be put back.
    void undoThen(Report report, bool keptWhenUndone, std::function<void(Status)> then);
    // problem: why the undo could not put the old installation back; empty when it did.
    Status undoneStatus(Report report, const QString &problem, bool keptWhenUndone) const;
    // The stick the drive search found, as the jobs take it.
    Stick stick() const;
    void releaseKitObjects();
    // The release whose files are now on the stick, for its record.
    std::optional<SignedRelease> installedRelease() const;

    InstallerSeams m_seams;
    DownloadHost *m_host = nullptr;
    VersionCheck *m_versionCheck = nullptr;
    PackageDownload *m_download = nullptr;
    ManifestFetch *m_manifestFetch = nullptr;
    RangeFetch *m_rangeFetch = nullptr;
    // An update: only m_wanted fetched and written; the release's other files, m_kept, stay.
    bool m_updating = false;
    QList<ManifestEntry> m_wanted;
    QStringList m_kept;
    // The next install() fetches the whole package, whatever the release lists.
    bool m_wholeOnly = false;
    // The release the running installation installs, pinned at install().
    std::optional<SignedRelease> m_installing;
    std::unique_ptr<StickComparison> m_comparison;
    Qt::CaseSensitivity m_caseRule = Qt::CaseInsensitive; // the stick's, as the comparison found it
    ReleaseRecord m_releaseRecord;
    std::unique_ptr<StickCheck> m_stickCheck;
    std::unique_ptr<StickRecovery> m_recovery;
    std::unique_ptr<Job> m_removal; // the old installation's Removal or SetAside
    std::unique_ptr<Undo> m_undo;
    std::unique_ptr<Completion> m_completion;
    std::unique_ptr<CkZip> m_zip;
    std::unique_ptr<CkTask> m_task; // the opening's task, then the extraction's
    quint64 m_taskSerial = 0;       // counts the tasks, so a late end of one gone is ignored
    QTimer *m_pollTimer = nullptr;
    bool m_readingBack = false;
    int m_progress = 0;

    QString m_installRoot;
    QString m_stickIdentity; // the volume the drive search found at m_installRoot
    // Another volume took the stick's place while the window was hidden: nothing is done
    // to it until a search finds a stick again.
    bool m_stickLost = false;
    // Said once, with the next status: what the start's clean-up could not delete.
    QString m_leftover;
    // The old installation is moved aside rather than deleted where the drive has room for
    // both; the journal on the stick says what is aside and what is written.
    bool m_settingAside = false;
    InstallJournal m_journal;
    // What the last accepted version document offers, for the next install().
    QString m_onlineVersion;
    std::optional<SignedRelease> m_signedRelease;

    Stage m_stage = Stage::Idle;
    quint64 m_moves = 0;
    // stop() came: the running stage is cancelled and nothing new starts.
    bool m_stopping = false;
};

Q_DECLARE_METATYPE(Installation::Status)
