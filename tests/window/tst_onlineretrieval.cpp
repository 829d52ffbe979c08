// The version check, the dispatch of finished replies and the package download,
// against a local HTTPS server that the window trusts through its own test CA.
#include "windowtest.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

using Route = TestHttpsServer::Route;

namespace {
// Resumable, in pieces of 16 KiB every 20 ms: slow enough to cancel midway.
TestHttpsServer::Route slowResumable(const QByteArray &body, const QByteArray &etag, const QList<qsizetype> &cuts = {})
{
    // The factory sets the body, the tag and the cuts; the three assignments after it change the
    // pacing and leave those alone. A body of 4 MiB makes 256 pieces, so it takes about 5 s to
    // send, and one of 2 MiB about 2.6 s.
    TestHttpsServer::Route route = TestHttpsServer::Route::resumable(body, etag, cuts);
    route.kind = TestHttpsServer::Route::Kind::Slow;
    route.pieceSize = 16 * 1024;
    route.intervalMs = 20;
    return route;
}

// The address the window builds when the version document says 1.2. While no version is known the
// version part stays empty and the request goes to DUNO_.zip, which is why some tests route that
// name instead.
const QString packagePath = QStringLiteral("/download/duno/DUNO_1.2.zip");
const QString versionPath = QStringLiteral("/download/latest.json");
}

// Each row gets its own server, drive folder, settings folder and window, while the temporary
// folder and the signing key serve the whole run. A test sets the routes first, then creates the
// window, whose showing starts the version check, and then works the button and compares labels,
// stage, requested paths and the file on disk. Replies arrive through the event loop, so results
// are awaited with the QTRY macros, while plain comparisons right after a click or a show check
// what was set synchronously.
class tst_OnlineRetrieval : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Qt Test pairs slots by name: the one ending in _data fills the table, and its partner runs
    // once for each row, with init and cleanup around every run.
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
    void lateVersionReplyLeavesDownload_data();
    void lateVersionReplyLeavesDownload();
    void secondDownloadTruncates();
    void versionTextStaysOneSegment();
    void plantedLinkIsNotFollowed();
    void failedWriteEndsDownload();
    void resumeHelpers_data();
    void resumeHelpers();
    void resumeValidators_data();
    void resumeValidators();
    void attemptsArePaced();
    void cancelIsNotRetried_data();
    void cancelIsNotRetried();
    void secondInstallContinues_data();
    void secondInstallContinues();
    void proxyLookupDoesNotFreeze_data();
    void proxyLookupDoesNotFreeze();
    void cancelWhileWaitingForProxy();
    void repliesGoToTheirSender_data();
    void repliesGoToTheirSender();

private:
    // Empty retryDelaysMs: the test seams' short pauses.
    std::unique_ptr<MainWindow> shownWindow(int timeoutMs = 30000, const QList<int> &retryDelaysMs = {},
                                            bool signedDocuments = false);
    // Built anew from the current window at each call, so it needs a window to exist: tests call
    // it after assigning the member, not before.
    WindowView ui() const { return windowView(*window); }
    // Where the window puts the package once initTestCase has redirected the temporary location;
    // packageIsWrittenExactly compares this path with the one the download reports.
    QString tempZip() const { return tempDir->path() + QStringLiteral("/temp.zip"); }
    // One button serves as Install and as Cancel, so what a click does depends on the state the
    // window is in at that moment.
    void clickButton() { ui().pushButton->click(); }

    // Created once in initTestCase and kept for the run, unlike the folders below, which init
    // replaces for each row.
    std::unique_ptr<QTemporaryDir> tempDir;
    std::unique_ptr<QTemporaryDir> drive;
    std::unique_ptr<QTemporaryDir> settingsDir;
    // Signs the version documents of the signed rows; the window accepts them because shownWindow
    // hands it the public half.
    TestSigningKey releaseKey;
    // Declared before the window, so that even plain member destruction would take the window down
    // first.
    std::unique_ptr<TestHttpsServer> server;
    std::unique_ptr<MainWindow> window;
};

void tst_OnlineRetrieval::initTestCase()
{
    tempDir = std::make_unique<QTemporaryDir>();
    QVERIFY(tempDir->isValid());
    // The package goes to the temporary location: keep it inside the test's own folder.
    useTemporaryFolder(tempDir->path());
    // Stops the run here if the redirection did not take effect, before a test writes or deletes a
    // package anywhere else.
    QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::TempLocation), tempDir->path());
    QString error;
    QVERIFY2(releaseKey.generate(&error), qPrintable(error));
}

void tst_OnlineRetrieval::init()
{
    drive = std::make_unique<QTemporaryDir>();
    settingsDir = std::make_unique<QTemporaryDir>();
    server = std::make_unique<TestHttpsServer>();
    // The server has to be up before a window is made, because the window's seams are derived from
    // it.
    QVERIFY2(server->start(), qPrintable(server->errorString()));
    // The temporary folder outlives a row, so a package left by the one before could satisfy a
    // wait for the first bytes at once, or be taken up as the start of a new download.
    QFile::remove(tempZip());
}

void tst_OnlineRetrieval::cleanup()
{
    // The window goes first because it may still have requests or timers running that use the
    // server and the folders. Qt Test calls cleanup after a failed row too, so an early return
    // from a test leaves no window behind.
    window.reset();
    server.reset();
    drive.reset();
    settingsDir.reset();
}

