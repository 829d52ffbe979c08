// The freshly built window: its form, its state, and how the run ends.
#include "windowtest.h"

#include <QNetworkAccessManager>
#include <QTimer>

#include <QGraphicsView>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QStatusBar>
#include <QToolBar>
#include <QWindow>

// Checks a main window built afresh for each test or data row, first unshown and then on a real
// screen. The property checks read the widgets and layouts directly, and the layout test is run
// once per row of its data table. The quit test needs the application's event loop, because the
// window's signal takes effect only there. The screen test shows the window, waits for it to be
// exposed, grabs the screen and counts the pixels that differ from the background colour.
class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void freshWindow();
    void widgetTree_data();
    void widgetTree();
    void quitBeforeEventLoopEndsIt();
    void bannerIsPaintedOnScreen();
};

void tst_MainWindow::freshWindow()
{
    MainWindow w(isolatedSeams());
    const WindowView view = windowView(w);
    const WindowView *ui = &view;

    QCOMPARE(w.windowTitle(), QStringLiteral("TAVO Studio 6 USB online installer"));
    QCOMPARE(w.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(w.size(), QSize(384, 166));
    QCOMPARE(w.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(w.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(w.styleSheet(), QStringLiteral("background-color: rgb(80, 80, 80);\n\n"));
    // Read through menuWidget() and findChild because QMainWindow's menuBar() and statusBar()
    // create the bar when it is absent, so asking through them would add what is being ruled out.
    QCOMPARE(w.menuWidget(), nullptr);
    QVERIFY(!w.findChild<QStatusBar *>());
    QVERIFY(!w.findChild<QToolBar *>());

    QCOMPARE(ui->install_label->text(), QString());
    QCOMPARE(ui->progressBar->minimum(), 0);
    QCOMPARE(ui->progressBar->maximum(), 100);
    QCOMPARE(ui->progressBar->value(), 0);
    QCOMPARE(ui->pushButton->text(), QStringLiteral("Install"));
    QVERIFY(ui->pushButton->isEnabled());
    QVERIFY(ui->progress_label->wordWrap());
    QCOMPARE(ui->progress_label->minimumSize(), QSize(0, 32));
    QCOMPARE(ui->graphicsView->minimumSize(), QSize(128, 128));
    QCOMPARE(ui->graphicsView->maximumSize(), QSize(128, 128));

    // Nothing runs until the window is shown.
    QCOMPARE(w.stage(), MainWindow::Stage::Idle);
    QVERIFY(!versionCheckOutstanding(w));
    // The search is recursive, so timers owned by child objects are covered too. An empty list
    // passes.
    const QList<QTimer *> timers = w.findChildren<QTimer *>();
    for (const QTimer *timer : timers)
        QVERIFY(!timer->isActive());
    QVERIFY(w.findChild<QNetworkAccessManager *>());

    // The banner resource is compiled in.
    const QImage banner(QStringLiteral(":/DUNO"));
    // A missing or undecodable resource gives a null image of size 0 x 0, so this comparison fails
    // first.
    QCOMPARE(banner.size(), QSize(512, 512));
    QVERIFY(banner.hasAlphaChannel());
}

// One row per widget, looked up by object name. Size policies travel as int so that the columns
// need no metatype of their own. The texts in the first columns are the exact names that findChild
// and className() must give.
void tst_MainWindow::widgetTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("columnSpan");
    QTest::addColumn<int>("horizontal");
    QTest::addColumn<int>("vertical");
    QTest::addColumn<QString>("styleSheet");

    const QString white = QStringLiteral("color: rgb(255, 255, 255);");
    QTest::newRow("progressBar") << "progressBar" << "QProgressBar" << 0 << 0 << 3
                                 << int(QSizePolicy::Expanding) << int(QSizePolicy::Fixed) << white;
    QTest::newRow("progress_label") << "progress_label" << "QLabel" << 1 << 0 << 3
                                    << int(QSizePolicy::Expanding) << int(QSizePolicy::Fixed) << white;
    QTest::newRow("install_label") << "install_label" << "QLabel" << 2 << 0 << 3
                                   << int(QSizePolicy::Expanding) << int(QSizePolicy::Fixed) << white;
    // The full-width rows span columns 0 to 2; the button takes only column 2, which leaves room
    // to its left in row 8.
    QTest::newRow("pushButton") << "pushButton" << "QPushButton" << 8 << 2 << 1
                                << int(QSizePolicy::Minimum) << int(QSizePolicy::Fixed)
                                << "background-color: rgb(85, 85, 255);\ncolor: rgb(255, 255, 255);";
    // Not in the grid: the banner sits beside it.
    QTest::newRow("graphicsView") << "graphicsView" << "QGraphicsView" << -1 << -1 << 0
                                  << int(QSizePolicy::Fixed) << int(QSizePolicy::Fixed)
                                  << "border-image: url(:/DUNO);";
}

void tst_MainWindow::widgetTree()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(int, columnSpan);
    QFETCH(int, horizontal);
    QFETCH(int, vertical);
    QFETCH(QString, styleSheet);

    MainWindow w(isolatedSeams());
    auto *central = w.centralWidget();
    QVERIFY(central);
    QCOMPARE(central->objectName(), QStringLiteral("centralwidget"));
    QCOMPARE(central->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(central->sizePolicy().verticalPolicy(), QSizePolicy::Preferred);

    auto *hbox = qobject_cast<QHBoxLayout *>(central->layout());
    QVERIFY(hbox);
    QCOMPARE(hbox->objectName(), QStringLiteral("horizontalLayout"));
    QCOMPARE(hbox->spacing(), 0);
    QCOMPARE(hbox->count(), 2);
    // Item 0 of the outer box is a nested layout, item 1 the banner view. itemAt(0)->layout() is
    // null for a widget item, so a swapped order stops at the next check.
    auto *grid = qobject_cast<QGridLayout *>(hbox->itemAt(0)->layout());
    QVERIFY(grid);
    QCOMPARE(grid->objectName(), QStringLiteral("gridLayout"));
    QCOMPARE(hbox->stretch(0), 0);
    QCOMPARE(hbox->stretch(1), 0);
    QCOMPARE(hbox->itemAt(1)->widget()->objectName(), QStringLiteral("graphicsView"));
    QCOMPARE(hbox->itemAt(1)->alignment(), Qt::AlignTop);

    QWidget *widget = w.findChild<QWidget *>(name);
    QVERIFY(widget);
    // className() names the exact class, so a subclass put in place of the plain Qt widget fails
    // here.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QCOMPARE(int(widget->sizePolicy().horizontalPolicy()), horizontal);
    QCOMPARE(int(widget->sizePolicy().verticalPolicy()), vertical);
    QCOMPARE(widget->sizePolicy().horizontalStretch(), 0);
    QCOMPARE(widget->sizePolicy().verticalStretch(), 0);
    QCOMPARE(widget->styleSheet(), styleSheet);

    const int index = grid->indexOf(widget);
    // A row of -1 marks a widget outside the grid, for which indexOf also gives -1. It must return
    // here, as there is no cell position to read.
    if (row < 0) {
        QCOMPARE(index, -1);
        return;
    }
    QVERIFY(index >= 0);
    int r, c, rs, cs;
    grid->getItemPosition(index, &r, &c, &rs, &cs);
    QCOMPARE(r, row);
    QCOMPARE(c, column);
    QCOMPARE(rs, 1);
    QCOMPARE(cs, columnSpan);
    // An empty alignment means the widget fills its cell instead of keeping to an edge.
    QCOMPARE(grid->itemAt(index)->alignment(), Qt::Alignment());

    // The spacer shares the button's row.
    bool spacerFound = false;
    for (int i = 0; i < grid->count(); ++i) {
        if (QSpacerItem *spacer = grid->itemAt(i)->spacerItem()) {
            grid->getItemPosition(i, &r, &c, &rs, &cs);
            // QPoint takes x first, so this is column 1, row 8. A spacer in any other cell fails
            // at once.
            QCOMPARE(QPoint(c, r), QPoint(1, 8));
            QCOMPARE(spacer->sizeHint(), QSize(40, 20));
            QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
            QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
            spacerFound = true;
        }
    }
    QVERIFY(spacerFound);
}

void tst_MainWindow::quitBeforeEventLoopEndsIt()
{
    MainWindow w(isolatedSeams());
    // Emitted before exec() on purpose: a direct call to the application's quit would find no
    // running loop and be lost, while a queued one waits for it.
    emit w.quit();
    // The connection is queued: nothing has ended yet, the loop ends as soon as it runs.
    bool timedOut = false;
    QTimer::singleShot(5000, qApp, [&timedOut] {
        timedOut = true;
        qApp->exit(1);
    });
    // A plain quit gives 0; the fallback timer ends the loop with 1, so a quit that never arrives
    // fails the test instead of hanging it.
    QCOMPARE(qApp->exec(), 0);
    QVERIFY(!timedOut);
}

void tst_MainWindow::bannerIsPaintedOnScreen()
{
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("xcb") && platform != QLatin1String("windows"))
        QSKIP("needs a real display (under Xvfb: QT_QPA_PLATFORM=xcb, or the Windows build in wine)");

    InstallerSeams seams = isolatedSeams();
    seams.volumes = [] { return QList<Volume>{folderVolume(QStringLiteral("/media/stick"), QStringLiteral("TAVO"))}; };
    MainWindow w(seams);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.windowHandle()->size(), QSize(384, 166));
    // Exposed only means the window system has made the window visible; this leaves time for its
    // contents to reach the screen.
    QTest::qWait(200);

    // Grabs what the screen shows. QWidget::grab() would render the widget afresh and prove
    // nothing about the display.
    const QImage shot = w.screen()->grabWindow(w.winId()).toImage();
    QVERIFY(!shot.isNull());
    // Saved to the working directory before the pixels are counted, so the picture remains when
    // the count fails.
    QVERIFY(shot.save(QStringLiteral("mainwindow-screenshot.png")));

    QWidget *view = windowView(w).graphicsView;
    QCOMPARE(view->size(), QSize(128, 128));
    const QRect area(view->mapTo(&w, QPoint(0, 0)), view->size());
    // Widget coordinates are logical, the image's are device pixels: at a ratio of 1.5, x = 20 is
    // read at pixel 30.
    const qreal ratio = shot.devicePixelRatio();
    const QColor background(80, 80, 80);
    int bannerPixels = 0, total = 0;
    // Samples every fourth pixel, 8 in from the edges. For a side of 128 the offsets run from 8 to
    // 116, which is 28 steps each way and 784 samples, so more than 392 must differ from the
    // background.
    for (int y = area.top() + 8; y < area.bottom() - 8; y += 4) {
        for (int x = area.left() + 8; x < area.right() - 8; x += 4) {
            ++total;
            if (shot.pixelColor(QPoint(int(x * ratio), int(y * ratio))) != background)
                ++bannerPixels;
        }
    }
    // The disc of the banner fills most of the view.
    QVERIFY2(bannerPixels > total / 2, qPrintable(QStringLiteral("%1 of %2").arg(bannerPixels).arg(total)));
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
