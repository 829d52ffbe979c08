// Every crash point of an installation onto a real mount: the stick (tests/devices/faultystick)
// is pulled at its Nth change, for every N, and the next start's recovery must leave exactly
// the old installation or exactly the new one. Then the same with a second pull inside that
// recovery. Linux, as root, with /dev/fuse.
//
//   crashpoints FAULTYSTICK_PROGRAM
//   CRASHPOINTS_ONLY=scenario/form/N[/M]   one crash point alone, with what each start said
//                                          and left (scenario/form/count: the run without a cut)
//   CRASHPOINTS_WORKERS=K                  parallel workers (default: the cores)
//   CRASHPOINTS_DOUBLE_STRIDE=S            every Sth second point (default: as many as keep
//                                          to CRASHPOINTS_DOUBLE_PER per first point, 16)
//   CRASHPOINTS_SINGLE_STRIDE=S            every Sth first point only (default 1: every one;
//                                          the sanitizers' build, which runs several times slower)
//   CRASHPOINTS_ALL_FAILURES=1             every failure listed, not the first 40 of a row
#include "installation.h"
#include "installjournal.h"
#include "installtest.h"
#include "releasedocuments.h"
#include "testarchive.h"
#include "testsigningkey.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMetaEnum>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <unistd.h>

using namespace testarchive;
using Report = Installation::Report;
using Stage = Installation::Stage;
namespace fs = std::filesystem;

namespace {

// parentMain returns this where the machine cannot run the test at all: no device program, not
// root, no /dev/fuse, no mount, no Python. A caller can so tell "not run" from 0, everything held,
// and 1, something failed.
constexpr int skipped = 77;
const QString versionPath = QStringLiteral("/download/latest.json");
const QString label = QStringLiteral("TAVO CRASH");

// ---- what a folder holds, by content

// Relative path -> "folder", "file <SHA-256>" or "link <target>"; a folder's path ends in '/'.
using State = QMap<QString, QByteArray>;

// Walks the tree without following links and keeps one entry a path, so that two folders can be
// compared as two maps. A link is recorded by its target text: "My Songs/latest.tav" gives "link
// a.tav", not the hash of the song. Times and permissions are not recorded, so a difference in
// these alone goes unseen.
State stateOf(const QString &root)
{
    State state;
    std::error_code error;
    const fs::path base = QFile::encodeName(root).toStdString();
    for (fs::recursive_directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
        const fs::path path = it->path();
        // Paths are kept relative to the root with '/' between the parts, so the same content
        // under the plain folder, the backing folder and the mount point gives equal keys.
        const QString relative = QFile::decodeName(path.lexically_relative(base).generic_string().c_str());
        const fs::file_status status = fs::symlink_status(path, error);
        if (fs::is_symlink(status)) {
            state.insert(relative, "link " + QByteArray(fs::read_symlink(path, error).c_str()));
        } else if (fs::is_directory(status)) {
            // The '/' at the end gives an empty folder an entry of its own, and a folder that has
            // become a file of the same name shows as one path missing and another extra.
            state.insert(relative + QLatin1Char('/'), "folder");
        } else if (fs::is_regular_file(status)) {
            QFile file(QFile::decodeName(path.c_str()));
            QCryptographicHash hash(QCryptographicHash::Sha256);
            // A file that cannot be read gets an entry as well. Left out, it would look like a
            // deleted one, and the message would send the reader the wrong way.
            if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
                state.insert(relative, "unreadable");
            else
                state.insert(relative, "file " + hash.result().toHex());
        } else {
            state.insert(relative, "other");
        }
    }
    // An error ends the walk early and leaves the map short. The "?" entry carries the reason into
    // the comparison, where it shows as an extra path beside the ones reported missing.
    if (error)
        state.insert(QStringLiteral("?"), "walk failed: " + QByteArray(error.message().c_str()));
    return state;
}

// The first few paths that are missing, extra or different; empty when the same.
QString difference(const State &actual, const State &expected, int most = 4)
{
    // Both loops share the one limit. With the default of 4, four missing paths fill the list and
    // no extra one is named, so the text is a sample and not a count; differingPaths counts. With
    // a limit above 0, empty text does mean equal states, and callers rely on that.
    QStringList said;
    for (auto it = expected.cbegin(); it != expected.cend() && said.size() < most; ++it) {
        // For a changed path the first 16 characters of the actual value are shown: for a file
        // that is "file " and 11 digits of its hash, enough to tell two contents apart in a
        // message.
        if (!actual.contains(it.key()))
            said.append(QStringLiteral("missing %1").arg(it.key()));
        else if (actual.value(it.key()) != it.value())
            said.append(QStringLiteral("differs %1 (%2)").arg(it.key(), QString::fromUtf8(actual.value(it.key()).left(16))));
    }
    for (auto it = actual.cbegin(); it != actual.cend() && said.size() < most; ++it) {
        if (!expected.contains(it.key()))
            said.append(QStringLiteral("extra %1").arg(it.key()));
    }
    return said.join(QStringLiteral(", "));
}

int differingPaths(const State &actual, const State &expected)
{
    // A path missing from actual counts here too, because value() then gives an empty array and no
    // entry made by stateOf is empty. Example: expected holds a, b, c; actual holds the same a,
    // another b and a new d. The first loop counts b and c, the second d, so the result is 3.
    int count = 0;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        count += actual.value(it.key()) != it.value() ? 1 : 0;
    for (auto it = actual.cbegin(); it != actual.cend(); ++it)
        count += expected.contains(it.key()) ? 0 : 1;
    return count;
}

// The states are made once in the parent and read by the worker processes through loadState, so
// both must stream the same type. A change of State changes both sides.
bool saveState(const QString &path, const State &state)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QDataStream stream(&file);
    stream << state;
    return stream.status() == QDataStream::Ok;
}

State loadState(const QString &path)
{
    // A file that does not open gives an empty map, which is also the state of an empty folder;
    // the caller gets no separate sign of the failure.
    State state;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        QDataStream stream(&file);
        stream >> state;
    }
    return state;
}

bool removeTree(const QString &path)
{
    // A path that does not exist is no error to remove_all, so this is true for it too and callers
    // can clear a folder before its first use. A link is removed itself, not what it points to.
    std::error_code error;
    fs::remove_all(QFile::encodeName(path).toStdString(), error);
    return !error;
}