std::unique_ptr<MainWindow> tst_OnlineRetrieval::shownWindow(int timeoutMs, const QList<int> &retryDelaysMs,
                                                             bool signedDocuments)
{
    // Starts from the seams for this server and drive and overrides just what the caller asked
    // for. Without signedDocuments the package keys stay as serverSeams set them.
    InstallerSeams seams = serverSeams(*server, drive->path());
    if (signedDocuments)
        seams.packagePublicKeys = {releaseKey.publicKey()};
    // Kept in the folder that init replaces, so settings written in one row are not read in the
    // next.
    seams.settingsFile = settingsDir->filePath(QStringLiteral("installer.ini"));
    seams.transferTimeoutMs = timeoutMs;
    // An empty list means "keep the seams' pauses", so this function cannot be used to ask for no
    // retries at all.
    if (!retryDelaysMs.isEmpty())
        seams.downloadRetryDelaysMs = retryDelaysMs;
    // Showing the window is what starts the version check, so the routes and the seams must be
    // complete by this point.
    auto w = std::make_unique<MainWindow>(seams);
    w->show();
    return w;
}

void tst_OnlineRetrieval::versionDocument_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("version");

    QTest::newRow("plain") << versionJson(QStringLiteral("6.2.1")) << "6.2.1";
    // Both characters lie outside Latin-1, so a conversion through that encoding anywhere between
    // the document and the label would change the text.
    QTest::newRow("non-Latin-1 text stays exact") << versionJson(QStringLiteral("6.2-\u03b2\u4e00")) << "6.2-\u03b2\u4e00";
    // From here on the document arrives but holds no usable version. That is not a download error:
    // the expected outcome is still "Ready to install.", with an empty version.
    QTest::newRow("not JSON") << QByteArray("<html>6.2.1</html>") << "";
    QTest::newRow("no duno6") << QByteArray(R"({"duno5": {"version": "5.1"}})") << "";
    QTest::newRow("no version") << QByteArray(R"({"duno6": {"release": "6.1"}})") << "";
    // A JSON number is not turned into text: 6.1 without quotes counts as no version.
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
    // No event has been processed since the window was shown, so this text comes from the start of
    // the check and cannot be overtaken by the reply.
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Checking latest version..."));
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
    // With an empty version the first line ends right after its colon and the location still
    // follows.
    QCOMPARE(ui().install_label->text(),
             QStringLiteral("Current online version: %1\nInstall location: %2").arg(version, drive->path()));
    QCOMPARE(shownVersion(*window), version);
    QCOMPARE(window->stage(), MainWindow::Stage::Idle);
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui().pushButton->isEnabled());
    // The comparison is with the whole list: the check is made once, and no package is fetched
    // before a click.
    QCOMPARE(server->requestedPaths(), QStringList{versionPath});
}

void tst_OnlineRetrieval::versionErrors_data()
{
    QTest::addColumn<int>("kind");
    // This enum is local, so versionErrors cannot see it and switches on the bare numbers 0 to 4.
    // Reordering the names here means renumbering the cases there.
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
    // The connection ends after 10 bytes of the document, so the check sees a transfer that began
    // well and did not finish.
    case 2: server->setRoute(versionPath, Route::drop(document, 10)); break;
    case 3:
        // The target is the same server and port under the plain http scheme. The check has to end
        // with its error instead of a version.
        server->setRoute(versionPath, Route::redirect(QStringLiteral("http://127.0.0.1:%1/download/latest.json")
                                                          .arg(server->port()).toLatin1()));
        break;
    case 4:
        server->setRoute(versionPath, Route::reply(200, document));
        // Starts the server again with the other certificate. It comes before the window is made,
        // so the seams describe the server as it now runs.
        QVERIFY(server->start(true));
        break;
    }

    window = shownWindow();
    // The wait is for the end of the check, and the labels are then compared without waiting: they
    // must be in place by the time the check no longer counts as outstanding.
    QTRY_VERIFY(!versionCheckOutstanding(*window));
    QCOMPARE(window->stage(), MainWindow::Stage::Idle);
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Error at downloading\nversion information."));
    QCOMPARE(ui().install_label->text(), QString());
    QCOMPARE(shownVersion(*window), QString());
    // A failed check does not lock the user out: Install stays available and would ask for the
    // package without a version in its name.
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui().pushButton->isEnabled());
}

void tst_OnlineRetrieval::packageIsWrittenExactly_data()
{
    QTest::addColumn<Route>("route");
    // 716813 bytes are no multiple of the piece sizes, so the last piece is a short one: at 64 KiB
    // there are ten full pieces and then 61453 bytes. A download that loses or repeats the tail
    // shows up.
    const QByteArray body = randomBytes(700 * 1024 + 13, 7);
    QTest::newRow("with length") << Route::reply(200, body);
    QTest::newRow("chunked") << Route::chunked(body, 9001);
    QTest::newRow("slow") << Route::slow(body, 64 * 1024, 5);
    // A body of no bytes still has to produce a file, since the test opens it for reading and
    // compares it with the empty body.
    QTest::newRow("empty") << Route::reply(200, QByteArray());
}

