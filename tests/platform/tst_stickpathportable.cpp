// pathInfo() and readRegularFile() on POSIX: each kind of item a stick may hold is told
// apart without following it, and only regular files within the limit are read; a FIFO
// or a device is refused at once instead of hanging or being read without end.

#include "stickpath.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Fixtures of several kinds are made once in a temporary folder, and a table then pairs each path
// with the kind, the read result and the content expected for it. items() sends a row's path
// through pathInfo() directly and through readRegularFile() on a second thread, so a blocked read
// becomes a failed row. The other tests compare volume numbers and name lengths, with the kernel's
// mount table as an independent source for one of them. Qt Test runs initTestCase() before the
// rest, which the rows rely on. Both enums are declared as metatypes because the table's columns
// carry them.
Q_DECLARE_METATYPE(PathKind)
Q_DECLARE_METATYPE(ReadResult)

namespace {

// Small enough that files of 16 and 17 bytes test both sides of the boundary, while the other
// texts (11 bytes at most) stay well below it.
const std::size_t limit = 16;

struct Outcome
{
    // No row expects Failed, so an outcome that was never filled in cannot pass for a right
    // answer.
    ReadResult result = ReadResult::Failed;
    std::string content;
};

// Run on a thread of its own, so that a read that blocks fails the row instead of the run.
bool readPromptly(const QString &path, Outcome *outcome)
{
    // Shared, because after a timeout the detached thread still holds the promise when this
    // function has returned. For the same reason the path is captured by value and no reference to
    // the caller's data goes into the thread.
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> done = promise->get_future();
    std::thread([promise, name = path.toStdWString()] {
        Outcome result;
        // Written to the thread's own Outcome; the caller's is assigned only after the future is
        // ready, so the two threads do not touch the same object.
        result.result = readRegularFile(name, limit, &result.content);
        promise->set_value(result);
    }).detach();
    // On a timeout *outcome is left as it was. A future that comes from a promise does not wait in
    // its destructor, as one from std::async would, so returning here really does leave the
    // blocked thread behind.
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return false;
    *outcome = done.get();
    return true;
}

PathInfo info(const QString &path)
{
    return pathInfo(path.toStdWString());
}

} // namespace

class TestStickPathPortable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void items_data();
    void items();
    void linkLiesOnItsOwnVolume();
    void mountedFileSystem();
    void nameLength();

private:
    // Removed with all it holds when the test object goes, so the fixtures need no clean-up of
    // their own.
    QTemporaryDir m_root;
    QString path(const QString &name) const { return m_root.filePath(name); }
    bool write(const QString &name, const QByteArray &data) const;
};