// to is made a copy of from, links as links.
bool copyTree(const QString &from, const QString &to)
{
    // The target is removed first because a copy into an existing folder would keep files the
    // source lacks. Workers copy onto the same backing folder job after job, and a file left by
    // the last one would show up as a false "extra".
    if (!removeTree(to) || !QDir().mkpath(to))
        return false;
    std::error_code error;
    fs::copy(QFile::encodeName(from).toStdString(), QFile::encodeName(to).toStdString(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    return !error;
}

QByteArray readAll(const QString &path)
{
    // An unreadable file and an empty one give the same result. Kit::load uses this and takes an
    // empty part of a release as a failure to load.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// ---- the releases and the stick before them

// A few dozen files across the program folder, its runtime folders and the bundle.
QList<Entry> releaseA()
{
    QList<Entry> entries = {
        file("Autorun.inf", "[autorun]\r\nopen=Windows\\TavoStudio.exe\r\n"),
        file("Read Me.txt", textBytes(3000, "read me")),
        file("Windows/TavoStudio.exe", randomBytes(96 * 1024, 1)),
        file("Windows/tavo.ico", randomBytes(4 * 1024, 2)),
        file("Windows/click.wav", randomBytes(8 * 1024, 3)),
        file("Windows/styles/qwindowsvistastyle.dll", randomBytes(12 * 1024, 4)),
        file("Windows/Lieder/a.txt", "la la la"),
        file("Windows/Lieder/b.txt", "lo lo lo"),
        file("Windows/Lieder/Chor/c.txt", textBytes(2000, "chor")),
        file("OSX/TavoLive.app/Contents/Info.plist", "<plist/>"),
        file("OSX/TavoLive.app/Contents/MacOS/TavoLive", randomBytes(40 * 1024, 5)),
        file("OSX/TavoLive.app/Contents/Resources/icon.icns", randomBytes(6 * 1024, 6)),
        file("OSX/TavoLive.app/Contents/Frameworks/QtCore.framework/QtCore", randomBytes(30 * 1024, 7)),
    };
    // The counter sets both content and length, so these files differ in size as well. The ten
    // libraries get 10 to 19: Qt6Core has 16384 + 10 * 512 = 21504 bytes. The nine runtime files
    // go on with 20 to 28: qwindows.dll has 6144 + 20 * 256 = 11264 bytes.
    quint32 seed = 10;
    for (const char *name : {"Qt6Core", "Qt6Gui", "Qt6Widgets", "Qt6Network", "libzip", "zlib1", "libcrypto-3-x64",
                             "libssl-3-x64", "libstdc++-6", "libgcc_s_seh-1"})
    {
        entries.append(file(QByteArray("Windows/") + name + ".dll", randomBytes(16 * 1024 + seed * 512, seed)));
        ++seed;
    }
    for (const char *name : {"platforms/qwindows.dll", "tls/qopensslbackend.dll", "tls/qschannelbackend.dll",
                             "audio/qtaudio_windows.dll", "multimedia/ffmpegmediaplugin.dll",
                             "mediaservice/dsengine.dll", "translations/qt_de.qm", "translations/qt_en.qm",
                             "translations/qt_fr.qm"})
    {
        entries.append(file(QByteArray("Windows/") + name, randomBytes(6 * 1024 + seed * 256, seed)));
        ++seed;
    }
    return entries;
}

// A's next release: two files changed, one added, one gone.
QList<Entry> releaseB()
{
    // Built from A's own list, so a file added to releaseA is in both releases without a change
    // here. The names compared below must exist in A: renaming one there would quietly turn a
    // deletion or a change into an unchanged file, and the update would test less. Both lists have
    // 32 entries.
    QList<Entry> entries;
    for (const Entry &entry : releaseA()) {
        if (entry.name == "Windows/zlib1.dll")
            continue;
        if (entry.name == "Windows/TavoStudio.exe")
            entries.append(file(entry.name, randomBytes(100 * 1024, 101)));
        else if (entry.name == "Windows/translations/qt_de.qm")
            entries.append(file(entry.name, randomBytes(7 * 1024, 102)));
        else
            entries.append(entry);
    }
    entries.append(file("Windows/translations/qt_it.qm", randomBytes(5 * 1024, 103)));
    return entries;
}

// An older installation, and the user's own files beside it: one of them the package
// replaces, one in the program folder it leaves, an empty folder and a link.
const Tree oldInstallation = {
    {"Autorun.inf", "old"},
    {"Windows/TavoStudio.exe", "old program"},
    {"Windows/old.dll", "old"},
    {"Windows/Qt5Core.dll", "old core"},
    {"Windows/platforms/qwindows.dll", "old platform"},
    {"Windows/translations/qt_de.qm", "old german"},
    {"OSX/TavoLive.app/Contents/Info.plist", "<old/>"},
    {"OSX/TavoLive.app/Contents/MacOS/TavoLive", "old live"},
    {"Read Me.txt", "the user's own notes"},
    {"Windows/my notes.txt", "the user's notes in the program folder"},
    {"My Songs/a.tav", "user song"},
    {"My Songs/b.tav", "another user song"},
    {"My Songs/Empty/", ""},
};

// A folder of the user's beside the stick, which nothing may change.
const Tree siblingFiles = {
    {"letter.txt", "dear"},
    {"Windows/TavoStudio.exe", "not the stick's"},
};

// What the host offers for one release, held in memory so that a job can serve it without reading
// the disk again. With version "6.1" the package is at /download/duno/DUNO_6.1.zip.
struct Release
{
    QString version;
    QByteArray zip, manifest, document;
    QString zipPath() const { return QStringLiteral("/download/duno/DUNO_%1.zip").arg(version); }
};

// The name is also the scenario's folder in the kit, a word of the job lines and a part of
// CRASHPOINTS_ONLY, so it must hold neither a space nor a '/'.
struct Scenario
{
    const char *name;
    const char *release; // the one the host offers
};

// A scenario listed here also needs its part in makeKit: a "start" folder and a reference run that
// saves old.state and new.state. Without them the count job fails when it copies the start state.
const Scenario scenarios[] = {
    {"whole", "A"},   // a whole installation over an old one
    {"update", "B"},  // the stick holds A: B's few files by ranges
    {"mend", "B"},    // the stick holds B with one file damaged
    {"leftover", "B"}, // the stick holds A and what an earlier clean-up could not delete
};
// Both forms pull the stick at the Nth change. "unsynced" has the device started with
// --lose-unsynced as well, see Worker::cutOptions.
const char *const forms[] = {"cut", "unsynced"};

// ---- the device

bool mountedAt(const QString &mountPoint)
{
    // The fifth field of a mountinfo line, index 4, is the mount point. The kernel's table is
    // asked rather than the folder, since the folder exists with or without a mount on it.
    const QList<QByteArray> lines = readAll(QStringLiteral("/proc/self/mountinfo")).split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 4 && QFile::decodeName(fields.at(4)) == mountPoint)
            return true;
    }
    return false;
}

// faultystick over backing at mountPoint until unmount().
class Stick
{
public:
    Stick(QString program, QString backing, QString mountPoint, QString statsFile)
        : m_program(std::move(program)), m_backing(std::move(backing)), m_mountPoint(std::move(mountPoint)),
          m_statsFile(std::move(statsFile))
    {
    }
    // Early returns, such as those of recoverAndCheck after a failed start, leave the mount to
    // this. A second unmount does nothing, so an explicit one before it does no harm.
    ~Stick() { unmount(); }

    bool mount(const QStringList &options, QString *error)
    {
        // The figures of an earlier mount go first. If this one ends without writing its own,
        // stat() gives -1 and not a number that belongs to another run.
        QFile::remove(m_statsFile);
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        // With -f the program stays in the foreground, so this process is the file system itself:
        // its end can be waited for, and what it prints is there for the error message.
        m_process->start(m_program, QStringList{QStringLiteral("--stats"), m_statsFile} + options
                                        + QStringList{m_backing, m_mountPoint, QStringLiteral("-f"), QStringLiteral("-o"),
                                                      QStringLiteral("fsname=crashpoints,subtype=faultystick")});
        // The program starting does not mean that the mount is up, and an installer started too
        // soon would work in the bare folder below it. So the mount table is asked every 5 ms,
        // until the mount is there, the program has ended or 10 seconds have passed.
        QElapsedTimer waited;
        waited.start();
        while (!mountedAt(m_mountPoint)) {
            if (m_process->state() == QProcess::NotRunning || waited.hasExpired(10000)) {
                *error = QStringLiteral("faultystick%1 did not mount: %2")
                             .arg(options.isEmpty() ? QString() : QLatin1Char(' ') + options.join(QLatin1Char(' ')),
                                  QString::fromLocal8Bit(m_process->readAll()).trimmed());
                // Clears up a half-done mount and drops the process, so the same object can be
                // mounted again. The error text is put together before this because it reads the
                // process's output.
                unmount();
                return false;
            }
            QThread::msleep(5);
        }
        return true;
    }

    // Unmounted and its program ended, so that its statistics are written.
    void unmount()
    {
        if (!m_process)
            return;
        // A plain umount fails while something still has a file open there. The -l form then takes
        // the mount out of the tree at once, so that the next mount finds the place free. Callers
        // destroy their Core first to let the plain form work.
        if (mountedAt(m_mountPoint) && QProcess::execute(QStringLiteral("umount"), {m_mountPoint}) != 0)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), m_mountPoint});
        // The wait for the program's own end matters for stat(), which reads what it writes there.
        // A program that does not end within 10 seconds is killed, and may then leave no figures.
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
        m_process.reset();
    }

    // A figure of the statistics the last mount wrote at its end; -1 when it has none.
    qint64 stat(const QByteArray &key) const
    {
        // The '=' is part of what is compared, so "cut" does not match a longer key that begins
        // the same way. A line "changes=412" gives 412 for "changes". Ask only after unmount().
        const QList<QByteArray> lines = readAll(m_statsFile).split('\n');
        for (const QByteArray &line : lines) {
            if (line.startsWith(key + '='))
                return line.mid(key.size() + 1).toLongLong();
        }
        return -1;
    }