void tst_OnlineRetrieval::packageIsWrittenExactly()
{
    QFETCH(Route, route);
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    server->setRoute(packagePath, route);

    window = shownWindow();
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    // Nothing has run the event loop since the click, so text, button and stage must all change
    // within the click itself. Other tests build on this when they wait for the idle stage
    // straight after a click.
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Downloading..."));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Cancel"));
    QVERIFY(ui().pushButton->isEnabled());
    QCOMPARE(window->stage(), MainWindow::Stage::Downloading);
    // The download is a child of the window while it runs, which is how the tests reach it.
    QCOMPARE(window->findChild<PackageDownload *>()->fileName(), tempZip());

    // The stage returns to idle after the installation step that follows the download, so the
    // label can be compared without another wait.
    QTRY_COMPARE(window->stage(), MainWindow::Stage::Idle);
    QCOMPARE(server->requestedPaths(), (QStringList{versionPath, packagePath}));
    // The body is no package, so the installation stops before touching the drive.
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer error"));
    QFile file(tempZip());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The package stays on disk after the installation has rejected it, so its bytes can be
    // compared with what the server sent.
    QCOMPARE(file.readAll(), route.body);
}

void tst_OnlineRetrieval::packageErrors_data()
{
    QTest::addColumn<Route>("route");
    const QByteArray body = randomBytes(256 * 1024, 3);
    QTest::newRow("404") << Route::reply(404, "missing");
    QTest::newRow("500") << Route::reply(500, "oops");
    // In this row and the next 100 KiB of 256 KiB arrive, so there is a partial file to deal with
    // when the download fails.
    QTest::newRow("dropped mid-body") << Route::drop(body, 100 * 1024);
    QTest::newRow("stalled mid-body") << Route::stall(body, 100 * 1024);
}

void tst_OnlineRetrieval::packageErrors()
{
    QFETCH(Route, route);
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    server->setRoute(packagePath, route);

    // The transfer timeout is cut to 1 s for the stalled row: at the default of 30 s the stall
    // would outlast the 10 s wait below.
    window = shownWindow(1000);
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    QTRY_COMPARE_WITH_TIMEOUT(ui().progress_label->text(), QStringLiteral("Error at download"), 10000);
    QCOMPARE(window->stage(), MainWindow::Stage::Idle);
    // Back to a state from which the user can try again, with no partial package left.
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui().pushButton->isEnabled());
    // These routes give no validator with which a later download could continue, so the part
    // already written is removed. secondInstallContinues shows the opposite case, where the
    // partial file is kept.
    QVERIFY(!QFileInfo::exists(tempZip()));
}

void tst_OnlineRetrieval::cancelDownload()
{
    const QByteArray body = randomBytes(4 * 1024 * 1024, 5);
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    // At 16 KiB every 20 ms the body needs about 5 s, which leaves time to click Cancel in the
    // middle.
    server->setRoute(packagePath, Route::slow(body, 16 * 1024, 20));

    window = shownWindow();
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    // Waits for bytes on disk, so that the cancel hits a transfer that is writing and not one that
    // is still connecting.
    QTRY_VERIFY(QFileInfo(tempZip()).size() > 0);
    clickButton(); // "Cancel"
    QTRY_COMPARE(window->stage(), MainWindow::Stage::Idle);
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Download aborted"));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui().pushButton->isEnabled());
    // QFileInfo gives size 0 for a file that does not exist, so this holds whether the partial
    // file was kept or removed; it rules out a completed download.
    QVERIFY(QFileInfo(tempZip()).size() < body.size());

    // A Cancel click with nothing running changes nothing.
    ui().pushButton->setText(QStringLiteral("Cancel"));
    // The text was put there by hand while the stage is idle. Had the click been taken as Install,
    // the label would now say that a download is running.
    clickButton();
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Cancel"));
    QVERIFY(ui().pushButton->isEnabled());
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Download aborted"));
}

void tst_OnlineRetrieval::abortedVersionCheck()
{
    // The server takes the request but holds its answer, so the check stays outstanding for as
    // long as the test needs.
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))).heldBack());
    window = shownWindow();
    QTRY_COMPARE(server->requestedPaths(), QStringList{versionPath});
    QVERIFY(versionCheckOutstanding(*window));
    // Cancel belongs to the stages; with none running it leaves the check alone.
    ui().pushButton->setText(QStringLiteral("Cancel"));
    clickButton();
    QVERIFY(versionCheckOutstanding(*window));
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Checking latest version..."));

    // Cancelled on the object itself, as the button has just been shown not to reach it.
    window->findChild<VersionCheck *>()->cancel();
    // The check's end is posted, never from inside its cancel.
    QTRY_VERIFY(!versionCheckOutstanding(*window));
    QCOMPARE(window->stage(), MainWindow::Stage::Idle);
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Download aborted"));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui().pushButton->isEnabled());
}