bool TestStickPathPortable::write(const QString &name, const QByteArray &data) const
{
    QFile file(path(name));
    // A short write counts as a failure, and empty data passes because 0 bytes written equals size
    // 0. QFile may still buffer the bytes here; its destructor writes them out and closes the file
    // on return, before a test reads it.
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

void TestStickPathPortable::initTestCase()
{
    QVERIFY(m_root.isValid());
    QVERIFY(write("file.txt", "stick data\n"));
    QVERIFY(write("empty.txt", ""));
    QVERIFY(write("limit.bin", QByteArray(int(limit), 'x')));
    QVERIFY(write("over.bin", QByteArray(int(limit) + 1, 'x')));
    QVERIFY(write("été.txt", "accent"));
    QVERIFY(QDir(m_root.path()).mkdir("folder"));
    // The target comes first and the link's name second. The target need not exist, which is what
    // allows the dangling link below.
    QVERIFY(QFile::link(path("file.txt"), path("link-to-file")));
    QVERIFY(QFile::link(path("folder"), path("link-to-folder")));
    QVERIFY(QFile::link(path("no-such-target"), path("dangling")));
    QVERIFY(QFile::link("/dev/zero", path("link-to-zero")));
    // Nobody opens this FIFO for writing, so a plain blocking open for reading would wait on it
    // without end.
    QVERIFY(mkfifo(QFile::encodeName(path("fifo")).constData(), 0600) == 0);

    // Opening a socket fails rather than giving a descriptor to look at.
    const QByteArray socketName = QFile::encodeName(path("socket"));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // sun_path is a short array of fixed size, and a long temporary folder name could overrun it
    // in the copy below. The strict comparison also leaves room for the final NUL, which the
    // zeroed address supplies.
    QVERIFY(size_t(socketName.size()) < sizeof(address.sun_path));
    memcpy(address.sun_path, socketName.constData(), size_t(socketName.size()));
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    // bind() is what creates the socket's entry in the folder, and the entry stays after the
    // descriptor is closed. The result is kept so that close() comes before QVERIFY, which returns
    // from the function on failure.
    const bool bound = bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
    close(listener);
    QVERIFY(bound);
}

void TestStickPathPortable::items_data()
{
    QTest::addColumn<QString>("name"); // below the temporary folder, or absolute
    QTest::addColumn<PathKind>("kind");
    QTest::addColumn<ReadResult>("read");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("regular file") << "file.txt" << PathKind::File << ReadResult::Read << QByteArray("stick data\n");
    QTest::newRow("empty file") << "empty.txt" << PathKind::File << ReadResult::Read << QByteArray("");
    QTest::newRow("file of exactly the limit") << "limit.bin" << PathKind::File << ReadResult::Read
                                               << QByteArray(int(limit), 'x');
    // 17 bytes against a limit of 16. The content must be empty: the first 16 bytes are not to be
    // handed over as if they were the file.
    QTest::newRow("file one byte over the limit") << "over.bin" << PathKind::File << ReadResult::TooLarge
                                                  << QByteArray();
    QTest::newRow("non-ASCII name") << "été.txt" << PathKind::File << ReadResult::Read << QByteArray("accent");
    QTest::newRow("folder") << "folder" << PathKind::Folder << ReadResult::NotRegular << QByteArray();
    QTest::newRow("symlink to a file") << "link-to-file" << PathKind::Link << ReadResult::NotRegular << QByteArray();
    QTest::newRow("symlink to a folder") << "link-to-folder" << PathKind::Link << ReadResult::NotRegular
                                         << QByteArray();
    QTest::newRow("dangling symlink") << "dangling" << PathKind::Link << ReadResult::NotRegular << QByteArray();
    QTest::newRow("symlink to /dev/zero") << "link-to-zero" << PathKind::Link << ReadResult::NotRegular
                                          << QByteArray();
    // An absolute name, which items() passes on as it stands. The device gives zeros without end,
    // so it has to be refused by kind and not by size.
    QTest::newRow("/dev/zero itself") << "/dev/zero" << PathKind::Other << ReadResult::NotRegular << QByteArray();
    QTest::newRow("FIFO nobody writes to") << "fifo" << PathKind::Other << ReadResult::NotRegular << QByteArray();
    QTest::newRow("socket") << "socket" << PathKind::Other << ReadResult::NotRegular << QByteArray();
    QTest::newRow("missing file") << "no-such-file" << PathKind::Missing << ReadResult::Missing << QByteArray();
    QTest::newRow("through a missing folder") << "no-such-folder/file.txt" << PathKind::Missing
                                              << ReadResult::Missing << QByteArray();
    // A regular file stands where a folder is needed. That counts as missing, not as a failure.
    QTest::newRow("through a file") << "file.txt/below" << PathKind::Missing << ReadResult::Missing << QByteArray();
    // With "/." added the link is no longer the last part of the path, so the system follows it
    // and the item looked at is the folder itself. Compare the row above that names the link
    // alone.
    QTest::newRow("through a symlink to a folder") << "link-to-folder/." << PathKind::Folder
                                                   << ReadResult::NotRegular << QByteArray();
}

void TestStickPathPortable::items()
{
    QFETCH(QString, name);
    QFETCH(PathKind, kind);
    QFETCH(ReadResult, read);
    QFETCH(QByteArray, content);
    const QString full = QDir::isAbsolutePath(name) ? name : path(name);

    QCOMPARE(info(full).kind, kind);
    Outcome outcome;
    outcome.content = "left over";
    // Checked first, since on a timeout outcome holds no answer from the read and the comparisons
    // below would mislead.
    QVERIFY2(readPromptly(full, &outcome), "did not return within 5 s");
    QCOMPARE(outcome.result, read);
    // Compared for refused rows too: their expected content is empty.
    QCOMPARE(QByteArray::fromStdString(outcome.content), content);
}

// The link is looked at, not what it leads to: /dev is a file system of its own.
void TestStickPathPortable::linkLiesOnItsOwnVolume()
{
    const PathInfo folder = info(m_root.path());
    QCOMPARE(folder.kind, PathKind::Folder);
    // A plain file sets the baseline: items in the folder share its volume number, so the link
    // checked last must do so as well.
    QCOMPARE(info(path("file.txt")).volume, folder.volume);
    if (info("/dev/zero").volume == folder.volume)
        QSKIP("/dev lies on the temporary folder's file system here: the link's volume tells nothing");
    QCOMPARE(info(path("link-to-zero")).volume, folder.volume);
}

// A file system mounted on a folder shows as the device the kernel lists for that mount.
void TestStickPathPortable::mountedFileSystem()
{
    QFile mounts("/proc/self/mountinfo");
    if (!mounts.open(QIODevice::ReadOnly))
        QSKIP("no /proc/self/mountinfo: /proc is not mounted here");
    // Fields: id, parent, major:minor, root, mount point, ...; the last mount on a folder hides the others.
    QByteArray device;
    // There is no break, so a later line for /proc replaces an earlier one. In a line that starts
    // "22 28 0:21 / /proc", field 2 is "0:21" and field 4 is "/proc".
    for (const QByteArray &line : mounts.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // The size test also passes over the empty piece that split() gives after the last
        // newline.
        if (fields.size() > 4 && fields[4] == "/proc")
            device = fields[2];
    }
    QVERIFY2(!device.isEmpty(), "/proc is not in the mount table");
    const QList<QByteArray> numbers = device.split(':');
    QCOMPARE(numbers.size(), 2);
    // Built the way the kernel packs a device number: "0:21" becomes makedev(0, 21), to be
    // compared with the volume as one number.
    const std::uint64_t expected = makedev(numbers[0].toUInt(), numbers[1].toUInt());

    const PathInfo root = info("/");
    const PathInfo proc = info("/proc");
    QCOMPARE(root.kind, PathKind::Folder);
    QCOMPARE(proc.kind, PathKind::Folder);
    QCOMPARE(proc.volume, expected);
    // Without this, an implementation giving the same number for every path could go unnoticed.
    QVERIFY(proc.volume != root.volume);
}

void TestStickPathPortable::nameLength()
{
    // Only checked to be above zero, as the longest name depends on the file system that holds the
    // temporary folder.
    QVERIFY(maxNameLength(m_root.path().toStdWString()) > 0);
    // Zero means there is no answer. Both the item and the folder above it are missing here, so
    // neither can be asked.
    QCOMPARE(maxNameLength(path("no-such-folder/below").toStdWString()), std::size_t(0));
    QCOMPARE(maxNameLength(std::wstring()), std::size_t(0));
}

QTEST_GUILESS_MAIN(TestStickPathPortable)
#include "tst_stickpathportable.moc"