private:
    QString m_program, m_backing, m_mountPoint, m_statsFile;
    std::unique_ptr<QProcess> m_process;
};

// ---- the core, as the window drives it

// Until done() or timeoutMs; events are handled as they come, without QTest's sleeps.
template<typename Done>
bool waitFor(Done done, int timeoutMs)
{
    // Asked before there is a loop, so a condition already met costs no wait. done() runs again
    // and again, every 2 ms, so it must be cheap and change nothing.
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(2);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    // Asked once more after the loop, since the time limit ends the loop too: a condition met just
    // as the time ran out still counts.
    return done();
}

// One start of the installer on the stick at root: the drive search, the recovery and the
// version check, then an Install where asked.
class Core
{
public:
    Core(const QString &root, ThreadedServer &server, const QList<QByteArray> &keys, const QString &settingsFile)
    {
        InstallerSeams seams = isolatedSeams();
        // The search is given one volume, the folder at root, under the label this test uses. The
        // same class so runs on a plain folder for the reference and on the mounted device for the
        // crash points.
        seams.volumes = [root] { return QList<Volume>{folderVolume(root, label)}; };
        // A mount again may get another device number: the stick is the same.
        seams.volumeIdentity = [](const QString &) { return QStringLiteral("the crash stick"); };
        // The settings file outlives the Core. The starts within a job share what earlier ones
        // stored there, as one computer would, and job() clears it with the temporary folder
        // before the next job.
        seams.settingsFile = settingsFile;
        useServer(&seams, server);
        seams.packagePublicKeys = keys;
        seams.downloadRetryDelaysMs = {20, 40, 80};
        seams.transferTimeoutMs = 10000;
        m_installation = std::make_unique<Installation>(seams);
        // Connected before start() calls anything, so the list of reports begins with the first
        // one. start() and install() judge the outcome by the last report in it.
        QObject::connect(m_installation.get(), &Installation::statusChanged, [this](const Installation::Status &status) {
            m_reports.append(status.report);
            // Once set it stays set, whatever is reported later. The promise to the user was made
            // at that moment, and recoverAndCheck holds the stick to it.
            if (status.report == Report::Installed)
                installedSaid = true;
        });
    }

    // Until the start ends in a report; true when that is ReadyToInstall.
    bool start(int boundMs = 30000)
    {
        if (!m_installation->findStick()) {
            end = QStringLiteral("no stick found");
            return false;
        }
        m_installation->resume();
        // The reports at which a start comes to rest. One missing here would make start() wait out
        // its whole limit and call the run "no end within 30000 ms", although the installer had
        // stopped.
        static const QList<Report> ends = {Report::UntrustedJournal, Report::RecoveryFailed, Report::WentAway,
                                           Report::ReadyToInstall,   Report::VersionAborted, Report::VersionError,
                                           Report::OlderThanStick,   Report::OlderThanSeen};
        // Both conditions are needed: a report from the list does not count as the end while the
        // recovery is still running. The check for an empty list comes before last(), which must
        // not be called on one.
        const bool ended = waitFor(
            [&] { return !m_installation->isRecovering() && !m_reports.isEmpty() && ends.contains(m_reports.last()); },
            boundMs);
        end = ended ? name(m_reports.last()) : QStringLiteral("no end within %1 ms").arg(boundMs);
        // An end such as VersionError is a proper end but not a ready one. The result is then
        // false, end holds the name, and run() does not go on to Install.
        return ended && m_reports.last() == Report::ReadyToInstall;
    }

    // Install, until it ends in a report; true when that is Installed.
    bool install(int boundMs = 60000)
    {
        // install() gives no result of its own here, so the counter before and after tells whether
        // anything began. Without this check a refused Install would look finished at once, as
        // isRunning() would be false from the start.
        const quint64 moves = m_installation->moves();
        m_installation->install();
        if (m_installation->moves() == moves) {
            end = QStringLiteral("install did not start: ") + (m_reports.isEmpty() ? QString() : name(m_reports.last()));
            return false;
        }
        const bool ended = waitFor([&] { return !m_installation->isRunning(); }, boundMs);
        end = ended ? name(m_reports.last()) : QStringLiteral("no end within %1 ms").arg(boundMs);
        // Both the stage and the last report have to say Installed. A run that passed Installed
        // and then reported something else does not count as a success, though installedSaid stays
        // true for it.
        return ended && m_installation->stage() == Stage::Installed && m_reports.last() == Report::Installed;
    }

    QString said() const
    {
        QStringList names;
        for (Report report : m_reports)
            names.append(name(report));
        return names.join(QLatin1Char(' '));
    }

    static QString name(Report report) { return QString::fromLatin1(QMetaEnum::fromType<Report>().valueToKey(int(report))); }

    // Either a report's name or a phrase such as "no end within 30000 ms". Worker::run passes on
    // only the first word, here "no", because the result line is read back word by word.
    QString end;
    bool installedSaid = false;

private:
    std::unique_ptr<Installation> m_installation;
    QList<Report> m_reports;
};

// ---- the kit every worker shares: releases, start states, the states to expect

struct Kit
{
    // The kit lies on disk and each process loads it from there. Nothing but the public key is
    // stored, so workers can check and serve releases but not sign any. A scenario's folder holds
    // start, old.state and new.state.
    QString dir;
    QList<QByteArray> keys;
    QMap<QString, Release> releases;

    QString scenarioDir(const QString &scenario) const { return dir + QLatin1Char('/') + scenario; }
    State oldState(const QString &scenario) const { return loadState(scenarioDir(scenario) + QStringLiteral("/old.state")); }
    State newState(const QString &scenario) const { return loadState(scenarioDir(scenario) + QStringLiteral("/new.state")); }

    bool load(const QString &from)
    {
        dir = from;
        keys = {readAll(dir + QStringLiteral("/key.pub"))};
        for (const char *name : {"A", "B"}) {
            Release release;
            const QString base = dir + QLatin1Char('/') + QLatin1String(name);
            release.version = QString::fromUtf8(readAll(base + QStringLiteral(".version")));
            release.zip = readAll(base + QStringLiteral(".zip"));
            release.manifest = readAll(base + QStringLiteral(".manifest.json"));
            release.document = readAll(base + QStringLiteral(".json"));
            if (release.version.isEmpty() || release.zip.isEmpty() || release.manifest.isEmpty() || release.document.isEmpty())
                return false;
            releases.insert(QLatin1String(name), release);
        }
        // A key file that is missing or has another length than 32 bytes makes the load fail here,
        // rather than letting every installation later end on an untrusted document.
        return keys.first().size() == 32;
    }

    void serve(ThreadedServer &server, const QString &scenario) const
    {
        QString name;
        for (const Scenario &s : scenarios)
            if (scenario == QLatin1String(s.name))
                name = QLatin1String(s.release);
        const Release release = releases.value(name);
        TestHttpsServer::Route package = TestHttpsServer::Route::reply(200, release.zip, "application/zip");
        package.ranges = true;
        // The old routes go in the same call that sets the new ones, so after a change of scenario
        // the host offers one release and nothing of the other. The lambda holds references to
        // local variables and must have run by the time serve() returns.
        server.call([&] {
            server.server->clearRoutes();
            server.server->setRoute(versionPath, TestHttpsServer::Route::reply(200, release.document, "application/json"));
            server.server->setRoute(release.zipPath(), package);
            server.server->setRoute(QStringLiteral("/download/") + manifestPathOf(release.version),
                                    TestHttpsServer::Route::reply(200, release.manifest, "application/json"));
        });
    }
};