void tst_OnlineRetrieval::progressBar_data()
{
    QTest::addColumn<qint64>("read");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("expected");
    // The bar shows read * 100 / total in whole numbers: 51200 / 2048 is 25, and in the next row
    // 204700 / 2048 is 99.95 and becomes 99, so 100 appears only when everything has arrived.
    QTest::newRow("512 of 2048") << qint64(512) << qint64(2048) << 25;
    QTest::newRow("truncated toward zero") << qint64(2047) << qint64(2048) << 99;
    QTest::newRow("all") << qint64(2048) << qint64(2048) << 100;
    // The total is 4 TiB. The first factor is already a qint64, so the product is computed in 64
    // bits, and the row checks that the window does not narrow it.
    QTest::newRow("large") << qint64(3) << qint64(4) * 1024 * 1024 * 1024 * 1024 << 0;
    // In the last three rows no percentage between 0 and 100 can be given: the total is unknown,
    // is zero, or would yield 200. The expected 42 is the value the test set beforehand, so the
    // bar must stay untouched.
    QTest::newRow("unknown total") << qint64(512) << qint64(-1) << 42;
    QTest::newRow("zero total") << qint64(0) << qint64(0) << 42;
    QTest::newRow("over 100") << qint64(4096) << qint64(2048) << 42;
}

void tst_OnlineRetrieval::progressBar()
{
    QFETCH(qint64, read);
    QFETCH(qint64, total);
    QFETCH(int, expected);
    // A window of its own that is not shown, as this test needs neither a version check nor a
    // server.
    MainWindow w(isolatedSeams());
    windowView(w).progressBar->setValue(42);
    // Called by name through the meta-object, which returns false if the name or the argument
    // types no longer match. Caller and window share a thread, so the call is complete when the
    // bar is read.
    QVERIFY(QMetaObject::invokeMethod(&w, "downloadProgress", Q_ARG(qint64, read), Q_ARG(qint64, total)));
    QCOMPARE(windowView(w).progressBar->value(), expected);
}

void tst_OnlineRetrieval::lateVersionReplyLeavesDownload_data()
{
    QTest::addColumn<bool>("signedDocuments");
    QTest::addColumn<bool>("lateRefused"); // the late document does not verify
    QTest::newRow("unsigned: sent before any version was known") << false << false;
    QTest::newRow("signed: a newer release arrives") << true << false;
    QTest::newRow("signed: the late document is refused") << true << true;
}

// A version check that answers while a download runs changes what the next Install
// fetches, never the running download: its resume asks for the package it started with,
// and the window goes on saying it downloads.
void tst_OnlineRetrieval::lateVersionReplyLeavesDownload()
{
    QFETCH(bool, signedDocuments);
    QFETCH(bool, lateRefused);
    // The two bodies differ in size and content, so the file at the end tells which package was
    // fetched.
    const QByteArray body = randomBytes(2 * 1024 * 1024, 11);
    const QByteArray newer = randomBytes(1024 * 1024, 12);
    const QString pinned = signedDocuments ? packagePath : QStringLiteral("/download/duno/DUNO_.zip");
    QString error;
    // The first transfer breaks off after 512 KiB, about 0.6 s in. That forces a second request,
    // and its path reveals whether the resume stays with the package it began with.
    server->setRoute(pinned, slowResumable(body, "\"p\"", {512 * 1024}));
    server->setRoute(QStringLiteral("/download/duno/DUNO_1.3.zip"), Route::reply(200, newer));
    // In the signed rows this name is a decoy holding the newer package. In the unsigned row it is
    // the pinned path itself, so the same route is set once more.
    server->setRoute(QStringLiteral("/download/duno/DUNO_.zip"), signedDocuments ? Route::reply(200, newer)
                                                                               : slowResumable(body, "\"p\"", {512 * 1024}));

    if (signedDocuments) {
        // The first check offers 1.2; a second one, outstanding when Install is clicked, 1.3.
        server->setRoute(versionPath, Route::reply(200, signedVersionJson(releaseKey, QStringLiteral("1.2"), body, 1, &error)));
        window = shownWindow(30000, {}, true);
        QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
        // The serial rises from 1 to 2, which makes this the later of the two documents.
        QByteArray late = signedVersionJson(releaseKey, QStringLiteral("1.3"), newer, 2, &error);
        // The serial is changed after signing, so the text no longer matches its signature and the
        // document must be refused.
        if (lateRefused)
            late.replace("\"serial\": \"2\"", "\"serial\": \"3\"");
        server->setRoute(versionPath, Route::reply(200, late).heldBack());
        // Hiding and showing the window makes it check again; the count of two confirms that the
        // second request is held at the server before Install is clicked.
        window->hide();
        window->show();
        QTRY_COMPARE(server->requestedPaths().count(versionPath), 2);
    } else {
        server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.3"))).heldBack());
        window = shownWindow();
        QTRY_COMPARE(server->requestedPaths(), QStringList{versionPath});
    }
    QVERIFY2(error.isEmpty(), qPrintable(error));
    clickButton();
    QCOMPARE(window->stage(), MainWindow::Stage::Downloading);
    // The package request must have gone out before the held document is released, otherwise the
    // reply would not be late.
    QTRY_COMPARE(server->requestedPaths().count(pinned), 1);

    server->releaseHeld();
    QTRY_VERIFY(!versionCheckOutstanding(*window));
    QCOMPARE(window->stage(), MainWindow::Stage::Downloading);
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Downloading..."));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Cancel"));
    if (!lateRefused)
        QCOMPARE(shownVersion(*window), QStringLiteral("1.3"));

    // The drop at 512 KiB is resumed from the package the download started with.
    QTRY_COMPARE_WITH_TIMEOUT(window->stage(), MainWindow::Stage::Idle, 20000);
    const QStringList paths = server->requestedPaths();
    // One request from the click and one after the drop. The next line adds up the two known paths
    // and compares the sum with the total, so a request for 1.3 or for the decoy would be noticed.
    QCOMPARE(paths.count(pinned), 2);
    QCOMPARE(paths.count(versionPath) + paths.count(pinned), paths.size());
    QFile file(tempZip());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == body);
    // The body is no package: the installation stops before the drive, with the error.
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer error"));
}

