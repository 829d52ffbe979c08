// Which drive the window picks when it is shown, and the dialog when there is none.
#include "windowtest.h"

#include <QTimer>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace {
// Runs act on the no-drive dialog once it is up (it runs a modal loop of its own).
void onDialog(std::function<void(QMessageBox *)> act)
{
    // Showing the window blocks inside the dialog's loop, so a timer running in that loop has to
    // reach the box. Callers must therefore arm this before show().
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            // deleteLater keeps the timer, and the copy of act stored in its connection, alive
            // while act runs. Stopping it before the call prevents a second act on the same box if
            // act spins an event loop.
            poll->deleteLater();
            poll->stop();
            act(box);
        }
    });
    poll->start(10);
}

QAbstractButton *buttonNamed(QMessageBox *box, const QString &text)
{
    const QList<QAbstractButton *> buttons = box->buttons();
    for (QAbstractButton *button : buttons) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}
}

// Each test hands a MainWindow its own InstallerSeams and then shows it. The drive search runs
// within show(), so its result can be checked right after that call.
class tst_DriveSearch : public QObject
{
    Q_OBJECT

private slots:
    void labels_data();
    void labels();
    void laterShowKeepsEarlierDrive();
    void noDriveDialog();
    void retryFindsInsertedDrive();
    void finishEndsWithoutNetwork_data();
    void finishEndsWithoutNetwork();
};

void tst_DriveSearch::labels_data()
{
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<int>("winner"); // index into labels, -1: the registry's drive

    // Both labels match regardless of case and the later one wins, so index 1 is expected rather
    // than 0.
    QTest::newRow("last match wins") << QStringList{"TAVO A", "tavo b"} << 1;
    QTest::newRow("match among others") << QStringList{"DATA", "Tavo Stick", "BACKUP"} << 1;
    // TAVO has to start the label; here it only ends it, so the registry is asked.
    QTest::newRow("prefix only") << QStringList{"MYTAVO", "XTAVO"} << -1;
    QTest::newRow("too short") << QStringList{"TAV", ""} << -1;
    QTest::newRow("no volumes") << QStringList{} << -1;
}

void tst_DriveSearch::labels()
{
    QFETCH(QStringList, labels);
    QFETCH(int, winner);

    QList<Volume> volumes;
    for (int i = 0; i < labels.size(); ++i)
        volumes.append(folderVolume(QStringLiteral("/media/volume%1").arg(i), labels.at(i)));
    int registryCalls = 0;
    InstallerSeams seams = isolatedSeams();
    seams.volumes = [volumes] { return volumes; };
    // The drive letter goes into the first character of the buffer. The window is expected to take
    // E although the callback returns false, so false does not mean that no drive was found.
    seams.registryFallback = [&registryCalls](char *buffer) {
        ++registryCalls;
        buffer[0] = 'E';
        return false;
    };

    MainWindow w(seams);
    w.show();
    if (winner >= 0) {
        QCOMPARE(w.installLocation(), volumes.at(winner).installRoot);
        // A matching label must keep the registry from being asked at all.
        QCOMPARE(registryCalls, 0);
    } else {
        QCOMPARE(w.installLocation(), QStringLiteral("E:"));
        QCOMPARE(registryCalls, 1);
    }
    // A known drive goes on to the version check.
    QVERIFY(versionCheckOutstanding(w));
    QCOMPARE(windowView(w).progress_label->text(), QStringLiteral("Checking latest version..."));
}

void tst_DriveSearch::laterShowKeepsEarlierDrive()
{
    // The list and the counter are captured by reference and declared before the window, so they
    // outlive it, and changing the list alters what the next show() finds.
    QList<Volume> volumes{folderVolume(QStringLiteral("/media/f"), QStringLiteral("TAVO F"))};
    int registryCalls = 0;
    InstallerSeams seams = isolatedSeams();
    seams.volumes = [&volumes] { return volumes; };
    seams.registryFallback = [&registryCalls](char *) {
        ++registryCalls;
        return true;
    };

    MainWindow w(seams);
    w.show();
    QCOMPARE(w.installLocation(), QStringLiteral("/media/f"));
    // The first check has to end here, otherwise the one seen after the second show() could still
    // be this one.
    QTRY_VERIFY(!versionCheckOutstanding(w)); // the refused version check

    // With no volume left the window keeps /media/f and does not turn to the registry.
    volumes.clear();
    w.hide();
    w.show();
    QCOMPARE(w.installLocation(), QStringLiteral("/media/f"));
    QCOMPARE(registryCalls, 0);
    QVERIFY(versionCheckOutstanding(w)); // a new version check

    // A labelled volume found later replaces it.
    QTRY_VERIFY(!versionCheckOutstanding(w));
    volumes = {folderVolume(QStringLiteral("/media/g"), QStringLiteral("TAVO G"))};
    w.hide();
    w.show();
    QCOMPARE(w.installLocation(), QStringLiteral("/media/g"));
}

