#pragma once

// What the window's tests reach: its widgets by their object names, its jobs by their
// classes, and seams for a drive folder and a local download host.
#include "installtest.h"
#include "mainwindow.h"
#include "versioncheck.h"

#include <QDir>
#include <QFile>
#include <QGraphicsView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

// The widgets a user sees and the tests read.
struct WindowView
{
    QPushButton *pushButton = nullptr;
    QLabel *progress_label = nullptr;
    QLabel *install_label = nullptr;
    QProgressBar *progressBar = nullptr;
    QGraphicsView *graphicsView = nullptr;
};

inline WindowView windowView(const MainWindow &w)
{
    WindowView view;
    view.pushButton = w.findChild<QPushButton *>(QStringLiteral("pushButton"));
    view.progress_label = w.findChild<QLabel *>(QStringLiteral("progress_label"));
    view.install_label = w.findChild<QLabel *>(QStringLiteral("install_label"));
    view.progressBar = w.findChild<QProgressBar *>(QStringLiteral("progressBar"));
    view.graphicsView = w.findChild<QGraphicsView *>(QStringLiteral("graphicsView"));
    Q_ASSERT(view.pushButton && view.progress_label && view.install_label && view.progressBar && view.graphicsView);
    return view;
}

// Sent, or waiting for the proxy lookup to be sent.
inline bool versionCheckOutstanding(const MainWindow &w)
{
    const auto *check = w.findChild<VersionCheck *>();
    return check && check->isRunning();
}

// The version the last accepted document offered, as the window shows it.
inline QString shownVersion(const MainWindow &w)
{
    const QString text = windowView(w).install_label->text();
    const QString prefix = QStringLiteral("Current online version: ");
    if (!text.startsWith(prefix))
        return QString();
    return text.mid(prefix.size()).section(QLatin1Char('\n'), 0, 0);
}
