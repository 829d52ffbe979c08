#pragma once

#include "installerseams.h"
#include "releasesignature.h"
#include "resumption.h"

#include <QFile>
#include <QMainWindow>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QString>

#include <functional>
#include <optional>

class QDir;
class QNetworkAccessManager;

class QNetworkRequest;
class QTimer;
class CkZip;
class CkTask;

QT_BEGIN_NAMESPACE
namespace Ui {
class MainWindow;
}
QT_END_NAMESPACE

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    explicit MainWindow(InstallerSeams seams, QWidget *parent = nullptr);
    ~MainWindow() override;

signals:
    void quit();

private slots:
    void replyFinished(QNetworkReply *reply);
    void on_pushButton_clicked();
    void ckupdate();
    void downloadProgress(qint64 read, qint64 total);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // drive search
    bool findDrive();
    bool stageRunning() const;
    // proxy
    void startProxyLookup();
    void whenProxyKnown(std::function<void()> send);
    // version check and download
    void startVersionCheck();
    bool versionCheckOutstanding() const;
    bool acceptVersionDocument(const QJsonObject &line);
    // the release on the stick and the highest one seen: no going back to an older one
    std::optional<SignedRelease> stickRelease() const;
    QString rollbackRefusal(const SignedRelease &offered) const;
    void rememberRelease(const SignedRelease &release);
    void writeStickRelease();
    void startDownload();
    QNetworkRequest downloadRequest(const QString &path) const;
    void requestPackage();
    void restartPackageFile();
    void startPackageOver();
    bool takesPackageBody(QNetworkReply *reply);
    void drainReply(QNetworkReply *reply);
    void writeReceived(QNetworkReply *reply);
    bool continueDownload(QNetworkReply *reply);
    bool retryPending() const;
    void failDownload();
    void startPackageCheck();
    bool packageCheckRunning() const;
    void checkPackageSlice();
    void stopWaitingDownload();
    void showDownloadAborted();
    bool exceedsSignedSize(qint64 bytes) const;
    void stopOversizedDownload(QNetworkReply *reply);
    bool packageMatchesSignature();
    void markUserAbort(QNetworkReply *reply);
    // action button
    void requestCancel();
    void launchInstalledProgram();
    // removal and extraction
    void startInstallation(QNetworkReply *reply);
    void installPackage(bool complete);
    void removePreviousInstallation();
    static QStringList removalNameFilters();
    static QStringList removalRuntimeFolders();
    QStringList filesTheRemovalDeletes() const;
    bool installationInUse() const;
    bool openPackage(bool *cancelled);
    QString driveProblem() const;
    bool driveCanTakePackage();
    static void removeInstallerFile(QDir &dir, const QString &name);
    void abortRemoval();
    void removeFolderResponsively(QDir &dir);
    void startExtraction();
    void releaseKitObjects();
    // closing while a stage runs
    int runningStage() const;
    void cancelForClose();
    void closeWhenStageEnded();

    QString onlineVersion;
    Ui::MainWindow *ui = nullptr;
    QNetworkAccessManager *networkManager = nullptr;
    QFile downloadFile;
    QNetworkReply *currentReply = nullptr;
    CkZip *zipArchive = nullptr;
    CkTask *extractTask = nullptr;
    QTimer *pollTimer = nullptr;
    QString installRoot;
    bool removalRunning = false;

    InstallerSeams seams;
    // Requests wait for the proxy, which is looked up off the GUI thread.
    bool proxyKnown = false;
    bool versionCheckWaiting = false;
    QList<std::function<void()>> waitingForProxy;
    QSslConfiguration tlsConfiguration; // the system's CAs and the seams' extra ones
    bool downloadWriteFailed = false;
    // With a package key: the release the last version document signed, and the one the
    // running download must turn out to be (a later version check does not change it).
    std::optional<SignedRelease> signedRelease;
    std::optional<SignedRelease> downloadRelease;
    PackageHash downloadHash;
    qint64 downloadReceived = 0;
    bool downloadTooLong = false; // stopped for going past the signed size
    // Resuming: what the temporary file holds, where the running reply started in it, and
    // what that reply turned out to be.
    PartialDownload partialDownload;
    qint64 replyOffset = 0;
    enum class ReplyState { Unseen, Body, NoBody, Restart };
    ReplyState replyState = ReplyState::Unseen;
    int downloadRetries = 0;
    QTimer *retryTimer = nullptr;
    // The signed package of an installation that did not finish, and its check before reuse.
    std::optional<SignedRelease> completePackage;
    QFile packageCheckFile;
    QTimer *packageCheckTimer = nullptr;
    // A close came while a stage ran: each stage that runs is cancelled once, and the
    // window closes when none runs any more.
    bool closeRequested = false;
    int stageCancelledForClose = 0;
    QTimer *closeWatch = nullptr;
    // What the package download may hold in memory before the server has to wait.
    static constexpr qint64 downloadBufferSize = 2 * 1024 * 1024;

    friend struct MainWindowProbe;
};
