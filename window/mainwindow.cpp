#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "ckzip.h"
#include "cktask.h"
#include "downloadhost.h"
#include "drivesearch.h"
#include "previousinstallation.h"
#include "stickcheck.h"
#include "stickrecovery.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QDebug>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <memory>

MainWindow::MainWindow(QWidget *parent)
    : MainWindow(InstallerSeams::system(), parent)
{
}

MainWindow::MainWindow(InstallerSeams seams, QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , seams(std::move(seams))
    , releaseRecord(this->seams.packagePublicKeys, this->seams.settingsFile, this->seams.downloadHost)
{
    ui->setupUi(this);

    host = new DownloadHost(this->seams, this);
    host->setObjectName(QStringLiteral("downloadHost"));
    connect(host->networkManager(), &QNetworkAccessManager::finished, this, &MainWindow::replyFinished);
    versionCheck = new VersionCheck(host, this->seams.packagePublicKeys, this);
    versionCheck->setObjectName(QStringLiteral("versionCheck"));
    connect(versionCheck, &VersionCheck::succeeded, this, &MainWindow::versionChecked);
    connect(versionCheck, &VersionCheck::failed, this, &MainWindow::versionCheckFailed);
    download = new PackageDownload(host, this->seams, this->seams.packagePublicKeys, this);
    download->setObjectName(QStringLiteral("packageDownload"));
    connect(download, &PackageDownload::downloadProgress, this, &MainWindow::downloadProgress);
    connect(download, &PackageDownload::finished, this, &MainWindow::downloadFinished);

    connect(this, &MainWindow::quit, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    // The window is 384 x 166 whatever the style: the Windows style asks 367 pixels for the
    // bar alone, which would widen the window to 513; the layout gives the bar what is left.
    ui->progressBar->setMinimumWidth(1);
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(0);

    pollTimer = new QTimer(this);
    connect(pollTimer, &QTimer::timeout, this, &MainWindow::ckupdate);

    // A log line whenever a click, a reply, a job or the poll has changed what the window
    // shows, connected after the handlers so it sees their result: the demonstration and
    // the end-to-end test follow the stages by it.
    const auto lastStage = std::make_shared<QString>();
    const auto logStage = [this, lastStage] {
        const QString stage = ui->progress_label->text() + QStringLiteral(" / ") + ui->pushButton->text();
        if (stage == *lastStage)
            return;
        *lastStage = stage;
        qDebug().noquote() << "stage:" << stage;
    };
    connect(ui->pushButton, &QPushButton::clicked, this, logStage);
    connect(host->networkManager(), &QNetworkAccessManager::finished, this, logStage);
    connect(versionCheck, &VersionCheck::succeeded, this, logStage);
    connect(versionCheck, &VersionCheck::failed, this, logStage);
    connect(download, &PackageDownload::finished, this, logStage);
    connect(this, &MainWindow::stageChanged, this, logStage);
    connect(pollTimer, &QTimer::timeout, this, logStage);
}

MainWindow::~MainWindow()
{
    // A running extraction is cancelled and its worker joined before the process ends,
    // so no thread outlives the window; what it wrote is undone.
    const bool interrupted = settingAside && m_stage == Stage::Extracting;
    recovery.reset();
    releaseKitObjects();
    if (interrupted) {
        const QString problem = PreviousInstallation::undo(installRoot, journal);
        if (!problem.isEmpty())
            qWarning().noquote() << "the previous installation could not be put back:" << problem;
    }
    delete ui;
}

bool MainWindow::isLegalMove(Stage from, Stage to)
{
    switch (to) {
    case Stage::Idle:
        return from != Stage::Installed;
    case Stage::Downloading:
        return from == Stage::Idle;
    case Stage::Opening:
        return from == Stage::Downloading;
    case Stage::Removing:
        return from == Stage::Opening;
    case Stage::Extracting:
        return from == Stage::Removing;
    case Stage::Installed:
        return from == Stage::Extracting;
    }
    return false;
}

bool MainWindow::stageRunning() const
{
    return m_stage != Stage::Idle && m_stage != Stage::Installed;
}

// The one place the stage changes; the button follows it.
void MainWindow::enterStage(Stage stage)
{
    if (!isLegalMove(m_stage, stage)) {
        qWarning() << "stage: no move from" << m_stage << "to" << stage;
        Q_ASSERT(false);
        return;
    }
    m_stage = stage;
    ++m_moves;
    switch (stage) {
    case Stage::Idle:
        ui->pushButton->setText(QStringLiteral("Install"));
        break;
    case Stage::Installed:
        ui->pushButton->setText(QStringLiteral("Start TAVO Studio"));
        break;
    default:
        ui->pushButton->setText(QStringLiteral("Cancel"));
        break;
    }
    ui->pushButton->setEnabled(true);
    emit stageChanged(stage);
    if (closeRequested && !stageRunning())
        QTimer::singleShot(0, this, &QWidget::close);
}

void MainWindow::endStage(const QString &status)
{
    ui->progress_label->setText(status);
    enterStage(Stage::Idle);
}

// Half a stage leaves the stick with no installation, or half of one: a close cancels
// the running stage as Cancel does, and the window closes once the stage has ended.
void MainWindow::closeEvent(QCloseEvent *event)
{
    // A recovery stops at its next step, its journal kept for the next start.
    if (recovery) {
        event->ignore();
        closeRequested = true;
        recovery->stop();
        return;
    }
    if (!stageRunning()) {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    if (closeRequested)
        return;
    closeRequested = true;
    cancelStage();
}

void MainWindow::showEvent(QShowEvent *)
{
    // The window restored while a stage runs: leave the stage and its drive alone.
    if (stageRunning() || recovery)
        return;
    // Shown again: the stick found before must still be the volume at its root, else
    // nothing is done to what is there now, unless the search finds a stick anew.
    if (!installRoot.isEmpty() && !sameStick()) {
        stickLost = true;
        ui->progress_label->setText(wentAwayText());
    }
    if (!findDrive() || stickLost)
        return;
    recoverInterrupted();
}

// An installation that a kill, a power cut or a pulled stick interrupted is finished, or
// the previous one put back, before anything else is offered; on a thread of its own, as a
// journal may name thousands of files.
void MainWindow::recoverInterrupted()
{
    if (!InstallJournal::exists(installRoot)) {
        startVersionCheck();
        return;
    }
    ui->progress_label->setText(QStringLiteral("Restoring the TAVO stick after an interrupted installation..."));
    recovery = std::make_unique<StickRecovery>(installRoot, stickIdentity, seams.volumeIdentity);
    connect(recovery.get(), &StickRecovery::finished, this, &MainWindow::recovered);
    recovery->start();
}

void MainWindow::recovered()
{
    const PreviousInstallation::Recovery result = recovery->result();
    const bool wentAway = recovery->wentAway();
    // Called from the recovery's own signal: it goes once that has returned.
    recovery.release()->deleteLater();
    if (closeRequested) {
        close();
        return;
    }
    if (wentAway) {
        stickLost = true;
        ui->progress_label->setText(wentAwayText());
        return;
    }
    using Outcome = PreviousInstallation::Recovery::Outcome;
    switch (result.outcome) {
    case Outcome::Nothing:
    case Outcome::Recovered:
        break;
    case Outcome::Untrusted:
        qWarning().noquote() << "interrupted installation: not acted on:" << result.problem;
        ui->progress_label->setText(
            QStringLiteral("The TAVO stick %1 holds an installation journal the installer cannot trust: it names "
                           "%2. Nothing was changed. Move %3 off the stick and start the installer again.")
                .arg(installRoot, result.entry,
                     QDir::toNativeSeparators(installRoot + QLatin1Char('/') + InstallJournal::fileName())));
        return;
    case Outcome::Stopped:
    case Outcome::Failed:
        qWarning().noquote() << "interrupted installation:" << result.problem;
        ui->progress_label->setText(QStringLiteral("The interrupted installation on %1 could not be undone: %2.")
                                        .arg(installRoot, result.problem));
        return;
    }
    if (!result.leftover.isEmpty() && result.outcome == Outcome::Recovered)
        notice = leftoverText(result.leftover);
    startVersionCheck();
}

QString MainWindow::leftoverText(const QString &leftover) const
{
    return QStringLiteral("Some files of the previous installation could not be deleted, such as %1.").arg(leftover);
}

// The drive found when the window opened is still the one at installRoot.
bool MainWindow::sameStick()
{
    return StickCheck::sameVolume(seams.volumeIdentity, installRoot, stickIdentity);
}

bool MainWindow::findDrive()
{
    for (;;) {
        // The root and its identity come from this search together; a drive found earlier
        // is kept with the identity it was found with.
        Stick found = labelledStick(seams);
        if (!found.isFound() && installRoot.isEmpty())
            found = registryStick(seams);
        if (found.isFound()) {
            installRoot = found.root;
            stickIdentity = found.identity;
            stickLost = false;
            return true;
        }
        if (!installRoot.isEmpty())
            return true;

        QMessageBox box(QMessageBox::Critical, tr("No USB"),
                        tr("Can not find a TAVO compatible USB drive.\n"
                           "Please insert a TAVO USB drive to your computer."),
                        QMessageBox::NoButton, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
        QPushButton *finish = box.addButton(QStringLiteral("Finish"), QMessageBox::RejectRole);
        box.addButton(QStringLiteral("Retry"), QMessageBox::AcceptRole);
        box.exec();
        if (box.clickedButton() == finish) {
            emit quit();
            return false;
        }
    }
}

void MainWindow::on_pushButton_clicked()
{
    // The window is closing once the running stage has ended; nothing new starts. Nor does
    // anything while the stick is put right: the button stays as it is, keeping the focus.
    if (closeRequested || recovery)
        return;
    const QString text = ui->pushButton->text();
    if (text == QLatin1String("Cancel"))
        requestCancel();
    else if (text.startsWith(QLatin1String("Start")))
        launchInstalledProgram();
    else
        startDownload();
}

void MainWindow::requestCancel()
{
    if (!stageRunning())
        return;
    const quint64 moves = m_moves;
    ui->pushButton->setText(QStringLiteral("Cancelling..."));
    ui->pushButton->setEnabled(false);
    QThread::msleep(100);
    QCoreApplication::processEvents();
    // The stage may have ended or moved on inside that event processing; then its own
    // handling has shown the outcome and set the button, and there is nothing to cancel.
    if (m_moves != moves)
        return;
    cancelStage();
}

// Each running stage's own cancel; the stage ends through its job's result.
void MainWindow::cancelStage()
{
    switch (m_stage) {
    case Stage::Downloading:
        download->cancel();
        break;
    case Stage::Opening:
        if (stickCheck) {
            stickCheck->cancel();
            break;
        }
        [[fallthrough]];
    case Stage::Extracting:
        // A task that is already ending refuses; the poll shows what it came to.
        if (extractTask)
            extractTask->Cancel();
        break;
    case Stage::Removing:
        removal->cancel();
        break;
    case Stage::Idle:
    case Stage::Installed:
        break;
    }
}

void MainWindow::launchInstalledProgram()
{
    const QString program = installRoot + QStringLiteral("/Windows/TavoStudio.exe");
    const QString directory = installRoot + QStringLiteral("/Windows");
    if (!seams.launch(program, directory))
        qDebug() << "Can not start";
    emit quit();
}

// Every reply of the network manager goes to the job that sent it (the package has a
// connection of its own).
void MainWindow::replyFinished(QNetworkReply *reply)
{
    if (versionCheck->owns(reply))
        versionCheck->replyFinished(reply);
    else
        reply->deleteLater();
}

void MainWindow::startVersionCheck()
{
    ui->progress_label->setText(QStringLiteral("Checking latest version..."));
    versionCheck->start();
}

void MainWindow::versionChecked(const VersionResult &result)
{
    // Kept for the next Install; a download that runs keeps the release it started for.
    onlineVersion = result.version;
    signedRelease = result.release;
    ui->install_label->setText(
        QStringLiteral("Current online version: %1\nInstall location: %2").arg(onlineVersion, installRoot));
    const QString refusal = signedRelease ? releaseRecord.refusal(installRoot, *signedRelease) : QString();
    if (refusal.isEmpty() && signedRelease)
        releaseRecord.remember(*signedRelease);
    if (stageRunning())
        return;
    ui->progress_label->setText((refusal.isEmpty() ? QStringLiteral("Ready to install.") : refusal)
                                + (notice.isEmpty() ? QString() : QLatin1Char('\n') + notice));
    notice.clear();
}

void MainWindow::versionCheckFailed(VersionCheck::Failure failure)
{
    if (failure == VersionCheck::Failure::Refused) {
        signedRelease.reset();
        onlineVersion.clear();
    }
    if (stageRunning())
        return;
    ui->progress_label->setText(failure == VersionCheck::Failure::Aborted
                                    ? QStringLiteral("Download aborted")
                                    : QStringLiteral("Error at downloading\nversion information."));
    ui->pushButton->setText(m_stage == Stage::Installed ? QStringLiteral("Start TAVO Studio") : QStringLiteral("Install"));
    ui->pushButton->setEnabled(true);
}

void MainWindow::startDownload()
{
    if (!seams.packagePublicKeys.isEmpty() && !signedRelease) {
        // Nothing is fetched that no signed document names: ask for one again instead.
        if (!versionCheck->isRunning())
            startVersionCheck();
        return;
    }
    // Nothing is fetched for a stick that is no longer there.
    if (stickLost || installRoot.isEmpty() || !sameStick()) {
        ui->progress_label->setText(wentAwayText());
        return;
    }
    // Checked again at each Install: the stick may have been written since.
    const QString refusal = signedRelease ? releaseRecord.refusal(installRoot, *signedRelease) : QString();
    if (!refusal.isEmpty()) {
        ui->progress_label->setText(refusal);
        return;
    }
    ui->progress_label->setText(QStringLiteral("Downloading..."));
    enterStage(Stage::Downloading);
    download->start(onlineVersion, signedRelease);
}

void MainWindow::downloadProgress(qint64 read, qint64 total)
{
    // An unknown (-1) or zero total leaves the bar where it is.
    if (total > 0)
        ui->progressBar->setValue(int(read * 100 / total));
}

void MainWindow::downloadFinished(PackageDownload::Outcome outcome)
{
    switch (outcome) {
    case PackageDownload::Outcome::Aborted:
        endStage(QStringLiteral("Download aborted"));
        return;
    case PackageDownload::Outcome::Failed:
        endStage(QStringLiteral("Error at download"));
        return;
    case PackageDownload::Outcome::Unusable:
        endStage(tr("Installer error"));
        return;
    case PackageDownload::Outcome::Complete:
        break;
    }
    ui->progress_label->setText(QStringLiteral("Download ready."));
    // A close that came while the download ended lets nothing new start.
    if (closeRequested) {
        endStage(tr("Installer cancelled"));
        return;
    }
    openPackage();
}

// A package that cannot be used must not cost the user the installation they have, so it
// is opened and its directory read, on the kit's worker thread, before anything on the
// drive is removed.
void MainWindow::openPackage()
{
    zipArchive = std::make_unique<CkZip>();
    std::unique_ptr<CkTask> task(zipArchive->OpenZipAsync(download->fileName()));
    if (!task || !task->Run()) {
        qDebug().noquote() << zipArchive->lastErrorText() + QStringLiteral("\r\n");
        zipArchive.reset();
        endStage(tr("Installer error"));
        return;
    }
    extractTask = std::move(task);
    enterStage(Stage::Opening);
    // The worker posts nothing: polled often, so the opening costs no more than it takes.
    pollTimer->start(10);
}

void MainWindow::ckupdate()
{
    if (!extractTask) {
        pollTimer->stop();
        return;
    }
    if (!extractTask->isFinished()) {
        if (m_stage == Stage::Extracting)
            ui->progressBar->setValue(ui->progressBar->maximum() * extractTask->percentDone() / 100);
        return;
    }
    if (m_stage == Stage::Opening)
        packageOpened();
    else
        extractionEnded();
}

void MainWindow::packageOpened()
{
    pollTimer->stop();
    const int status = extractTask->statusInt();
    extractTask.reset();
    if (status != CkTask::TASK_STATUS_COMPLETED || !zipArchive->isOpen() || closeRequested) {
        qDebug().noquote() << zipArchive->lastErrorText() + QStringLiteral("\r\n");
        zipArchive.reset();
        // A task that did not complete was cancelled; one that completed found no package.
        const bool cancelled = status != CkTask::TASK_STATUS_COMPLETED || closeRequested;
        endStage(cancelled ? tr("Installer cancelled") : tr("Installer error"));
        return;
    }

    // The checks look at every path of the package on the stick: the window goes on
    // meanwhile, and a Cancel stops them; the stage stays Opening until they end.
    stickCheck = std::make_unique<StickCheck>(installRoot, stickIdentity, seams);
    connect(stickCheck.get(), &StickCheck::finished, this, &MainWindow::stickChecked);
    const CkZip *archive = zipArchive.get();
    stickCheck->start(zipArchive->entryPaths(), zipArchive->entrySizes(),
                      [archive](quint64 unit) { return archive->spaceNeeded(unit); });
}

QString MainWindow::wentAwayText() const
{
    return QStringLiteral("The TAVO stick %1 went away, or another drive took its place; nothing was "
                          "changed. Plug the TAVO stick in and click Install again.")
        .arg(installRoot);
}

void MainWindow::stickChecked()
{
    const StickCheck::Result check = stickCheck->result();
    // Called from the check's own signal: it goes once that has returned. Its thread has ended.
    stickCheck.release()->deleteLater();
    if (check.outcome != StickCheck::Outcome::Ready || closeRequested) {
        // The package is closed so that the next Install can replace the temporary file.
        zipArchive.reset();
        switch (check.outcome) {
        case StickCheck::Outcome::WentAway:
            endStage(wentAwayText());
            break;
        case StickCheck::Outcome::InTheWay:
            endStage(QStringLiteral("%1 is in the way of the installation. Move it away and click Install again.")
                         .arg(QDir::toNativeSeparators(check.problem)));
            break;
        case StickCheck::Outcome::InUse:
            endStage(QStringLiteral("Close TAVO Studio and click Install again."));
            break;
        case StickCheck::Outcome::DriveProblem:
            endStage(check.problem);
            break;
        case StickCheck::Outcome::Cancelled:
        case StickCheck::Outcome::Ready:
            endStage(tr("Installer cancelled"));
            break;
        }
        return;
    }
    settingAside = check.settingAside;
    removal = std::make_unique<PreviousInstallation>(installRoot);
    connect(removal.get(), &PreviousInstallation::statusChanged, ui->progress_label, &QLabel::setText);
    connect(removal.get(), &PreviousInstallation::progressChanged, ui->progressBar, &QProgressBar::setValue);
    enterStage(Stage::Removing);
    // Handles events until it returns; the stage stays Removing all that time.
    PreviousInstallation::Result result = PreviousInstallation::Result::Removed;
    if (settingAside) {
        journal = check.journal;
        result = removal->setAside(journal);
        journal.state = InstallJournal::State::Extracting;
    } else {
        result = removal->remove();
    }
    if (result == PreviousInstallation::Result::Failed) {
        qWarning().noquote() << "set aside:" << removal->failure();
        releaseKitObjects();
        endStage(tr("Installer error") + QStringLiteral("\nThe previous installation was kept."));
        return;
    }
    if (result == PreviousInstallation::Result::Cancelled || closeRequested) {
        if (result != PreviousInstallation::Result::Cancelled && settingAside)
            PreviousInstallation::undo(installRoot, journal);
        endStage(QStringLiteral("Uninstall aborted"));
        return;
    }
    if (!sameStick()) {
        releaseKitObjects();
        endStage(wentAwayText());
        return;
    }
    startExtraction();
}

void MainWindow::startExtraction()
{
    // The archive was opened and its directory read before the removal.
    std::unique_ptr<CkTask> task(zipArchive->UnzipAsync(installRoot));
    if (!task || !task->Run()) {
        // A task that never runs would be polled for ever.
        qDebug().noquote() << zipArchive->lastErrorText() + QStringLiteral("\r\n");
        releaseKitObjects();
        endStage(tr("Installer error"));
        return;
    }
    extractTask = std::move(task);
    ui->progressBar->setValue(0);
    ui->progress_label->setText(QStringLiteral("Installing..."));
    enterStage(Stage::Extracting);
    pollTimer->start(100);
}

void MainWindow::extractionEnded()
{
    const int status = extractTask->statusInt();
    // A completed task that could not write every entry is a failure, not success.
    const bool installed = status == CkTask::TASK_STATUS_COMPLETED && extractTask->succeeded();
    releaseKitObjects();
    if (!installed) {
        QString outcome = status == CkTask::TASK_STATUS_ABORTED ? tr("Installer cancelled") : tr("Installer error");
        if (settingAside) {
            const QString problem = PreviousInstallation::undo(installRoot, journal);
            if (!problem.isEmpty())
                qWarning().noquote() << "the previous installation could not be put back:" << problem;
            else if (!journal.moved.isEmpty())
                outcome += QStringLiteral("\nThe previous installation was kept.");
        }
        endStage(outcome);
        return;
    }
    QString leftover;
    if (settingAside) {
        // Every file of the new installation is in place and flushed: the old one goes.
        journal.state = InstallJournal::State::Complete;
        QString error;
        if (!journal.write(installRoot, &error)) {
            // Until the journal says so, a start after a kill would put the old one back.
            qWarning().noquote() << "the journal cannot be written:" << error;
            journal.state = InstallJournal::State::Extracting;
            const QString problem = PreviousInstallation::undo(installRoot, journal);
            endStage(tr("Installer error")
                     + (problem.isEmpty() ? QStringLiteral("\nThe previous installation was kept.") : QString()));
            return;
        }
        // A large installation takes long enough to delete that the window would stop
        // repainting: events are handled every few milliseconds meanwhile.
        ui->progress_label->setText(QStringLiteral("Removing the previous installation..."));
        QCoreApplication::processEvents();
        QElapsedTimer slice;
        slice.start();
        if (const std::optional<SignedRelease> release = download->release())
            releaseRecord.writeToStick(installRoot, *release);
        const PreviousInstallation::Cleanup cleanup = PreviousInstallation::finish(installRoot, journal, [&slice] {
            if (slice.elapsed() >= 15) {
                QCoreApplication::processEvents();
                slice.restart();
            }
            return true;
        });
        if (!cleanup.error.isEmpty())
            qWarning().noquote() << "clean-up:" << cleanup.error;
        leftover = cleanup.leftover;
    } else if (const std::optional<SignedRelease> release = download->release()) {
        releaseRecord.writeToStick(installRoot, *release);
    }
    ui->progress_label->setText(tr("Installer ready.")
                                + (leftover.isEmpty() ? QString() : QLatin1Char('\n') + leftoverText(leftover)));
    ui->progressBar->setValue(ui->progressBar->maximum());
    enterStage(Stage::Installed);
}

void MainWindow::releaseKitObjects()
{
    // Deleting a running task or check cancels it and waits for its thread; the check
    // reads the archive, so it goes first.
    stickCheck.reset();
    extractTask.reset();
    zipArchive.reset();
    if (pollTimer)
        pollTimer->stop();
}