// The kit made at dir: A and B signed and listed by the publishing tool, and each
// scenario's start state with the state a whole run of it leaves, run on a plain folder.
QString makeKit(const QString &dir, Kit *kit)
{
#if !defined(TAVO_TEST_PYTHON) || !defined(TAVO_TEST_HOST_DIR)
    Q_UNUSED(dir);
    Q_UNUSED(kit);
    // parentMain looks for the beginning "no Python" and skips the test on it. Other words here
    // would turn the skip into a failure.
    return QStringLiteral("no Python to run the publishing tool with");
#else
    TestSigningKey key;
    QString error;
    if (!key.generate(&error))
        return error;
    if (!writeAll(dir + QStringLiteral("/key.pub"), key.publicKey()))
        return QStringLiteral("cannot write the key");
    const QList<std::pair<const char *, QList<Entry>>> made = {{"A", releaseA()}, {"B", releaseB()}};
    // Counts the releases up: A becomes version 6.1 with serial 1, B version 6.2 with serial 2. B
    // must come out newer than A, since the update installs it over A.
    int serial = 1;
    for (const auto &[name, entries] : made) {
        const QString base = dir + QLatin1Char('/') + QLatin1String(name);
        const QString version = QStringLiteral("6.%1").arg(serial);
        error = writeZip(base + QStringLiteral(".zip"), entries);
        if (!error.isEmpty())
            return error;
        const QByteArray manifest = manifestByPublisher(QStringLiteral(TAVO_TEST_PYTHON), QStringLiteral(TAVO_TEST_HOST_DIR),
                                                        base + QStringLiteral(".zip"), version, &error);
        if (manifest.isEmpty())
            return error;
        const QByteArray document =
            signedVersionJsonV3(key, version, readAll(base + QStringLiteral(".zip")), manifest, serial++, &error);
        if (!error.isEmpty())
            return error;
        if (!writeAll(base + QStringLiteral(".manifest.json"), manifest) || !writeAll(base + QStringLiteral(".json"), document)
            || !writeAll(base + QStringLiteral(".version"), version.toUtf8()))
            return QStringLiteral("cannot write release %1").arg(QLatin1String(name));
    }
    if (!kit->load(dir))
        return QStringLiteral("the kit made cannot be read");

    ThreadedServer server;
    if (!server.start())
        return QStringLiteral("the test server did not start");
    // Every reference run works in this one folder and leaves its end state there. The steps below
    // use that: after "whole" it holds A, after "update" B, and the next start states are copied
    // from it. Their order must therefore stay as it is.
    const QString plain = dir + QStringLiteral("/plain");
    const QString temp = dir + QStringLiteral("/plain-temp");
    // Runs scenario on a copy of its start state; its end state is what to expect.
    const auto reference = [&](const QString &scenario) -> QString {
        const QString start = kit->scenarioDir(scenario) + QStringLiteral("/start");
        if (!copyTree(start, plain) || !removeTree(temp) || !QDir().mkpath(temp))
            return QStringLiteral("cannot copy the start of %1").arg(scenario);
        useTemporaryFolder(temp);
        kit->serve(server, scenario);
        {
            // The braces end this Core before the folder is read below, so new.state describes a
            // finished installation and not one still at work.
            Core core(plain, server, kit->keys, temp + QStringLiteral("/installer.ini"));
            if (!core.start() || !core.install())
                return QStringLiteral("scenario %1 does not install without a fault: %2 (%3)").arg(scenario, core.end, core.said());
        }
        State old = stateOf(start);
        if (scenario == QLatin1String("leftover")) {
            // A start without a fault finishes the earlier clean-up first.
            old.remove(InstallJournal::fileName());
            // The folder's own key ends in '/', so this prefix takes out the holding folder
            // together with its contents. keys() gives a list of its own, which makes removing
            // from the map inside the loop harmless.
            for (const QString &path : old.keys())
                if (path.startsWith(InstallJournal::holdingName() + QLatin1Char('/')))
                    old.remove(path);
        }
        if (!saveState(kit->scenarioDir(scenario) + QStringLiteral("/old.state"), old)
            || !saveState(kit->scenarioDir(scenario) + QStringLiteral("/new.state"), stateOf(plain)))
            return QStringLiteral("cannot save the states of %1").arg(scenario);
        return QString();
    };
    const auto startOf = [&](const QString &scenario) { return kit->scenarioDir(scenario) + QStringLiteral("/start"); };

    if (!QDir().mkpath(startOf(QStringLiteral("whole"))) || !makeFiles(startOf(QStringLiteral("whole")), oldInstallation)
        || !QFile::link(QStringLiteral("a.tav"), startOf(QStringLiteral("whole")) + QStringLiteral("/My Songs/latest.tav")))
        return QStringLiteral("cannot make the old installation");
    if (const QString problem = reference(QStringLiteral("whole")); !problem.isEmpty())
        return problem;
    // Release A as a whole installation left it.
    const QString holdingA = dir + QStringLiteral("/holding-A");
    // Kept apart because the update's reference run overwrites plain, and A with the user's files
    // around it is needed again for "leftover".
    if (!copyTree(plain, holdingA) || !copyTree(holdingA, startOf(QStringLiteral("update"))))
        return QStringLiteral("cannot keep release A");
    if (const QString problem = reference(QStringLiteral("update")); !problem.isEmpty())
        return problem;
    // The damaged file keeps its length: Qt6Gui.dll is 16384 + 11 * 512 = 22016 bytes before and
    // after, with other content. A check by size alone would not find it, so this scenario needs
    // one by content.
    if (!copyTree(plain, startOf(QStringLiteral("mend")))
        || !writeFile(startOf(QStringLiteral("mend")) + QStringLiteral("/Windows/Qt6Gui.dll"),
                      randomBytes(QFileInfo(plain + QStringLiteral("/Windows/Qt6Gui.dll")).size(), 999)))
        return QStringLiteral("cannot damage release B");
    if (const QString problem = reference(QStringLiteral("mend")); !problem.isEmpty())
        return problem;
    const QString leftover = startOf(QStringLiteral("leftover"));
    if (!copyTree(holdingA, leftover)
        || !makeFiles(leftover + QLatin1Char('/') + InstallJournal::holdingName(),
                      {{"Windows/Qt5Gui.dll", "what an earlier clean-up left"},
                       {"Windows/platforms/qminimal.dll", "left too"}}))
        return QStringLiteral("cannot make the leftover");
    // The journal says that the installation is complete and names the holding folder, which is
    // still there with two files. This is the stick after an installation whose last step, the
    // clean-up, did not finish.
    InstallJournal left;
    left.state = InstallJournal::State::Complete;
    left.holding = InstallJournal::holdingName();
    if (!left.write(leftover, &error))
        return error;
    if (const QString problem = reference(QStringLiteral("leftover")); !problem.isEmpty())
        return problem;
    // Both scenarios install B over the same user files, so they must end alike. If they do not,
    // one of the expected states is wrong, and every crash point measured against it would be
    // judged wrongly.
    if (kit->newState(QStringLiteral("mend")) != kit->newState(QStringLiteral("update")))
        return QStringLiteral("the mend does not leave what the update left: ")
            + difference(kit->newState(QStringLiteral("mend")), kit->newState(QStringLiteral("update")));
    return QString();
#endif
}

// ---- one crash point, in a worker

