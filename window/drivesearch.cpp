/*
 * Picks the drive to install onto when the window is shown with no stage running, then starts the
 * version check. findDrive tries the volumes by name, then the registry fallback, and finally asks
 * the user, repeating until a root is set or the user gives up.
 */
#include "mainwindow.h"

#include <QDebug>
#include <QMessageBox>
#include <QPushButton>

void MainWindow::showEvent(QShowEvent *)
{
    // The window restored while a stage runs: leave the stage, its reply and its drive alone.
    if (stageRunning())
        return;
    if (!findDrive())
        return;
    startVersionCheck();
}

bool MainWindow::findDrive()
{
    for (;;) {
        const QList<Volume> volumes = seams.volumes();
        for (const Volume &volume : volumes) {
            qDebug() << volume.path;
            qDebug() << volume.path << volume.displayName << volume.name << volume.fileSystemType
                     << volume.readOnly;
            // The loop goes on after a match, so the last matching volume in the list wins.
            if (volume.name.startsWith(QLatin1String("TAVO"), Qt::CaseInsensitive)) {
                qDebug() << "Found it!";
                installRoot = volume.installRoot;
            }
        }
        if (!installRoot.isEmpty())
            return true;

        char buffer[3] = {'A', ':', '\0'};
        // False means success here: the first two characters of buffer, such as "A:", become the
        // root.
        if (!seams.registryFallback(buffer)) {
            installRoot = QString::fromLatin1(buffer, 2);
            return true;
        }

        QMessageBox box(QMessageBox::Critical, tr("No USB"),
                        tr("Can not find a TAVO compatible USB drive.\n"
                           "Please insert a TAVO USB drive to your computer."),
                        QMessageBox::NoButton, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
        QPushButton *finish = box.addButton(QStringLiteral("Finish"), QMessageBox::RejectRole);
        box.addButton(QStringLiteral("Retry"), QMessageBox::AcceptRole);
        box.exec();
        // Escape counts as Finish, the only reject button; Retry loops and reads the volumes
        // afresh.
        if (box.clickedButton() == finish) {
            emit quit();
            return false;
        }
    }
}