void tst_OnlineRetrieval::secondDownloadTruncates()
{
    const QByteArray big = randomBytes(4 * 1024 * 1024, 13);
    const QByteArray small = randomBytes(1000, 17);
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    server->setRoute(packagePath, Route::slow(big, 64 * 1024, 20));

    window = shownWindow();
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    // The first file must grow longer than the second package's 1000 bytes, or a leftover tail
    // could not show.
    QTRY_VERIFY(QFileInfo(tempZip()).size() > qint64(small.size()));
    clickButton();
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Download aborted"));

    server->setRoute(packagePath, Route::reply(200, small));
    clickButton();
    QTRY_COMPARE(window->stage(), MainWindow::Stage::Idle);
    QFile file(tempZip());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Equality with the short body proves that no bytes of the first download remain behind it.
    QCOMPARE(file.readAll(), small);
}

void tst_OnlineRetrieval::versionTextStaysOneSegment()
{
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("../../x?y#z \u00e9"))));
    window = shownWindow();
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    QTRY_COMPARE(server->requestedPaths().size(), 2);
    // The version is percent-encoded as a single path segment: the slashes become %2F, the
    // question mark %3F, the hash %23, the space %20 and the accented letter its two UTF-8 bytes.
    // The dots stay, but without real slashes they do not climb out of the folder.
    QCOMPARE(server->requestedPaths().at(1),
             QStringLiteral("/download/duno/DUNO_..%2F..%2Fx%3Fy%23z%20%C3%A9.zip"));
}

void tst_OnlineRetrieval::plantedLinkIsNotFollowed()
{
    const QString victim = drive->path() + QStringLiteral("/victim.txt");
    {
        // The inner block closes the file, so its content is on disk before the link is made and
        // the download starts.
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    // The link sits exactly where the package will be written. This works because init has removed
    // the package file, as a link is not created over an existing name.
    QVERIFY(QFile::link(victim, tempZip()));

    const QByteArray body = randomBytes(10000, 19);
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    server->setRoute(packagePath, Route::reply(200, body));
    window = shownWindow();
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    QTRY_COMPARE(window->stage(), MainWindow::Stage::Idle);

    // The download must have replaced the link itself with an ordinary file. Writing through it
    // would have put the package into the linked file, which the last comparison would catch.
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
    // By default this signal ends the process when the limit is exceeded. Ignored, it lets the
    // write return an error, which is what the download has to handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered. The hard one stays, so the old value can be put back without
    // privileges.
    small.rlim_cur = 64 * 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit applies to the whole process, and the test macros return from the function on
    // failure. Restoring in a destructor covers those exits too, so later tests can write their
    // larger files.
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
    // At 32 KiB a piece the first two fill the 64 KiB allowed and the third exceeds it, long
    // before the 4 MiB are through.
    server->setRoute(packagePath, Route::slow(randomBytes(4 * 1024 * 1024, 23), 32 * 1024, 5));
    window = shownWindow();
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Error at download"));
    QCOMPARE(window->stage(), MainWindow::Stage::Idle);
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui().pushButton->isEnabled());
    QVERIFY(!QFileInfo::exists(tempZip()));
#endif
}

void tst_OnlineRetrieval::resumeHelpers_data()
{
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last");
    QTest::addColumn<qint64>("total");
    // The last position is inclusive, so the highest one allowed is the total minus one: 999 of
    // 1000. A range ending at 1000, as in a later row, is refused.
    QTest::newRow("rest") << QByteArray("bytes 400-999/1000") << true << qint64(400) << qint64(999) << qint64(1000);
    QTest::newRow("last byte") << QByteArray("bytes 999-999/1000") << true << qint64(999) << qint64(999) << qint64(1000);
    // The range starts at 2^32 and the total is 2^33, so a parser using 32-bit numbers would fail
    // here.
    QTest::newRow("large") << QByteArray("bytes 4294967296-8589934591/8589934592") << true << qint64(4294967296)
                           << qint64(8589934591) << qint64(8589934592);
    // The three numbers of an invalid row are placeholders; resumeHelpers reads them only when the
    // row is valid.
    QTest::newRow("unknown total") << QByteArray("bytes 400-999/*") << false << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("unsatisfied") << QByteArray("bytes */1000") << false << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("past the total") << QByteArray("bytes 400-1000/1000") << false << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("backwards") << QByteArray("bytes 500-400/1000") << false << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("signed") << QByteArray("bytes -4-999/1000") << false << qint64(0) << qint64(0) << qint64(0);
    // A general number conversion may accept a leading sign, so the parser has to insist on
    // digits.
    QTest::newRow("plus sign") << QByteArray("bytes +4-999/1000") << false << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("other unit") << QByteArray("items 400-999/1000") << false << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("empty") << QByteArray() << false << qint64(0) << qint64(0) << qint64(0);
}

