// The version check, the dispatch of finished replies and the package download,
// against a local HTTPS server that the window trusts through its own test CA.
#include "mainwindowprobe.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

using Route = TestHttpsServer::Route;

namespace {
const QString packagePath = QStringLiteral("/download/duno/DUNO_1.2.zip");
const QString versionPath = QStringLiteral("/download/latest.json");
}

class tst_OnlineRetrieval : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void versionDocument_data();
    void versionDocument();
    void versionErrors_data();
    void versionErrors();
    void packageIsWrittenExactly_data();
    void packageIsWrittenExactly();
    void packageErrors_data();
    void packageErrors();
    void cancelDownload();
    void abortedVersionCheck();
    void progressBar_data();
    void progressBar();
    void downloadWhileVersionCheckOutstanding();
    void secondDownloadTruncates();
    void versionTextStaysOneSegment();
    void plantedLinkIsNotFollowed();
    void failedWriteEndsDownload();

private:
    std::unique_ptr<MainWindow> shownWindow(int timeoutMs = 30000);
    Ui::MainWindow *ui() { return MainWindowProbe::ui(*window); }
    QString tempZip() const { return tempDir->path() + QStringLiteral("/temp.zip"); }
    void clickButton() { ui()->pushButton->click(); }

    std::unique_ptr<QTemporaryDir> tempDir;
    std::unique_ptr<QTemporaryDir> drive;
    std::unique_ptr<TestHttpsServer> server;
    std::unique_ptr<MainWindow> window;
};

void tst_OnlineRetrieval::initTestCase()
{
    tempDir = std::make_unique<QTemporaryDir>();
    QVERIFY(tempDir->isValid());
    // The package goes to the temporary location: keep it inside the test's own folder.
    useTemporaryFolder(tempDir->path());
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::TempLocation), tempDir->path());
}

void tst_OnlineRetrieval::init()
{
    drive = std::make_unique<QTemporaryDir>();
    server = std::make_unique<TestHttpsServer>();
    QVERIFY2(server->start(), qPrintable(server->errorString()));
    QFile::remove(tempZip());
}

void tst_OnlineRetrieval::cleanup()
{
    window.reset();
    server.reset();
    drive.reset();
}

std::unique_ptr<MainWindow> tst_OnlineRetrieval::shownWindow(int timeoutMs)
{
    InstallerSeams seams = serverSeams(*server, drive->path());
    seams.transferTimeoutMs = timeoutMs;
    auto w = std::make_unique<MainWindow>(seams);
    w->show();
    return w;
}

void tst_OnlineRetrieval::versionDocument_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("version");

    QTest::newRow("plain") << versionJson(QStringLiteral("6.2.1")) << "6.2.1";
    QTest::newRow("non-Latin-1 text stays exact") << versionJson(QStringLiteral("6.2-\u03b2\u4e00")) << "6.2-\u03b2\u4e00";
    QTest::newRow("not JSON") << QByteArray("<html>6.2.1</html>") << "";
    QTest::newRow("no duno6") << QByteArray(R"({"duno5": {"version": "5.1"}})") << "";
    QTest::newRow("no version") << QByteArray(R"({"duno6": {"release": "6.1"}})") << "";
    QTest::newRow("number version") << QByteArray(R"({"duno6": {"version": 6.1}})") << "";
    QTest::newRow("duno6 not an object") << QByteArray(R"({"duno6": "6.1"})") << "";
    QTest::newRow("empty body") << QByteArray() << "";
}

void tst_OnlineRetrieval::versionDocument()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, version);
    server->setRoute(versionPath, Route::reply(200, document, "application/json"));

    window = shownWindow();
    QCOMPARE(ui()->progress_label->text(), QStringLiteral("Checking latest version..."));
    QTRY_COMPARE(ui()->progress_label->text(), QStringLiteral("Ready to install."));
    QCOMPARE(ui()->install_label->text(),
             QStringLiteral("Current online version: %1\nInstall location: %2").arg(version, drive->path()));
    QCOMPARE(MainWindowProbe::onlineVersion(*window), version);
    QCOMPARE(MainWindowProbe::currentReply(*window), nullptr);
    QCOMPARE(ui()->pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui()->pushButton->isEnabled());
    QCOMPARE(server->requestedPaths(), QStringList{versionPath});
}

