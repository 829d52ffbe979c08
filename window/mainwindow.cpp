#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDebug>
#include <QMessageBox>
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
{
    ui->setupUi(this);

    installation = new Installation(std::move(seams), this);
    installation->setObjectName(QStringLiteral("installation"));
    connect(installation, &Installation::statusChanged, this, &MainWindow::showStatus);
    connect(installation, &Installation::stageChanged, this, &MainWindow::showStage);
    connect(installation, &Installation::versionOffered, this, [this](const QString &version, const QString &root) {
        ui->install_label->setText(
            QStringLiteral("Current online version: %1\nInstall location: %2").arg(version, root));
    });
    connect(installation, &Installation::downloadProgress, this, &MainWindow::downloadProgress);
    connect(installation, &Installation::progressChanged, this, &MainWindow::ckupdate);
    // Closed while a stage ran: the window goes once the stage has ended.
    connect(installation, &Installation::stopped, this, [this] { QTimer::singleShot(0, this, &QWidget::close); });
    connect(installation, &Installation::finished, this, &MainWindow::quit);

    connect(this, &MainWindow::quit, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    // The window is 384 x 166 whatever the style: the Windows style asks 367 pixels for the
    // bar alone, which would widen the window to 513; the layout gives the bar what is left.
    ui->progressBar->setMinimumWidth(1);
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(0);

    // A log line whenever a click or the installation has changed what the window shows,
    // connected after the handlers so it sees their result: the demonstration and the
    // end-to-end test follow the stages by it.
    const auto lastStage = std::make_shared<QString>();
    const auto logStage = [this, lastStage] {
        const QString stage = ui->progress_label->text() + QStringLiteral(" / ") + ui->pushButton->text();
        if (stage == *lastStage)
            return;
        *lastStage = stage;
        qDebug().noquote() << "stage:" << stage;
    };
    connect(ui->pushButton, &QPushButton::clicked, this, logStage);
    connect(installation, &Installation::statusChanged, this, logStage);
    connect(installation, &Installation::stageChanged, this, logStage);
}

MainWindow::~MainWindow()
{
    // The installation undoes a running extraction as it goes; nothing of it reaches a
    // window that is being taken apart.
    installation->disconnect(this);
    delete installation;
    delete ui;
}

void MainWindow::showStage(Stage stage)
{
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
}

void MainWindow::showStatus(const Installation::Status &status)
{
    ui->progress_label->setText(textOf(status));
    // A version check that ends leaves the button as the stage has it.
    if (status.report == Installation::Report::VersionAborted || status.report == Installation::Report::VersionError)
        showStage(installation->stage());
}

QString MainWindow::textOf(const Installation::Status &status) const
{
    using Report = Installation::Report;
    const QString kept = status.previousKept ? QStringLiteral("\nThe previous installation was kept.") : QString();
    const QString leftover =
        status.leftover.isEmpty()
            ? QString()
            : QStringLiteral("\nSome files of the previous installation could not be deleted, such as %1.")
                  .arg(status.leftover);
    switch (status.report) {
    case Report::Restoring:
        return QStringLiteral("Restoring the TAVO stick after an interrupted installation...");
    case Report::UntrustedJournal:
        return QStringLiteral("The TAVO stick %1 holds an installation journal the installer cannot trust: it names "
                              "%2. Nothing was changed. Move %3 off the stick and start the installer again.")
            .arg(status.root, status.entry, status.path);
    case Report::RecoveryFailed:
        return QStringLiteral("The interrupted installation on %1 could not be undone: %2.")
            .arg(status.root, status.detail);
    case Report::WentAway:
        return QStringLiteral("The TAVO stick %1 went away, or another drive took its place; nothing was "
                              "changed. Plug the TAVO stick in and click Install again.")
            .arg(status.root);
    case Report::CheckingVersion:
        return QStringLiteral("Checking latest version...");
    case Report::ReadyToInstall:
        return QStringLiteral("Ready to install.") + leftover;
    case Report::OlderThanStick:
        return QStringLiteral("The host offers %1, older than\nthe %2 on the stick. Nothing was changed.")
                   .arg(status.detail, status.other)
            + leftover;
    case Report::OlderThanSeen:
        return QStringLiteral("The host offers %1, older than\nthe %2 it offered before. Nothing was changed.\n"
                              "Please try again later.")
                   .arg(status.detail, status.other)
            + leftover;
    case Report::VersionAborted:
        return QStringLiteral("Download aborted");
    case Report::DownloadAborted:
        return QStringLiteral("Download aborted") + kept;
    case Report::VersionError:
        return QStringLiteral("Error at downloading\nversion information.");
    case Report::DriveProblem:
        return problemText(status.problem, status.root);
    case Report::UninstallingWindows:
        return QStringLiteral("Uninstalling Windows files...");
    case Report::UninstallingMac:
        return QStringLiteral("Uninstalling macOS files...");
    case Report::Downloading:
        return QStringLiteral("Downloading...");
    case Report::DownloadFailed:
        return QStringLiteral("Error at download") + kept;
    case Report::DownloadReady:
        return QStringLiteral("Download ready.");
    case Report::InstallerError:
        return tr("Installer error") + kept;
    case Report::Cancelled:
        return tr("Installer cancelled") + kept;
    case Report::InTheWay:
        return QStringLiteral("%1 is in the way of the installation. Move it away and click Install again.")
            .arg(status.path);
    case Report::InUse:
        return QStringLiteral("Close TAVO Studio and click Install again.");
    case Report::TooManyFiles:
        return QStringLiteral("The release has too many files (%1) for the TAVO stick %2 to be installed so that "
                              "an interruption could be put right. Nothing was changed.")
            .arg(status.detail, status.root);
    case Report::UninstallAborted:
        return QStringLiteral("Uninstall aborted");
    case Report::Installing:
        return QStringLiteral("Installing...");
    case Report::CheckingStick:
        return QStringLiteral("Checking the stick...");
    case Report::NotKept:
        return QStringLiteral("The TAVO stick %1 did not keep what was written to it: %2 came back different. "
                              "The stick may be damaged, or smaller than it claims.")
                   .arg(status.root, status.path.isEmpty() ? status.entry : status.path)
            + kept;
    case Report::WritesRefused:
        return QStringLiteral("The TAVO stick %1 stopped accepting writes. The previous installation is kept aside "
                              "on it: start the installer again with the stick plugged in to put it back.")
            .arg(status.root);
    case Report::RemovingPrevious:
        return QStringLiteral("Removing the previous installation...");
    case Report::Installed:
        return tr("Installer ready.") + leftover;
    }
    return QString();
}

QString MainWindow::problemText(const StickProblem &problem, const QString &root)
{
    using Kind = StickProblem::Kind;
    const QString entry = QDir::toNativeSeparators(problem.entry);
    const QString kind = problem.folder ? QStringLiteral("folder") : QStringLiteral("file");
    switch (problem.kind) {
    case Kind::None:
        break;
    case Kind::NotFound:
        return QStringLiteral("The TAVO stick %1 cannot be found. Plug it in and click Install again.").arg(root);
    case Kind::NotAFolder:
        return QStringLiteral("%1 is not a folder; the installer cannot install there.").arg(root);
    case Kind::WriteProtected:
        return QStringLiteral("The TAVO stick %1 is write-protected. Remove the protection and click Install again.")
            .arg(root);
    case Kind::NeedsRoom:
        return QStringLiteral("The TAVO stick %1 needs %2 MB more free space. Make room on it and click Install again.")
            .arg(root)
            .arg(problem.megabytes);
    case Kind::NameTooLong:
        return QStringLiteral("The package's %1 %2 has a name too long for the TAVO stick %3; nothing was changed.")
            .arg(kind, entry, root);
    case Kind::PathTooLong:
        return QStringLiteral("The package's %1 %2 has a path too long for the TAVO stick %3; nothing was changed.")
            .arg(kind, entry, root);
    case Kind::TooLargeForFat:
        return QStringLiteral("The package's file %1 is too large for the TAVO stick's FAT32 file system; nothing "
                              "was changed.")
            .arg(entry);
    case Kind::Interrupted:
        return QStringLiteral("The TAVO stick %1 still holds an interrupted installation; nothing was changed. "
                              "Start the installer again to put it right.")
            .arg(root);
    case Kind::CaseClash:
        return QStringLiteral("The package holds %1 and %2, which the TAVO stick %3 cannot tell apart; nothing was "
                              "changed.")
            .arg(problem.entry, problem.other, root);
    }
    return QString();
}

// Half a stage leaves the stick with no installation, or half of one: a close cancels
// the running stage as Cancel does, and the window closes once the stage has ended.
void MainWindow::closeEvent(QCloseEvent *event)
{
    // A recovery stops at its next step, its journal kept for the next start.
    if (installation->isRecovering()) {
        event->ignore();
        closeRequested = true;
        installation->stop();
        return;
    }
    if (!installation->isRunning()) {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore();
    if (closeRequested)
        return;
    closeRequested = true;
    installation->stop();
}

void MainWindow::showEvent(QShowEvent *)
{
    // The window restored while a stage runs: leave the stage and its drive alone.
    if (installation->isRunning() || installation->isRecovering())
        return;
    installation->checkStick();
    if (!findDrive())
        return;
    installation->resume();
}

bool MainWindow::findDrive()
{
    while (!installation->findStick()) {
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
    return true;
}

void MainWindow::on_pushButton_clicked()
{
    // The window is closing once the running stage has ended; nothing new starts. Nor does
    // anything while the stick is put right: the button stays as it is, keeping the focus.
    if (closeRequested || installation->isRecovering())
        return;
    const QString text = ui->pushButton->text();
    if (text == QLatin1String("Cancel"))
        requestCancel();
    else if (text.startsWith(QLatin1String("Start")))
        installation->launch();
    else
        installation->install();
}

void MainWindow::requestCancel()
{
    if (!installation->isRunning())
        return;
    const quint64 moves = installation->moves();
    ui->pushButton->setText(QStringLiteral("Cancelling..."));
    ui->pushButton->setEnabled(false);
    QThread::msleep(100);
    QCoreApplication::processEvents();
    // The stage may have ended or moved on inside that event processing; then its own
    // handling has shown the outcome and set the button, and there is nothing to cancel.
    if (installation->moves() != moves)
        return;
    installation->cancel();
}

void MainWindow::downloadProgress(qint64 read, qint64 total)
{
    // An unknown (-1) or zero total leaves the bar where it is. Where the package is written
    // as it arrives, the bar counts what reached the stick instead.
    if (total > 0 && installation->stage() != Installation::Stage::Extracting)
        ui->progressBar->setValue(int(read * 100 / total));
}

void MainWindow::ckupdate()
{
    ui->progressBar->setValue(ui->progressBar->maximum() * installation->progress() / 100);
}