void tst_OnlineRetrieval::resumeHelpers()
{
    QFETCH(QByteArray, contentRange);
    QFETCH(bool, valid);
    qint64 first = 0, last = 0, total = 0;
    QCOMPARE(parseContentRange(contentRange, &first, &last, &total), valid);
    if (valid) {
        // These fetches declare the expected values under the names of the outer variables and
        // hide them. That is why the header is parsed a second time, into a, b and n.
        QFETCH(qint64, first);
        QFETCH(qint64, last);
        QFETCH(qint64, total);
        qint64 a = 0, b = 0, n = 0;
        parseContentRange(contentRange, &a, &b, &n);
        QCOMPARE(a, first);
        QCOMPARE(b, last);
        QCOMPARE(n, total);
    }
}

void tst_OnlineRetrieval::resumeValidators_data()
{
    QTest::addColumn<QByteArray>("etag");
    QTest::addColumn<QByteArray>("lastModified");
    QTest::addColumn<QByteArray>("validator");
    const QByteArray date = "Tue, 15 Dec 2026 10:00:00 GMT";
    // A strong tag wins over the date. A weak one does not promise identical bytes, so it cannot
    // vouch for joining two halves, and the date is used if there is one.
    QTest::newRow("strong ETag") << QByteArray("\"abc\"") << date << QByteArray("\"abc\"");
    QTest::newRow("weak ETag: the date") << QByteArray("W/\"abc\"") << date << date;
    // An empty result means that nothing can vouch for a partial file.
    QTest::newRow("weak ETag, no date") << QByteArray("W/\"abc\"") << QByteArray() << QByteArray();
    QTest::newRow("date only") << QByteArray() << date << date;
    QTest::newRow("neither") << QByteArray() << QByteArray() << QByteArray();
}

void tst_OnlineRetrieval::resumeValidators()
{
    QFETCH(QByteArray, etag);
    QFETCH(QByteArray, lastModified);
    QFETCH(QByteArray, validator);
    QCOMPARE(resumeValidator(etag, lastModified), validator);
}

// Three attempts after a drop, 1, 2 and 4 time units apart; then the error as before.
void tst_OnlineRetrieval::attemptsArePaced()
{
    const QByteArray body = randomBytes(300 * 1024, 37);
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    server->setRoute(packagePath, Route::drop(body, 100 * 1024));
    QList<qint64> times;
    QElapsedTimer clock;
    clock.start();
    // Notes when each package request arrives; the version check's request is filtered out by its
    // path.
    connect(server.get(), &TestHttpsServer::requestReceived, this, [&](const QString &path) {
        if (path == packagePath)
            times.append(clock.elapsed());
    });
    // With the 5% allowance below, in whole numbers, the gaps must be at least 237, 475 and 950
    // ms. Together the pauses take 1.75 s, which the 10 s wait for the error covers.
    const QList<int> delays = {250, 500, 1000};
    window = shownWindow(30000, delays);
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    QTRY_COMPARE(times.size(), 2);
    // Waiting for the next attempt is still the download: its text and its Cancel.
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Downloading..."));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Cancel"));
    QTRY_COMPARE_WITH_TIMEOUT(ui().progress_label->text(), QStringLiteral("Error at download"), 10000);
    // The first request and its three retries; after the last one fails the error is shown and no
    // further request follows.
    QCOMPARE(times.size(), 4);
    // The pause is a coarse timer, which may fire up to 5% early.
    for (int i = 0; i < 3; ++i)
        QVERIFY2(times.at(i + 1) - times.at(i) >= delays.at(i) * 95 / 100,
                 qPrintable(QStringLiteral("attempt %1 came %2 ms after the one before").arg(i + 2).arg(times.at(i + 1) - times.at(i))));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    QVERIFY(!QFileInfo::exists(tempZip())); // no validator: nothing to continue later
}

void tst_OnlineRetrieval::cancelIsNotRetried_data()
{
    QTest::addColumn<bool>("whileWaiting");
    QTest::newRow("during the transfer") << false;
    QTest::newRow("while waiting for the next attempt") << true;
}

void tst_OnlineRetrieval::cancelIsNotRetried()
{
    QFETCH(bool, whileWaiting);
    const QByteArray body = randomBytes(4 * 1024 * 1024, 41);
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    // With the cut at 64 KiB the transfer breaks after four pieces and the download goes into its
    // pause. A cut at the full size leaves the transfer running, so the click falls into it.
    server->setRoute(packagePath, slowResumable(body, "\"c\"", {whileWaiting ? 64 * 1024 : body.size()}));
    window = shownWindow(30000, {400, 400, 400});
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    if (whileWaiting)
        QTRY_VERIFY(window->findChild<PackageDownload *>()->retryPending());
    else
        QTRY_VERIFY(QFileInfo(tempZip()).size() > 0);
    clickButton(); // "Cancel"
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Download aborted"));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    // The cancelled download is gone with its result: no attempt is left waiting.
    QTRY_VERIFY(!window->findChild<PackageDownload *>());
    // Counted after the download object is gone. The wait of 1 s that follows is longer than the
    // 400 ms pause, so an attempt still scheduled would raise the number.
    const int requests = int(server->requestedPaths().size());
    QTest::qWait(1000);
    QCOMPARE(server->requestedPaths().size(), requests);
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Download aborted"));
}

