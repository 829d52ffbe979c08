#pragma once

#include "installerseams.h"
#include "installjournal.h"
#include "packagedownload.h"
#include "releaserecord.h"
#include "versioncheck.h"

#include <QMainWindow>
#include <QString>

#include <memory>
#include <optional>

class CkTask;
class CkZip;
class DownloadHost;
class PreviousInstallation;
class StickCheck;
class StickRecovery;
class QNetworkReply;
class QTimer;

QT_BEGIN_NAMESPACE
namespace Ui {
class MainWindow;
}
QT_END_NAMESPACE

// The installer's one window: a view over the stage jobs, and the moves between stages.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // What the installer is doing; only the stage says so.
    enum class Stage {
        Idle,        // nothing runs; "Install" starts the download
        Downloading, // the package is fetched, or a kept one checked
        Opening,     // the package's directory is read
        Removing,    // the previous installation is deleted
        Extracting,  // the package is unpacked onto the stick
        Installed,   // "Start TAVO Studio" starts the installed program
    };
    Q_ENUM(Stage)

    explicit MainWindow(QWidget *parent = nullptr);
    explicit MainWindow(InstallerSeams seams, QWidget *parent = nullptr);
    ~MainWindow() override;

    Stage stage() const { return m_stage; }
    // The drive the installation goes to, as the drive search found it.
    QString installLocation() const { return installRoot; }
    // The moves enterStage() allows.
    static bool isLegalMove(Stage from, Stage to);

signals:
    void quit();
    void stageChanged(MainWindow::Stage stage);

private slots:
    void replyFinished(QNetworkReply *reply);
    void on_pushButton_clicked();
    void ckupdate();
    void downloadProgress(qint64 read, qint64 total);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    bool findDrive();
    void recoverInterrupted();
    void recovered();
    bool sameStick();
    bool stageRunning() const;
    void enterStage(Stage stage);
    // Back to Idle, showing status.
    void endStage(const QString &status);
    void cancelStage();
    void requestCancel();
    void launchInstalledProgram();

    void startVersionCheck();
    void versionChecked(const VersionResult &result);
    void versionCheckFailed(VersionCheck::Failure failure);
    void startDownload();
    void downloadFinished(PackageDownload::Outcome outcome);
    void openPackage();
    void packageOpened();
    void stickChecked();
    QString wentAwayText() const;
    QString leftoverText(const QString &leftover) const;
    void startExtraction();
    void extractionEnded();
    void releaseKitObjects();

    Ui::MainWindow *ui = nullptr;
    InstallerSeams seams;
    DownloadHost *host = nullptr;
    VersionCheck *versionCheck = nullptr;
    PackageDownload *download = nullptr;
    ReleaseRecord releaseRecord;
    std::unique_ptr<StickCheck> stickCheck;
    std::unique_ptr<StickRecovery> recovery;
    std::unique_ptr<PreviousInstallation> removal;
    std::unique_ptr<CkZip> zipArchive;
    std::unique_ptr<CkTask> extractTask; // the opening's task, then the extraction's
    QTimer *pollTimer = nullptr;

    QString installRoot;
    QString stickIdentity; // the volume the drive search found at installRoot
    // Another volume took the stick's place while the window was hidden: nothing is done
    // to it until a search finds a stick again.
    bool stickLost = false;
    // Said once, with the next status: what the start's clean-up could not delete.
    QString notice;
    // The old installation is moved aside rather than deleted where the drive has room for
    // both; the journal on the stick says what is aside and what is written.
    bool settingAside = false;
    InstallJournal journal;
    // What the last accepted version document offers, for the next Install.
    QString onlineVersion;
    std::optional<SignedRelease> signedRelease;

    Stage m_stage = Stage::Idle;
    quint64 m_moves = 0; // counts the stage's moves, so a cancel sees one it waited through
    // A close came while a stage ran: that stage is cancelled, nothing new starts, and the
    // window closes once the stage has ended.
    bool closeRequested = false;
};