void tst_OnlineRetrieval::versionErrors_data()
{
    QTest::addColumn<int>("kind");
    enum { NotFound, ServerError, Dropped, RedirectToHttp, ForeignCertificate };
    QTest::newRow("404") << int(NotFound);
    QTest::newRow("500") << int(ServerError);
    QTest::newRow("dropped connection") << int(Dropped);
    QTest::newRow("redirect to plain http") << int(RedirectToHttp);
    QTest::newRow("certificate of another CA") << int(ForeignCertificate);
}

void tst_OnlineRetrieval::versionErrors()
{
    QFETCH(int, kind);
    const QByteArray document = versionJson(QStringLiteral("6.2.1"));
    switch (kind) {
    case 0: break; // no route: 404
    case 1: server->setRoute(versionPath, Route::reply(500, "oops")); break;
    case 2: server->setRoute(versionPath, Route::drop(document, 10)); break;
    case 3:
        server->setRoute(versionPath, Route::redirect(QStringLiteral("http://127.0.0.1:%1/download/latest.json")
                                                          .arg(server->port()).toLatin1()));
        break;
    case 4:
        server->setRoute(versionPath, Route::reply(200, document));
        QVERIFY(server->start(true));
        break;
    }

    window = shownWindow();
    QTRY_COMPARE(MainWindowProbe::currentReply(*window), nullptr);
    QCOMPARE(ui()->progress_label->text(), QStringLiteral("Error at downloading\nversion information."));
    QCOMPARE(ui()->install_label->text(), QString());
    QCOMPARE(MainWindowProbe::onlineVersion(*window), QString());
    QCOMPARE(ui()->pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui()->pushButton->isEnabled());
}

void tst_OnlineRetrieval::packageIsWrittenExactly_data()
{
    QTest::addColumn<Route>("route");
    const QByteArray body = randomBytes(700 * 1024 + 13, 7);
    QTest::newRow("with length") << Route::reply(200, body);
    QTest::newRow("chunked") << Route::chunked(body, 9001);
    QTest::newRow("slow") << Route::slow(body, 64 * 1024, 5);
    QTest::newRow("empty") << Route::reply(200, QByteArray());
}

void tst_OnlineRetrieval::packageIsWrittenExactly()
{
    QFETCH(Route, route);
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    server->setRoute(packagePath, route);

    window = shownWindow();
    QTRY_COMPARE(ui()->progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    QCOMPARE(ui()->progress_label->text(), QStringLiteral("Downloading..."));
    QCOMPARE(ui()->pushButton->text(), QStringLiteral("Cancel"));
    QVERIFY(ui()->pushButton->isEnabled());
    QVERIFY(MainWindowProbe::currentReply(*window));
    QCOMPARE(MainWindowProbe::downloadFileName(*window), tempZip());

    QTRY_COMPARE(MainWindowProbe::currentReply(*window), nullptr);
    QCOMPARE(server->requestedPaths(), (QStringList{versionPath, packagePath}));
    // The body is no package, so the installation stops before touching the drive.
    QCOMPARE(ui()->progress_label->text(), QStringLiteral("Installer error"));
    QFile file(tempZip());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), route.body);
}

void tst_OnlineRetrieval::packageErrors_data()
{
    QTest::addColumn<Route>("route");
    const QByteArray body = randomBytes(256 * 1024, 3);
    QTest::newRow("404") << Route::reply(404, "missing");
    QTest::newRow("500") << Route::reply(500, "oops");
    QTest::newRow("dropped mid-body") << Route::drop(body, 100 * 1024);
    QTest::newRow("stalled mid-body") << Route::stall(body, 100 * 1024);
}