struct Worker
{
    QString program; // faultystick
    Kit kit;
    QString dir;
    // What the device stores, seen without it: the start state goes in here before a mount, and
    // after a pull this is what the stick kept. The installer itself works on mountPoint().
    QString backing() const { return dir + QStringLiteral("/backing"); }
    QString mountPoint() const { return dir + QStringLiteral("/stick"); }
    QString sibling() const { return dir + QStringLiteral("/User Files"); }
    QString temp() const { return dir + QStringLiteral("/tmp"); }
    QString settings() const { return temp() + QStringLiteral("/installer.ini"); }
    std::unique_ptr<ThreadedServer> server;
    State siblingState;
    bool verbose = false;

    QString prepare()
    {
        // A worker before this one, ended on a job, left its stick mounted.
        if (mountedAt(mountPoint()))
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), mountPoint()});
        server = std::make_unique<ThreadedServer>();
        if (!server->start())
            return QStringLiteral("the test server did not start");
        if (!QDir().mkpath(mountPoint()) || !QDir().mkpath(sibling()) || !makeFiles(sibling(), siblingFiles))
            return QStringLiteral("cannot make the worker's folders");
        // Taken once for the worker's life. A job that changes the folder beside the stick so
        // makes the later jobs of this worker fail as well; the first failure is the one to look
        // at.
        siblingState = stateOf(sibling());
        return QString();
    }

    Stick stick() const { return Stick(program, backing(), mountPoint(), dir + QStringLiteral("/stats")); }

    static QStringList cutOptions(const QString &form, int n)
    {
        // No number, or 0, means a device that is not cut, in either form. For N = 5 in the form
        // "unsynced" the options are --cut-after 5 --lose-unsynced.
        if (n <= 0)
            return {};
        QStringList options = {QStringLiteral("--cut-after"), QString::number(n)};
        if (form == QLatin1String("unsynced"))
            options.append(QStringLiteral("--lose-unsynced"));
        return options;
    }

    void note(const QString &what) const
    {
        // Goes to standard error because standard output belongs to the protocol: the parent takes
        // a line there as the answer to the job in hand.
        if (verbose)
            std::cerr << qPrintable(what) << std::endl;
    }

    // One start under the device with options, and an Install where asked; the changes
    // counted, whether the cut came, whether a start said Installed.
    struct Run
    {
        QString error; // the driver's own trouble
        qint64 changes = -1;
        bool cut = false;
        bool installedSaid = false;
        bool installed = false;
        QString ended; // the report the run ended with
    };
    Run run(const QStringList &options, bool install)
    {
        // The order is fixed: the Core must be gone before the unmount, so that nothing on the
        // stick is open, and the unmount must come before stat(), because the figures are written
        // when the device program ends. A result with error set says nothing about the
        // installation.
        Run result;
        Stick device = stick();
        if (!device.mount(options, &result.error))
            return result;
        {
            Core core(mountPoint(), *server, kit.keys, settings());
            const bool ready = core.start();
            if (ready && install)
                result.installed = core.install();
            result.installedSaid = core.installedSaid;
            result.ended = core.end.section(QLatin1Char(' '), 0, 0);
            note(QStringLiteral("  start %1: %2").arg(options.join(QLatin1Char(' ')), core.said()));
        }
        device.unmount();
        result.changes = device.stat("changes");
        result.cut = device.stat("cut") == 1;
        if (verbose)
            note(QStringLiteral("  the stick then, against the old: %1").arg(difference(stateOf(backing()), m_oldState, 100)));
        return result;
    }

    // The count of a scenario's changes without a fault, and that it ends as the plain folder did.
    QString count(const QString &scenario, qint64 *changes)
    {
        // A run without a cut gives the number of crash points there are to try. It is also
        // compared with the plain folder's end state, so that a difference made by the device
        // itself is found here and not blamed on a pull.
        const Run counted = run({}, true);
        if (!counted.error.isEmpty())
            return counted.error;
        *changes = counted.changes;
        if (counted.changes < 0)
            return QStringLiteral("the device counts no changes");
        if (!counted.installed)
            return QStringLiteral("does not install on the device without a fault");
        if (const QString d = difference(stateOf(backing()), kit.newState(scenario)); !d.isEmpty())
            return QStringLiteral("ends otherwise on the device: ") + d;
        return QString();
    }

    // After the crash runs: a start without a fault, the invariant, then Install to the end.
    // With recoveryChanges: what that start changed, counted on a mount of its own.
    QString recoverAndCheck(const QString &scenario, bool installedSaid, qint64 *recoveryChanges)
    {
        const State oldState = kit.oldState(scenario);
        const State newState = kit.newState(scenario);
        Stick device = stick();
        QString error;
        if (!device.mount({}, &error))
            return error;
        QStringList faults;
        auto core = std::make_unique<Core>(mountPoint(), *server, kit.keys, settings());
        const bool ready = core->start();
        note(QStringLiteral("  recovery: %1").arg(core->said()));
        // Read through the mount while the Core still lives, right after the recovery and before
        // any Install. This is the moment the rule is about: exactly the old state or exactly the
        // new one, nothing between.
        const State held = stateOf(mountPoint());
        const bool isOld = held == oldState;
        const bool isNew = held == newState;
        if (!isOld && !isNew) {
            const int toOld = differingPaths(held, oldState), toNew = differingPaths(held, newState);
            // Chooses only which comparison the message shows; the fault stands either way. With 3
            // paths different from the old state and 20 from the new, the old one is named. A tie
            // goes to the old.
            const bool nearerOld = toOld <= toNew;
            faults.append(QStringLiteral("holds neither: nearest the %1 release, %2 paths differ: %3")
                              .arg(nearerOld ? QStringLiteral("old") : QStringLiteral("new"))
                              .arg(std::min(toOld, toNew))
                              .arg(difference(held, nearerOld ? oldState : newState)));
        }
        // Holding the old release is a valid outcome by itself, but not once a start has told the
        // user Installed. That may have been the run that was cut or this recovery.
        if ((installedSaid || core->installedSaid) && !isNew)
            faults.append(QStringLiteral("a start said Installed, the stick does not hold the new release"));
        if (!ready)
            faults.append(QStringLiteral("the start without a fault ended %1 (%2)").arg(core->end, core->said()));
        if (const QString d = difference(stateOf(sibling()), siblingState); !d.isEmpty())
            faults.append(QStringLiteral("the folder beside the stick changed: ") + d);
        // The recovery's changes are written only when the device ends, so counting them costs an
        // unmount and another start. A fault takes the same way, to have the figure before
        // returning. Without either, as in a double that held, the check goes on with the same
        // Core.
        if (!faults.isEmpty() || recoveryChanges) {
            core.reset();
            device.unmount();
            if (recoveryChanges)
                *recoveryChanges = device.stat("changes");
            if (!faults.isEmpty())
                return faults.join(QStringLiteral("; "));
            if (!device.mount({}, &error))
                return error;
            core = std::make_unique<Core>(mountPoint(), *server, kit.keys, settings());
            if (!core->start())
                return QStringLiteral("the start again ended %1 (%2)").arg(core->end, core->said());
        }
        // Holding a whole release is not enough: the stick must also be usable. The next Install
        // has to succeed and end in the new state, whichever of the two the recovery left.
        if (!core->install())
            faults.append(QStringLiteral("the next Install ended %1 (%2)").arg(core->end, core->said()));
        note(QStringLiteral("  install again: %1").arg(core->said()));
        if (const QString d = difference(stateOf(mountPoint()), newState); !d.isEmpty())
            faults.append(QStringLiteral("the next Install leaves: ") + d);
        core.reset();
        device.unmount();
        return faults.join(QStringLiteral("; "));
    }

    // A job line, answered by a result line:
    //   count S F                -> "changes C"
    //   single S F N [SNAPSHOT]  -> "ok|FAIL changes C cut X recovery R ..."
    //   double S F N M SNAPSHOT INSTALLED -> "ok|FAIL changes C cut X ...": from the first
    //                                        pull's stick and whether that run said Installed
    State m_oldState; // the scenario's, for what verbose runs say

    QString job(const QStringList &words)
    {
        const QString kind = words.value(0), scenario = words.value(1), form = words.value(2);
        m_oldState = kit.oldState(scenario);
        // The settings file lies in there too, so the job begins as on a computer that has not
        // seen this stick, and no result depends on the jobs this worker ran before.
        if (!removeTree(temp()) || !QDir().mkpath(temp()))
            return QStringLiteral("FAIL cannot reset the temporary folder");
        useTemporaryFolder(temp());
        kit.serve(*server, scenario);
        if (!copyTree(kit.scenarioDir(scenario) + QStringLiteral("/start"), backing()))
            return QStringLiteral("FAIL cannot copy the start state");
        if (kind == QLatin1String("count")) {
            qint64 changes = -1;
            const QString problem = count(scenario, &changes);
            return problem.isEmpty() ? QStringLiteral("ok changes %1").arg(changes)
                                     : QStringLiteral("FAIL changes %1 %2").arg(changes).arg(problem);
        }
        QString result;
        bool installedSaid = false;
        if (kind == QLatin1String("double")) {
            // The first pull's stick as it kept it; the second pull comes inside the next
            // start's recovery.
            if (!copyTree(words.value(5), backing()))
                return QStringLiteral("FAIL cannot copy the snapshot");
            // Without an Install, so that the second pull can fall only in what a start does by
            // itself. The number M counts the changes of this mount and begins again at 1.
            const Run second = run(cutOptions(form, words.value(4).toInt()), false);
            if (!second.error.isEmpty())
                return QStringLiteral("FAIL ") + second.error;
            // The word of either run binds. If the first one said Installed before its pull, the
            // stick must hold the new release even though the second start said nothing of it.
            installedSaid = words.value(6) == QLatin1String("1") || second.installedSaid;
            result = QStringLiteral("changes %1 cut %2 ended %3").arg(second.changes).arg(int(second.cut)).arg(second.ended);
        } else {
            const Run crash = run(cutOptions(form, words.value(3).toInt()), true);
            if (!crash.error.isEmpty())
                return QStringLiteral("FAIL ") + crash.error;
            installedSaid = crash.installedSaid;
            result = QStringLiteral("changes %1 cut %2 installed %3 ended %4")
                         .arg(crash.changes)
                         .arg(int(crash.cut))
                         .arg(int(installedSaid))
                         .arg(crash.ended);
            // Must come before recoverAndCheck, which repairs the stick and installs on it. Only
            // here does the backing folder still hold what the pull left, which the doubles begin
            // from.
            if (words.size() > 4 && !copyTree(backing(), words.at(4)))
                return QStringLiteral("FAIL cannot keep the snapshot");
        }
        qint64 recoveryChanges = -1;
        const bool kept = kind == QLatin1String("single") && words.size() > 4;
        const QString problem = recoverAndCheck(scenario, installedSaid, kept ? &recoveryChanges : nullptr);
        if (kept)
            result += QStringLiteral(" recovery %1").arg(recoveryChanges);
        // The figures come first and the free text after " | ". figure() takes the first match, so
        // words in a problem's description cannot hide a figure that is present.
        return (problem.isEmpty() ? QStringLiteral("ok ") : QStringLiteral("FAIL ")) + result
            + (problem.isEmpty() ? QString() : QStringLiteral(" | ") + problem);
    }
};