void tst_OnlineRetrieval::secondInstallContinues_data()
{
    QTest::addColumn<bool>("afterFailure"); // else after a cancel
    QTest::addColumn<bool>("packageChanged");
    QTest::newRow("after a cancel") << false << false;
    QTest::newRow("after the last attempt failed") << true << false;
    QTest::newRow("after a cancel, the host's package changed") << false << true;
}

void tst_OnlineRetrieval::secondInstallContinues()
{
    QFETCH(bool, afterFailure);
    QFETCH(bool, packageChanged);
    const QByteArray body = randomBytes(2 * 1024 * 1024, 43);
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    const qsizetype cut = 300 * 1024;
    // Failing: dropped at the same place four times, the attempts included.
    server->setRoute(packagePath, afterFailure ? Route::resumable(body, "\"s\"", {cut, cut + 1, cut + 2, cut + 3})
                                               : slowResumable(body, "\"s\""));
    window = shownWindow();
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
    clickButton();
    if (afterFailure) {
        QTRY_COMPARE_WITH_TIMEOUT(ui().progress_label->text(), QStringLiteral("Error at download"), 10000);
    } else {
        // Lets a sizeable part arrive before the cancel, so the next download has something to
        // continue from.
        QTRY_VERIFY(QFileInfo(tempZip()).size() >= cut);
        clickButton();
        QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Download aborted"));
    }
    // Measured once the first download has ended. This size is the offset at which the next
    // request has to begin.
    const qint64 kept = QFileInfo(tempZip()).size();
    QVERIFY(kept > 0);
    QVERIFY(kept < body.size());

    // Another tag, other bytes and 5 bytes less: a file joined from both packages, or one keeping
    // the old length, would differ from it.
    const QByteArray changed = randomBytes(body.size() - 5, 47);
    server->setRoute(packagePath, packageChanged ? Route::resumable(changed, "\"t\"") : Route::resumable(body, "\"s\""));
    // The count so far is also the index of the next request, which is how its headers are looked
    // up below.
    const qsizetype before = server->requestedPaths().size();
    clickButton();
    QTRY_COMPARE_WITH_TIMEOUT(ui().progress_label->text(), QStringLiteral("Installer error"), 20000);
    QCOMPARE(server->requestedPaths().size(), before + 1);
    // An open-ended range from the first byte not yet on disk: with 307200 bytes kept it reads
    // "bytes=307200-".
    QCOMPARE(server->requestHeader(before, "Range"), "bytes=" + QByteArray::number(kept) + '-');
    // Carries the tag of the package the partial file came from. If the server still has that
    // package it sends the rest; if not, it sends the new one from the start, which must then
    // replace the kept bytes. One request covers both cases.
    QCOMPARE(server->requestHeader(before, "If-Range"), QByteArray("\"s\""));
    QFile file(tempZip());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == (packageChanged ? changed : body));
}

void tst_OnlineRetrieval::proxyLookupDoesNotFreeze_data()
{
    QTest::addColumn<bool>("proxyClosed"); // the lookup names a proxy on a closed port
    QTest::newRow("no proxy") << false;
    QTest::newRow("a proxy that is not there") << true;
}

// The lookup takes long, as automatic discovery can: the window goes on repainting, the
// version check waits for it, and goes where the lookup says.
void tst_OnlineRetrieval::proxyLookupDoesNotFreeze()
{
    QFETCH(bool, proxyClosed);
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    // Listening briefly lets the system pick a free port; once closed, nothing answers there, so a
    // connection to it is refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 closedPort = closed.serverPort();
    closed.close();
    InstallerSeams seams = serverSeams(*server, drive->path());
    // The lookup runs on another thread and could outlast this function, so what it writes to is
    // shared and captured by copy instead of living on the stack.
    auto askedFor = std::make_shared<QUrl>();
    // Starts as true, so the later check also fails if the lookup was not run at all.
    auto onGuiThread = std::make_shared<std::atomic<bool>>(true);
    // The lookup lasts until the test lets it end (or 10 s), however slow the build.
    auto lookupMayEnd = std::make_shared<QSemaphore>();
    QThread *const guiThread = QThread::currentThread();
    seams.proxyFor = [=](const QUrl &url) {
        *askedFor = url;
        *onGuiThread = QThread::currentThread() == guiThread;
        // The time limit keeps the thread from waiting forever when a failed check returns before
        // the release.
        lookupMayEnd->tryAcquire(1, 10000);
        return proxyClosed ? QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), closedPort)
                           : QNetworkProxy(QNetworkProxy::NoProxy);
    };

    window = std::make_unique<MainWindow>(seams);
    window->show();
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Checking latest version..."));
    // From the first request on, which Qt would otherwise hold up for the lookup.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longestGap = 0;
    QTimer ticks;
    // Records the longest time between two ticks due every 10 ms. A blocked GUI thread delivers no
    // ticks, so a lookup running there would show as one large gap.
    connect(&ticks, &QTimer::timeout, this, [&] {
        longestGap = qMax(longestGap, clock.elapsed() - last);
        last = clock.elapsed();
    });
    ticks.start(10);
    QTest::qWait(1000);
    ticks.stop();
    QVERIFY2(longestGap < 200, qPrintable(QStringLiteral("the GUI thread stood still for %1 ms").arg(longestGap)));
    // Read while the lookup is still held, so it confirms both that the lookup has begun and that
    // it runs off the GUI thread.
    QVERIFY(!*onGuiThread);
    QVERIFY(server->requestedPaths().isEmpty()); // the request waits for the proxy
    lookupMayEnd->release();
    // The two rows end with different texts, so the wait is just for the first one to go away.
    QTRY_VERIFY_WITH_TIMEOUT(ui().progress_label->text() != QLatin1String("Checking latest version..."), 10000);
    QCOMPARE(askedFor->scheme(), QStringLiteral("https"));
    QCOMPARE(QStringLiteral("%1:%2").arg(askedFor->host()).arg(askedFor->port()), server->hostAndPort());
    if (proxyClosed) {
        QCOMPARE(ui().progress_label->text(), QStringLiteral("Error at downloading\nversion information."));
        // The proxy's failure is final: the check does not fall back to a direct connection, which
        // this server would have answered.
        QVERIFY(server->requestedPaths().isEmpty());
    } else {
        QCOMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
        QCOMPARE(server->requestedPaths(), QStringList{versionPath});
    }
}