void tst_OnlineRetrieval::packageErrors()
{
    QFETCH(Route, route);
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    server->setRoute(packagePath, route);

    window = shownWindow(1000);
    QTRY_COMPARE(ui()->progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    QTRY_COMPARE_WITH_TIMEOUT(ui()->progress_label->text(), QStringLiteral("Error at download"), 10000);
    QCOMPARE(MainWindowProbe::currentReply(*window), nullptr);
    // Back to a state from which the user can try again, with no partial package left.
    QCOMPARE(ui()->pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui()->pushButton->isEnabled());
    QVERIFY(!QFileInfo::exists(tempZip()));
}

void tst_OnlineRetrieval::cancelDownload()
{
    const QByteArray body = randomBytes(4 * 1024 * 1024, 5);
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    server->setRoute(packagePath, Route::slow(body, 16 * 1024, 20));

    window = shownWindow();
    QTRY_COMPARE(ui()->progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    QTRY_VERIFY(QFileInfo(tempZip()).size() > 0);
    clickButton(); // "Cancel"
    QCOMPARE(MainWindowProbe::currentReply(*window), nullptr);
    QCOMPARE(ui()->progress_label->text(), QStringLiteral("Download aborted"));
    QCOMPARE(ui()->pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui()->pushButton->isEnabled());
    QVERIFY(QFileInfo(tempZip()).size() < body.size());

    // A Cancel click with nothing running changes nothing.
    ui()->pushButton->setText(QStringLiteral("Cancel"));
    clickButton();
    QCOMPARE(ui()->pushButton->text(), QStringLiteral("Cancel"));
    QVERIFY(ui()->pushButton->isEnabled());
    QCOMPARE(ui()->progress_label->text(), QStringLiteral("Download aborted"));
}

void tst_OnlineRetrieval::abortedVersionCheck()
{
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))).heldBack());
    window = shownWindow();
    QTRY_COMPARE(server->requestedPaths(), QStringList{versionPath});
    QVERIFY(MainWindowProbe::currentReply(*window));
    // The cancel path aborts whatever reply is outstanding.
    ui()->pushButton->setText(QStringLiteral("Cancel"));
    clickButton();
    QCOMPARE(MainWindowProbe::currentReply(*window), nullptr);
    QCOMPARE(ui()->progress_label->text(), QStringLiteral("Download aborted"));
    QCOMPARE(ui()->pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui()->pushButton->isEnabled());
}

void tst_OnlineRetrieval::progressBar_data()
{
    QTest::addColumn<qint64>("read");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("expected");
    QTest::newRow("512 of 2048") << qint64(512) << qint64(2048) << 25;
    QTest::newRow("truncated toward zero") << qint64(2047) << qint64(2048) << 99;
    QTest::newRow("all") << qint64(2048) << qint64(2048) << 100;
    QTest::newRow("large") << qint64(3) << qint64(4) * 1024 * 1024 * 1024 * 1024 << 0;
    QTest::newRow("unknown total") << qint64(512) << qint64(-1) << 42;
    QTest::newRow("zero total") << qint64(0) << qint64(0) << 42;
    QTest::newRow("over 100") << qint64(4096) << qint64(2048) << 42;
}

void tst_OnlineRetrieval::progressBar()
{
    QFETCH(qint64, read);
    QFETCH(qint64, total);
    QFETCH(int, expected);
    MainWindow w(isolatedSeams());
    MainWindowProbe::ui(w)->progressBar->setValue(42);
    QVERIFY(QMetaObject::invokeMethod(&w, "downloadProgress", Q_ARG(qint64, read), Q_ARG(qint64, total)));
    QCOMPARE(MainWindowProbe::ui(w)->progressBar->value(), expected);
}