int workerMain(const QStringList &args)
{
    Worker worker;
    worker.program = args.value(0);
    worker.dir = args.value(2);
    if (!worker.kit.load(args.value(1))) {
        std::cout << "FAIL the kit cannot be read" << std::endl;
        return 1;
    }
    if (const QString problem = worker.prepare(); !problem.isEmpty()) {
        std::cout << "FAIL " << qPrintable(problem) << std::endl;
        return 1;
    }
    // One line in, one line out, in the same order; Pool matches answers to jobs by that alone.
    // The std::endl flushes, without which the parent would wait for an answer still in the
    // buffer. The end of the input ends the worker.
    std::string line;
    while (std::getline(std::cin, line)) {
        const QStringList words = QString::fromStdString(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        std::cout << qPrintable(worker.job(words)) << std::endl;
    }
    return 0;
}

// ---- the parent: the workers and the summary

class Pool
{
public:
    Pool(int size, const QString &program, const QString &kitDir, const QString &workDir)
    {
        for (int i = 0; i < size; ++i) {
            auto process = std::make_unique<QProcess>();
            const QString dir = workDir + QStringLiteral("/w%1").arg(i);
            QDir().mkpath(dir);
            // Opened for appending because a worker that died is started again with the same file,
            // and the log of the crash should still be there.
            process->setStandardErrorFile(dir + QStringLiteral("/log"), QIODevice::Append);
            process->setProgram(QCoreApplication::applicationFilePath());
            process->setArguments({QStringLiteral("--worker"), program, kitDir, dir});
            process->start();
            m_workers.push_back(std::move(process));
        }
        m_restarts.resize(m_workers.size(), 0);
    }
    ~Pool()
    {
        for (auto &process : m_workers) {
            // The end of its input lets a worker leave its loop and return by itself. One that has
            // not ended after 30 seconds is killed.
            process->closeWriteChannel();
            if (!process->waitForFinished(30000))
                process->kill();
        }
    }

    // Each job's result line, in the order given.
    QStringList run(const QStringList &jobs)
    {
        // running[w] is the index of the job that worker w has in hand, or -1. A worker gets one
        // job at a time and the next with its answer, so slow jobs do not hold up the others, and
        // the index puts each answer in the place of its job.
        QStringList results(jobs.size());
        qsizetype next = 0, done = 0;
        QEventLoop loop;
        std::vector<qsizetype> running(m_workers.size(), -1);
        std::vector<QMetaObject::Connection> connections;
        const auto give = [&](size_t w) {
            if (next >= jobs.size())
                return;
            running[w] = next;
            m_workers[w]->write(jobs.at(next++).toUtf8() + '\n');
        };
        for (size_t w = 0; w < m_workers.size(); ++w) {
            QProcess *process = m_workers[w].get();
            connections.push_back(QObject::connect(process, &QProcess::readyReadStandardOutput, [&, w, process] {
                while (process->canReadLine()) {
                    const QString line = QString::fromUtf8(process->readLine()).trimmed();
                    // A line from a worker with no job in hand answers nothing and is dropped.
                    // With an index of -1 the next line would write outside the list.
                    if (running[w] < 0)
                        continue;
                    results[running[w]] = line;
                    running[w] = -1;
                    ++done;
                    give(w);
                }
                if (done == jobs.size())
                    loop.quit();
            }));
            connections.push_back(QObject::connect(process, &QProcess::finished, [&, w, process] {
                // A worker that ends with a job in hand will not answer it any more, so the job is
                // counted here as failed. Otherwise done would never reach the number of jobs and
                // the loop would not end.
                if (running[w] >= 0) {
                    results[running[w]] = process->exitStatus() == QProcess::CrashExit
                        ? QStringLiteral("FAIL the worker crashed")
                        : QStringLiteral("FAIL the worker ended with %1").arg(process->exitCode());
                    running[w] = -1;
                    ++done;
                }
                // A worker the installation took down starts again for the jobs left.
                if (next < jobs.size() && m_restarts[w]++ < 3) {
                    // Three restarts a worker, counted over the life of the pool and not for one
                    // call. An installation that crashes every time so ends in failures and does
                    // not restart for ever.
                    process->start();
                    give(w);
                }
                const bool anyAlive = std::any_of(m_workers.cbegin(), m_workers.cend(), [](const auto &worker) {
                    return worker->state() != QProcess::NotRunning;
                });
                // With no worker left, nobody would take the remaining jobs and no signal would
                // come to end the loop. They are answered here as failures. The state is asked
                // after the restart above, so a worker just started counts as alive.
                while (!anyAlive && next < jobs.size()) {
                    results[next++] = QStringLiteral("FAIL no worker");
                    ++done;
                }
                if (done == jobs.size())
                    loop.quit();
            }));
            give(w);
        }
        // With an empty list both numbers are 0 and the loop is not entered; no answer would come
        // to end it.
        if (done < jobs.size())
            loop.exec();
        // The processes outlive this call, but the connected functions refer to its local
        // variables. Left connected, they would use these after the return, at the latest when the
        // pool closes its workers.
        for (const auto &connection : connections)
            QObject::disconnect(connection);
        return results;
    }

private:
    std::vector<std::unique_ptr<QProcess>> m_workers;
    std::vector<int> m_restarts;
};

// Gives the number after a word of a result line: for "ok changes 120 cut 1 installed 0 ended
// WentAway recovery 14" the key "recovery" gives 14. A key that is not there gives -1, so a
// failure without figures does not pass for a run with 0 changes.
qint64 figure(const QString &result, const QString &key)
{
    const QStringList words = result.split(QLatin1Char(' '));
    const qsizetype at = words.indexOf(key);
    return at >= 0 && at + 1 < words.size() ? words.at(at + 1).toLongLong() : -1;
}

QString skip(const QString &why)
{
    std::cout << "SKIPPED: " << qPrintable(why) << std::endl;
    return why;
}

int parentMain(const QString &program)
{
    // What the installation logs goes to the workers' own logs; here it would bury the summary.
    if (qEnvironmentVariableIsEmpty("CRASHPOINTS_ONLY"))
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    QElapsedTimer clock;
    clock.start();
    if (program.isEmpty() || !QFileInfo(program).isExecutable()) {
        skip(QStringLiteral("faultystick is not built (it needs libfuse3-dev)"));
        return skipped;
    }
    if (geteuid() != 0) {
        skip(QStringLiteral("mounting the faulty stick needs root"));
        return skipped;
    }
    if (!QFileInfo(QStringLiteral("/dev/fuse")).exists()) {
        skip(QStringLiteral("there is no /dev/fuse"));
        return skipped;
    }
    // Declared before the pool and therefore destroyed after it: the workers have ended by the
    // time their folders are removed.
    QTemporaryDir work(QDir::tempPath() + QStringLiteral("/crashpoints-XXXXXX"));
    if (!work.isValid()) {
        std::cout << "cannot make a working folder" << std::endl;
        return 1;
    }
    {
        // Where the machine cannot mount it at all, nothing here can run.
        const QString probe = work.filePath(QStringLiteral("probe"));
        QDir().mkpath(probe + QStringLiteral("/backing"));
        QDir().mkpath(probe + QStringLiteral("/stick"));
        Stick stick(program, probe + QStringLiteral("/backing"), probe + QStringLiteral("/stick"),
                    probe + QStringLiteral("/stats"));
        QString error;
        if (!stick.mount({}, &error)) {
            skip(error);
            return skipped;
        }
    }
    const QString kitDir = work.filePath(QStringLiteral("kit"));
    const QString snapshots = work.filePath(QStringLiteral("snapshots"));
    QDir().mkpath(kitDir);
    QDir().mkpath(snapshots);
    for (const Scenario &scenario : scenarios)
        QDir().mkpath(kitDir + QLatin1Char('/') + QLatin1String(scenario.name));
    Kit kit;
    if (const QString problem = makeKit(kitDir, &kit); !problem.isEmpty()) {
        if (problem.startsWith(QLatin1String("no Python"))) {
            skip(problem);
            return skipped;
        }
        std::cout << "the kit: " << qPrintable(problem) << std::endl;
        return 1;
    }
    std::cout << "kit made in " << clock.elapsed() / 1000.0 << " s" << std::endl;

    const QString only = qEnvironmentVariable("CRASHPOINTS_ONLY");
    if (!only.isEmpty()) {
        const QStringList parts = only.split(QLatin1Char('/'));
        // This worker runs in the parent's own process, so a debugger can be set on the
        // installation directly and what it notes appears on the terminal.
        Worker worker;
        worker.program = program;
        worker.kit = kit;
        worker.dir = work.filePath(QStringLiteral("only"));
        worker.verbose = true;
        if (const QString problem = worker.prepare(); !problem.isEmpty()) {
            std::cout << qPrintable(problem) << std::endl;
            return 1;
        }
        // The parts follow in the order job() expects: "update/cut/17" becomes "single update cut
        // 17", and "update/cut/17/3" becomes "double update cut 17 3", to which the snapshot and
        // the first run's Installed are added below.
        QStringList words = {parts.size() > 3 ? QStringLiteral("double") : QStringLiteral("single")};
        words += parts;
        if (parts.size() == 3 && parts.at(2) == QLatin1String("count"))
            words = QStringList{QStringLiteral("count"), parts.at(0), parts.at(1)};
        if (parts.size() > 3) {
            // The first pull's stick, kept, for the second.
            const QString snapshot = work.filePath(QStringLiteral("only-snapshot"));
            const QString first = worker.job({QStringLiteral("single"), parts.at(0), parts.at(1), parts.at(2), snapshot});
            std::cout << "first crash point: " << qPrintable(first) << std::endl;
            words += {snapshot, QString::number(figure(first, QStringLiteral("installed")))};
        }
        const QString result = worker.job(words);
        std::cout << qPrintable(only) << ": " << qPrintable(result) << std::endl;
        return result.startsWith(QLatin1String("ok")) ? 0 : 1;
    }

    int size = qEnvironmentVariableIntValue("CRASHPOINTS_WORKERS");
    if (size <= 0)
        size = QThread::idealThreadCount();
    const int fixedStride = qEnvironmentVariableIntValue("CRASHPOINTS_DOUBLE_STRIDE");
    // At least 2. A variable that is set but holds no number reads as 0, and the stride further
    // down divides by this.
    const int perFirst = qEnvironmentVariableIsSet("CRASHPOINTS_DOUBLE_PER")
        ? std::max(2, qEnvironmentVariableIntValue("CRASHPOINTS_DOUBLE_PER"))
        : 16;
    int widestStride = 1;
    Pool pool(size, program, kitDir, work.path());

    QStringList counts;
    for (const Scenario &scenario : scenarios)
        for (const char *form : forms)
            counts.append(QStringLiteral("count %1 %2").arg(QLatin1String(scenario.name), QLatin1String(form)));
    const QStringList counted = pool.run(counts);
    int failures = 0;
    QMap<QString, qint64> totals;
    for (qsizetype i = 0; i < counts.size(); ++i) {
        // The key is scenario and form, "whole cut" from "count whole cut". It joins the tables of
        // this function, and put into a job line it gives two words again.
        const QString key = counts.at(i).section(QLatin1Char(' '), 1);
        std::cout << qPrintable(counts.at(i)) << ": " << qPrintable(counted.at(i)) << std::endl;
        if (!counted.at(i).startsWith(QLatin1String("ok"))) {
            if (counted.at(i).contains(QLatin1String("counts no changes"))) {
                skip(QStringLiteral("the faulty stick counts no changes (no --cut-after): no crash point can run"));
                return skipped;
            }
            // Such a pair gets no entry in totals, so none of its crash points run: without a
            // correct run there is nothing to measure them by. The failure still counts for the
            // exit code.
            ++failures;
            continue;
        }
        totals.insert(key, figure(counted.at(i), QStringLiteral("changes")));
    }

    // Every single point, each stick kept as the pull left it for a second pull.
    QStringList singles;
    const auto snapshotOf = [&](const QString &key, qint64 n) {
        return QStringLiteral("%1/%2-%3").arg(snapshots, QString(key).replace(QLatin1Char(' '), QLatin1Char('-'))).arg(n);
    };
    const qint64 singleStride = std::max(1, qEnvironmentVariableIntValue("CRASHPOINTS_SINGLE_STRIDE"));
    for (auto it = totals.cbegin(); it != totals.cend(); ++it) {
        // Goes one past the last change, so that the final run is not cut at all and must simply
        // succeed. With 100 changes and a stride of 30 the points are 1, 31, 61, 91, 100 and 101.
        for (qint64 n = 1; n <= it.value() + 1; ++n) {
            // A stride keeps the last change and the run past it.
            if ((n - 1) % singleStride != 0 && n < it.value())
                continue;
            singles.append(QStringLiteral("single %1 %2 %3").arg(it.key()).arg(n).arg(snapshotOf(it.key(), n)));
        }
    }
    std::cout << "running " << singles.size() << " single crash points on " << size << " workers" << std::endl;
    const QStringList singled = pool.run(singles);

    struct Row
    {
        int run = 0, held = 0;
        qint64 least = -1, most = -1;
        QStringList failed;
    };
    // The range of changes a run makes when nothing cuts it short.
    const auto note = [](Row *row, const QString &what, const QString &result) {
        ++row->run;
        const qint64 changes = figure(result, QStringLiteral("changes"));
        // Only a run that was not cut shows how many changes the work takes; a cut one stops at
        // its N. A line without a cut figure gives -1 and is left out as well.
        if (changes >= 0 && figure(result, QStringLiteral("cut")) == 0) {
            row->least = row->least < 0 ? changes : std::min(row->least, changes);
            row->most = std::max(row->most, changes);
        }
        if (result.startsWith(QLatin1String("ok")))
            ++row->held;
        else
            row->failed.append(what + QStringLiteral(": ") + result);
    };
    QMap<QString, Row> rows;
    QMap<QString, int> firstPoints;
    // The range begins with the count run's figure. A single run that was not cut and made more or
    // fewer changes then shows in the summary as a range wider than one number, a sign that N does
    // not mean the same change each time.
    for (auto it = totals.cbegin(); it != totals.cend(); ++it)
        rows[it.key()].least = rows[it.key()].most = it.value();
    QStringList doubles;
    // The first points of a second pull: two dozen spread over the run, and each first
    // point whose run ended otherwise than the one before (a stage the pull fell in).
    QString endedBefore;
    for (qsizetype i = 0; i < singles.size(); ++i) {
        const QStringList words = singles.at(i).split(QLatin1Char(' '));
        const QString key = words.at(1) + QLatin1Char(' ') + words.at(2);
        note(&rows[key], QStringLiteral("N=") + words.at(3), singled.at(i));
        const qint64 n = words.at(3).toLongLong(), total = totals.value(key);
        const QString ended = singled.at(i).section(QStringLiteral(" ended "), 1).section(QLatin1Char(' '), 0, 0);
        bool kept = ended != endedBefore || n == 1;
        endedBefore = ended;
        // 24 points from the first change to the last. With 231 changes they are 1, 11, 21 and so
        // on to 231. The division drops the remainder, so in a run of fewer than 24 changes some
        // fall together, which does no harm.
        for (int spread = 0; spread < 24 && !kept; ++spread)
            kept = n == 1 + (total - 1) * spread / 23;
        // A first pull whose device was not cut leaves nothing for a second.
        if (!kept || figure(singled.at(i), QStringLiteral("cut")) != 1) {
            // A snapshot is a whole copy of the stick, and there is one for each single point.
            // Those that no double begins from are removed at once.
            removeTree(words.at(4));
            continue;
        }
        ++firstPoints[key];
        const qint64 recovery = figure(singled.at(i), QStringLiteral("recovery"));
        // Rounded up, so that about perFirst points are left. For 100 changes and 16 it is (100 +
        // 15) / 16 = 7, which gives 1, 8 and so on to 99, and the loop below adds 100 and 101. A
        // recovery of 0 changes gives the one point 1, and a missing figure, -1, gives none.
        const qint64 stride = fixedStride > 0 ? fixedStride : std::max<qint64>(1, (recovery + perFirst - 1) / perFirst);
        widestStride = std::max<int>(widestStride, int(stride));
        QList<qint64> points;
        for (qint64 m = 1; m <= recovery + 1; m += stride)
            points.append(m);
        // The recovery's last change and the run past it, whatever the stride.
        for (qint64 m : {recovery, recovery + 1})
            if (m >= 1 && !points.contains(m))
                points.append(m);
        // Must match the order in which job() reads the words: N, M, snapshot, Installed. The
        // words are split at spaces, so the path of the working folder must not contain one.
        for (qint64 m : std::as_const(points))
            doubles.append(QStringLiteral("double %1 %2 %3 %4 %5")
                               .arg(key, words.at(3))
                               .arg(m)
                               .arg(words.at(4))
                               .arg(figure(singled.at(i), QStringLiteral("installed"))));
    }
    std::cout << "running " << doubles.size() << " double crash points (stride over the second up to " << widestStride
              << ")" << std::endl;
    const QStringList doubled = pool.run(doubles.isEmpty() ? QStringList() : doubles);
    QMap<QString, Row> doubleRows;
    for (qsizetype i = 0; i < doubles.size(); ++i) {
        const QStringList words = doubles.at(i).split(QLatin1Char(' '));
        note(&doubleRows[words.at(1) + QLatin1Char(' ') + words.at(2)],
             QStringLiteral("N=%1 M=%2").arg(words.at(3), words.at(4)), doubled.at(i));
    }

    const auto print = [&](const char *what, const QMap<QString, Row> &table, int *failed, const char *changes,
                           const QMap<QString, int> &firsts) {
        for (auto it = table.cbegin(); it != table.cend(); ++it) {
            const Row &row = it.value();
            std::cout << what << ": scenario=" << qPrintable(it.key().section(QLatin1Char(' '), 0, 0))
                      << " form=" << qPrintable(it.key().section(QLatin1Char(' '), 1, 1)) << " run=" << row.run
                      << " held=" << row.held << " ("
                      << (firsts.contains(it.key()) ? "first points " + std::to_string(firsts.value(it.key())) + ", " : "")
                      << changes << " " << row.least << ".." << row.most << ")" << std::endl;
            const bool all = qEnvironmentVariableIntValue("CRASHPOINTS_ALL_FAILURES") > 0;
            // The limits, 40 failures a row and 400 characters each, keep the summary readable
            // when one cause fails a whole row. With CRASHPOINTS_ALL_FAILURES set, left(-1) gives
            // the whole text.
            for (qsizetype i = 0; i < row.failed.size() && (all || i < 40); ++i)
                std::cout << "  failed " << qPrintable(row.failed.at(i).left(all ? -1 : 400)) << std::endl;
            if (!all && row.failed.size() > 40)
                std::cout << "  and " << row.failed.size() - 40 << " more failed" << std::endl;
            *failed += row.run - row.held;
        }
    };
    int singleFailures = 0, doubleFailures = 0;
    print("crash points", rows, &singleFailures, "changes", {});
    print("double crash points", doubleRows, &doubleFailures, "recovery changes", firstPoints);
    // Added to what the count runs already put there. The last line uses this: if the sum is
    // larger than singles and doubles together, a run without a fault failed too.
    failures += singleFailures + doubleFailures;
    std::cout << "total time " << clock.elapsed() / 1000.0 << " s; failed: " << singleFailures << " single, "
              << doubleFailures << " double crash points"
              << (failures > singleFailures + doubleFailures ? "; a run without a fault failed too" : "")
              << std::endl;
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    runTemporaryFolder();
    // The same program is both sides: Pool starts it again with --worker as the first argument,
    // followed by the device program, the kit and a folder of the worker's own.
    if (args.value(0) == QLatin1String("--worker"))
        return workerMain(args.mid(1));
    return parentMain(args.value(0));
}