void tst_DriveSearch::noDriveDialog()
{
    MainWindow w(isolatedSeams());
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title, text;
    QMessageBox::StandardButtons standard;
    // Starts as the window, so the later comparison with null passes only if the dialog was really
    // reached.
    QWidget *parent = &w;
    Qt::WindowFlags flags;
    QMessageBox::ButtonRole finishRole = QMessageBox::InvalidRole, retryRole = QMessageBox::InvalidRole;
    qsizetype buttonCount = 0;
    // Values are copied out and compared after show(), because a failing QCOMPARE in here would
    // leave just the lambda.
    onDialog([&](QMessageBox *box) {
        icon = box->icon();
        title = box->windowTitle();
        text = box->text();
        standard = box->standardButtons();
        parent = box->parentWidget();
        flags = box->windowFlags();
        buttonCount = box->buttons().size();
        QAbstractButton *finish = buttonNamed(box, QStringLiteral("Finish"));
        QAbstractButton *retry = buttonNamed(box, QStringLiteral("Retry"));
        if (retry)
            retryRole = box->buttonRole(retry);
        if (finish) {
            finishRole = box->buttonRole(finish);
            finish->click();
        } else {
            // Without a Finish button the dialog still has to close, or show() would not return.
            box->reject();
        }
    });
    w.show();

    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(title, QStringLiteral("No USB"));
    QCOMPARE(text, QStringLiteral("Can not find a TAVO compatible USB drive.\n"
                                  "Please insert a TAVO USB drive to your computer."));
    QCOMPARE(standard, QMessageBox::NoButton);
    QCOMPARE(parent, nullptr);
    QVERIFY(flags & Qt::MSWindowsFixedSizeDialogHint);
    QCOMPARE(buttonCount, 2);
    // As the sole button with the reject role, Finish is what QMessageBox triggers on Escape or on
    // closing the dialog, which finishEndsWithoutNetwork() relies on.
    QCOMPARE(finishRole, QMessageBox::RejectRole);
    QCOMPARE(retryRole, QMessageBox::AcceptRole);
}

void tst_DriveSearch::retryFindsInsertedDrive()
{
    QList<Volume> volumes;
    InstallerSeams seams = isolatedSeams();
    seams.volumes = [&volumes] { return volumes; };
    int dialogs = 0;
    // Declared apart from its assignment so that the lambda can refer to itself when it arms
    // onDialog again.
    std::function<void(QMessageBox *)> act;
    act = [&](QMessageBox *box) {
        ++dialogs;
        if (dialogs == 1) {
            // Retry with nothing inserted: a new dialog for the next pass.
            onDialog(act);
        } else {
            // Filled before the click, since Retry leads to the next search, which then finds the
            // stick: two dialogs in all.
            volumes = {folderVolume(QStringLiteral("/media/stick"), QStringLiteral("TAVO"))};
        }
        buttonNamed(box, QStringLiteral("Retry"))->click();
    };
    onDialog(act);

    MainWindow w(seams);
    QSignalSpy quitSpy(&w, &MainWindow::quit);
    w.show();
    QCOMPARE(dialogs, 2);
    QCOMPARE(quitSpy.count(), 0);
    QCOMPARE(w.installLocation(), QStringLiteral("/media/stick"));
    QVERIFY(versionCheckOutstanding(w));
}

void tst_DriveSearch::finishEndsWithoutNetwork_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Finish") << "finish";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("close button") << "close";
}

void tst_DriveSearch::finishEndsWithoutNetwork()
{
    QFETCH(QString, how);
    MainWindow w(isolatedSeams());
    QSignalSpy quitSpy(&w, &MainWindow::quit);
    QSignalSpy requestSpy(w.findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished);
    onDialog([how](QMessageBox *box) {
        if (how == QLatin1String("finish"))
            buttonNamed(box, QStringLiteral("Finish"))->click();
        else if (how == QLatin1String("escape"))
            QTest::keyClick(box, Qt::Key_Escape);
        else
            box->close();
    });
    w.show();
    QCOMPARE(quitSpy.count(), 1);
    QVERIFY(!versionCheckOutstanding(w));
    QVERIFY(windowView(w).progress_label->text().isEmpty());

    // The queued quit ends the loop as soon as it starts.
    QTimer::singleShot(5000, qApp, [] { qApp->exit(1); });
    // Exit code 0 shows that the quit ended the loop; the five-second timer would give 1 instead
    // of letting the test hang.
    QCOMPARE(qApp->exec(), 0);
    QCOMPARE(requestSpy.count(), 0);
}

QTEST_MAIN(tst_DriveSearch)
#include "tst_drivesearch.moc"