void tst_OnlineRetrieval::downloadWhileVersionCheckOutstanding()
{
    const QByteArray body = randomBytes(2 * 1024 * 1024, 11);
    const QString emptyVersionPackage = QStringLiteral("/download/duno/DUNO_.zip");
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))).heldBack());
    server->setRoute(emptyVersionPackage, Route::slow(body, 32 * 1024, 10));

    window = shownWindow();
    QTRY_COMPARE(server->requestedPaths(), QStringList{versionPath});
    clickButton();
    QTRY_COMPARE(server->requestedPaths(), (QStringList{versionPath, emptyVersionPackage}));
    QNetworkReply *download = MainWindowProbe::currentReply(*window);
    QVERIFY(download);

    // The late version reply rewrites the labels and leaves the download running.
    server->releaseHeld();
    QTRY_COMPARE(ui()->progress_label->text(), QStringLiteral("Ready to install."));
    QCOMPARE(MainWindowProbe::onlineVersion(*window), QStringLiteral("1.2"));
    QCOMPARE(MainWindowProbe::currentReply(*window), download);
    QCOMPARE(ui()->pushButton->text(), QStringLiteral("Cancel"));

    const int before = ui()->progressBar->value();
    QTRY_VERIFY(ui()->progressBar->value() > before);
    QTRY_COMPARE_WITH_TIMEOUT(MainWindowProbe::currentReply(*window), nullptr, 20000);
    QFile file(tempZip());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), body);
}

void tst_OnlineRetrieval::secondDownloadTruncates()
{
    const QByteArray big = randomBytes(4 * 1024 * 1024, 13);
    const QByteArray small = randomBytes(1000, 17);
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    server->setRoute(packagePath, Route::slow(big, 64 * 1024, 20));

    window = shownWindow();
    QTRY_COMPARE(ui()->progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    QTRY_VERIFY(QFileInfo(tempZip()).size() > qint64(small.size()));
    clickButton();
    QCOMPARE(ui()->progress_label->text(), QStringLiteral("Download aborted"));

    server->setRoute(packagePath, Route::reply(200, small));
    clickButton();
    QTRY_COMPARE(MainWindowProbe::currentReply(*window), nullptr);
    QFile file(tempZip());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), small);
}

void tst_OnlineRetrieval::versionTextStaysOneSegment()
{
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("../../x?y#z \u00e9"))));
    window = shownWindow();
    QTRY_COMPARE(ui()->progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    QTRY_COMPARE(server->requestedPaths().size(), 2);
    QCOMPARE(server->requestedPaths().at(1),
             QStringLiteral("/download/duno/DUNO_..%2F..%2Fx%3Fy%23z%20%C3%A9.zip"));
}

void tst_OnlineRetrieval::plantedLinkIsNotFollowed()
{
    const QString victim = drive->path() + QStringLiteral("/victim.txt");
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    QVERIFY(QFile::link(victim, tempZip()));

    const QByteArray body = randomBytes(10000, 19);
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    server->setRoute(packagePath, Route::reply(200, body));
    window = shownWindow();
    QTRY_COMPARE(ui()->progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    QTRY_COMPARE(MainWindowProbe::currentReply(*window), nullptr);

    QVERIFY(!QFileInfo(tempZip()).isSymLink());
    QFile file(tempZip());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), body);
    QFile untouched(victim);
    QVERIFY(untouched.open(QIODevice::ReadOnly));
    QCOMPARE(untouched.readAll(), QByteArray("precious"));
}

void tst_OnlineRetrieval::failedWriteEndsDownload()
{
#ifndef Q_OS_UNIX
    QSKIP("needs a file size limit to make writes fail as on a full disk; Windows has none");
#else
    // A file size limit makes writes past it fail the way a full disk does.
    rlimit old{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 64 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    struct Restore
    {
        rlimit limit;
        void (*handler)(int);
        ~Restore()
        {
            setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, handler);
        }
    } restore{old, previousHandler};

    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    server->setRoute(packagePath, Route::slow(randomBytes(4 * 1024 * 1024, 23), 32 * 1024, 5));
    window = shownWindow();
    QTRY_COMPARE(ui()->progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    QTRY_COMPARE(ui()->progress_label->text(), QStringLiteral("Error at download"));
    QCOMPARE(MainWindowProbe::currentReply(*window), nullptr);
    QCOMPARE(ui()->pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui()->pushButton->isEnabled());
    QVERIFY(!QFileInfo::exists(tempZip()));
#endif
}

QTEST_MAIN(tst_OnlineRetrieval)
#include "tst_onlineretrieval.moc"
