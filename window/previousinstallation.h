#pragma once

#include "installerseams.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QDir;

// What an earlier installation left on the drive: which of its files the removal deletes,
// whether any is in use, whether the drive can take a package once they are gone, and
// the removal itself, on the GUI thread with events handled between deletions.
class PreviousInstallation : public QObject
{
    Q_OBJECT

public:
    enum class Result { Removed, Cancelled };
    Q_ENUM(Result)

    explicit PreviousInstallation(const QString &installRoot, QObject *parent = nullptr);

    // The files the removal deletes, found without deleting any.
    QStringList files() const;
    // True when a running program holds one of them.
    bool inUse() const;
    // What keeps a package that needs spaceNeeded(allocation unit) bytes from being
    // installed, in the user's words; empty when nothing does.
    QString driveProblem(const std::function<quint64(quint64 allocationUnit)> &spaceNeeded,
                         const std::function<DriveSpace(const QString &)> &driveSpace) const;

    // Deletes the installation in its fixed order. Returns once it is gone or at the first
    // cancel point after cancel(); statusChanged and progressChanged tell the window.
    Result remove();
    // Asked while remove() handles events; the removal goes on to its next cancel point.
    void cancel();
    bool isRunning() const { return m_running; }

    static QStringList nameFilters();
    static QStringList runtimeFolders();

signals:
    void statusChanged(const QString &text);
    void progressChanged(int value);

private:
    static void removeInstallerFile(QDir &dir, const QString &name);
    void removeFolderResponsively(QDir &dir);

    QString m_installRoot;
    bool m_running = false;
    bool m_cancelAsked = false;
};
