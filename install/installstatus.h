#pragma once

#include "stickproblem.h"

#include <QMetaType>
#include <QObject>
#include <QString>

// What the installation says: its stage, and what happened, as codes with the detail each
// needs; the view makes the words.
struct InstallStatus
{
    Q_GADGET

public:
    // What the installer is doing, as the view shows it.
    enum class Stage {
        Idle,        // nothing runs; install() starts the download
        Downloading, // the package is fetched, or a kept one checked; first, where the release
                     // lists its files, the stick is compared with that list
        Opening,     // the package's directory is read and the stick checked
        Removing,    // the previous installation is deleted or set aside
        Extracting,  // the package is unpacked onto the stick and read back
        Installed,   // launch() starts the installed program
    };
    Q_ENUM(Stage)

    enum class Report {
        Restoring,         // the start puts an interrupted installation right
        UntrustedJournal,  // entry: the first name not acted on; path: the journal
        RecoveryFailed,    // detail: what failed
        WentAway,          // another volume, or none, at the stick's root
        CheckingVersion,
        ReadyToInstall,
        VersionAborted,
        VersionError,
        OlderThanStick,    // detail: the offered version, other: the one recorded on the stick
        OlderThanSeen,     // detail: the offered version, other: the highest the host offered before
        Downloading,
        DownloadAborted,
        DownloadFailed,
        DownloadReady,
        InstallerError,    // previousKept: the old installation was put back
        Cancelled,
        InTheWay,          // path
        InUse,
        DriveProblem,      // problem
        TooManyFiles,      // detail: how many files; no journal could name them all
        UninstallingWindows, // the old installation's Windows files are removed or set aside
        UninstallingMac,     // its macOS bundle
        UninstallAborted,
        Installing,
        CheckingStick,     // the written files, and those an update kept, are read back from the stick
        NotKept,           // entry, path: the first file the stick gave back otherwise; previousKept
        WritesRefused,     // the stick refused even the undo; the old installation is aside on it
        RemovingPrevious,
        Installed,
    };
    Q_ENUM(Report)

    Report report = Report::ReadyToInstall;
    QString root;   // the stick's root
    QString path;   // a path of the stick, native separators
    QString entry;  // a path of the package or the journal, as it names it
    QString detail;
    QString other;
    StickProblem problem;
    bool previousKept = false;
    // The undo could not finish: the old installation is still aside on the stick.
    bool previousAside = false;
    // Said once: a file of the previous installation a clean-up could not delete.
    QString leftover;

    static InstallStatus of(Report report, const QString &root)
    {
        InstallStatus status;
        status.report = report;
        status.root = root;
        return status;
    }
};

Q_DECLARE_METATYPE(InstallStatus)
