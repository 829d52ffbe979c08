#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "ckzip.h"
#include "cktask.h"

#include <QApplication>
#include <QDebug>
#include <QNetworkAccessManager>
#include <QSslConfiguration>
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
{
    ui->setupUi(this);

    networkManager = new QNetworkAccessManager(this);
    startProxyLookup();
    connect(networkManager, &QNetworkAccessManager::finished, this, &MainWindow::replyFinished);
    // Extra CAs replace the on-demand loading of the system's, so those are read here, once:
    // reading them takes a tenth of a second or more, too long to repeat per request.
    if (!this->seams.caCertificates.isEmpty()) {
        tlsConfiguration = QSslConfiguration::defaultConfiguration();
        tlsConfiguration.setCaCertificates(QSslConfiguration::systemCaCertificates() + this->seams.caCertificates);
    }

    connect(this, &MainWindow::quit, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    // The window is 384 x 166 whatever the style: the Windows style asks 367 pixels for the
    // bar alone, which would widen the window to 513; the layout gives the bar what is left.
    ui->progressBar->setMinimumWidth(1);
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(0);

    currentReply = nullptr;
    zipArchive = nullptr;
    extractTask = nullptr;
    removalRunning = false;

    pollTimer = new QTimer(this);
    connect(pollTimer, &QTimer::timeout, this, &MainWindow::ckupdate);
    retryTimer = new QTimer(this);
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, &MainWindow::requestPackage);
    packageCheckTimer = new QTimer(this);
    connect(packageCheckTimer, &QTimer::timeout, this, &MainWindow::checkPackageSlice);
    closeWatch = new QTimer(this);
    connect(closeWatch, &QTimer::timeout, this, &MainWindow::closeWhenStageEnded);

    // A log line whenever a click, a reply or the extraction's end has changed what the
    // window shows, connected after the handlers so it sees their result: the
    // demonstration and the end-to-end test follow the stages by it.
    const auto lastStage = std::make_shared<QString>();
    const auto logStage = [this, lastStage] {
        const QString stage = ui->progress_label->text() + QStringLiteral(" / ") + ui->pushButton->text();
        if (stage == *lastStage)
            return;
        *lastStage = stage;
        qDebug().noquote() << "stage:" << stage;
    };
    connect(ui->pushButton, &QPushButton::clicked, this, logStage);
    connect(networkManager, &QNetworkAccessManager::finished, this, logStage);
    connect(pollTimer, &QTimer::timeout, this, logStage);
    connect(retryTimer, &QTimer::timeout, this, logStage);
    connect(packageCheckTimer, &QTimer::timeout, this, logStage);
}

MainWindow::~MainWindow()
{
    // A running extraction is cancelled and its worker joined before the process ends,
    // so no thread outlives the window.
    releaseKitObjects();
    delete ui;
}