// Without a key the package request may wait for the proxy lookup too; a Cancel then
// ends the download at once, and nothing is sent when the lookup ends.
void tst_OnlineRetrieval::cancelWhileWaitingForProxy()
{
    server->setRoute(versionPath, Route::reply(200, versionJson(QStringLiteral("1.2"))));
    // The package is available, so a request sent in spite of the cancel would succeed and appear
    // in the list of paths.
    server->setRoute(QStringLiteral("/download/duno/DUNO_.zip"), Route::reply(200, randomBytes(1000, 3)));
    InstallerSeams seams = serverSeams(*server, drive->path());
    auto lookupMayEnd = std::make_shared<QSemaphore>();
    seams.proxyFor = [lookupMayEnd](const QUrl &) {
        lookupMayEnd->tryAcquire(1, 10000);
        return QNetworkProxy(QNetworkProxy::NoProxy);
    };
    window = std::make_unique<MainWindow>(seams);
    window->show();
    // Clicked while the version lookup is still held, so no version is known yet and the package
    // would be the one without a number.
    clickButton();
    QCOMPARE(window->stage(), MainWindow::Stage::Downloading);
    clickButton(); // "Cancel"
    // The semaphore has not been released yet, so the download has to end without waiting for its
    // lookup.
    QTRY_COMPARE(window->stage(), MainWindow::Stage::Idle);
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Download aborted"));
    QCOMPARE(ui().pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui().pushButton->isEnabled());

    lookupMayEnd->release();
    // The version check was not part of the cancelled download; it goes on once its lookup ends
    // and replaces the abort text.
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
    QTest::qWait(300);
    QCOMPARE(server->requestedPaths(), QStringList{versionPath});
    QCOMPARE(window->stage(), MainWindow::Stage::Idle);
}

void tst_OnlineRetrieval::repliesGoToTheirSender_data()
{
    QTest::addColumn<bool>("redirectedDocument");
    QTest::addColumn<QString>("version");
    QTest::newRow("the version document redirected elsewhere") << true << "1.2";
    // The package is then called DUNO_latest.json.zip, so a search for the document's name in the
    // address would mistake its reply for the version document.
    QTest::newRow("a version named like the document") << false << "latest.json";
}

// Which job a reply belongs to is known from the request that made it, not from where a
// redirect took it or what its address happens to contain.
void tst_OnlineRetrieval::repliesGoToTheirSender()
{
    QFETCH(bool, redirectedDocument);
    QFETCH(QString, version);
    const QByteArray body = randomBytes(300 * 1024, 53);
    const QString package = QStringLiteral("/download/duno/DUNO_%1.zip").arg(version);
    if (redirectedDocument) {
        const QString moved = QStringLiteral("/download/v2/current.json");
        // The document's final address no longer contains the usual name, so the reply can be
        // recognized only through the request that asked for it.
        server->setRoute(versionPath, Route::redirect(server->url(moved).toEncoded()));
        server->setRoute(moved, Route::reply(200, versionJson(version), "application/json"));
    } else {
        server->setRoute(versionPath, Route::reply(200, versionJson(version), "application/json"));
    }
    server->setRoute(package, Route::reply(200, body));

    window = shownWindow();
    QTRY_COMPARE(ui().progress_label->text(), QStringLiteral("Ready to install."));
    QCOMPARE(shownVersion(*window), version);
    clickButton();
    QTRY_COMPARE_WITH_TIMEOUT(window->stage(), MainWindow::Stage::Idle, 10000);
    QVERIFY(server->requestedPaths().contains(package));
    QFile file(tempZip());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == body);
    // The body is no package, so the installation stops before touching the drive.
    QCOMPARE(ui().progress_label->text(), QStringLiteral("Installer error"));
    // The package's reply was not read as a version document, or the version shown would have
    // changed.
    QCOMPARE(shownVersion(*window), version);
}

// Supplies main with an application object and runs the slots in the order they are declared. The
// class is defined in this source file, so its moc output has to be included here as well.
QTEST_MAIN(tst_OnlineRetrieval)
#include "tst_onlineretrieval.moc"
