// Which of a release's files a folder standing in for the stick already holds exactly, and
// what was read to find out. No window, no network.
#include "stickcomparison.h"
#include "testarchive.h"
#include "uncachedread.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cerrno>

using namespace testarchive;

namespace {

// The release: a file of more than one piece, one of a few bytes, an empty one, folders.
const Tree release = {{"Autorun.inf", "[autorun]\r\nopen=Windows/TavoStudio.exe\r\n"},
                      {"Windows/", ""},
                      {"Windows/TavoStudio.exe", randomBytes(1536 * 1024, 1)},
                      {"Windows/audio/", ""},
                      {"Windows/audio/a.wav", randomBytes(5000, 2)},
                      {"Windows/empty.txt", ""}};

// Size and hash are taken from the bytes themselves, so a manifest made from a tree describes it
// exactly. A trailing slash makes the entry a folder, which has no bytes.
ManifestEntry entryOf(const QString &path, const QByteArray &bytes)
{
    ManifestEntry entry;
    entry.path = path;
    entry.folder = path.endsWith(QLatin1Char('/'));
    entry.size = bytes.size();
    entry.sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    return entry;
}

// Keeps the tree's key order, on which the expected lists in the tests rely.
QList<ManifestEntry> manifestOf(const Tree &files)
{
    QList<ManifestEntry> entries;
    for (auto it = files.begin(); it != files.end(); ++it)
        entries.append(entryOf(it.key(), it.value()));
    return entries;
}

QStringList pathsOf(const QList<ManifestEntry> &entries)
{
    QStringList paths;
    for (const ManifestEntry &entry : entries)
        paths.append(entry.path);
    return paths;
}

// Gives the bytes a comparison should read for these paths. For allFiles that is 40 + 1572864 +
// 5000 + 0 = 1577904. A path outside the release adds nothing, since value() returns an empty
// array for it.
qint64 sizeOf(const QStringList &paths)
{
    qint64 size = 0;
    for (const QString &path : paths)
        size += release.value(path).size();
    return size;
}

// The release's files on the stick, with some gone and some put in their place.
Tree stickWith(const QStringList &gone, const Tree &added = {})
{
    // Removing a file leaves its folder's own entry in place, so stickWith({wav}) still has an
    // empty Windows/audio. For the folder to go too, "Windows/audio/" must be listed as well.
    Tree files = release;
    for (const QString &path : gone)
        files.remove(path);
    files.insert(added);
    return files;
}

// Works on its own copy, so the release stays as it is. Flipping one bit changes the byte whatever
// it was, 'a' becoming 'A' for example, and keeps the length, so only reading the file can show
// the difference. The index must lie within the array.
QByteArray flipped(QByteArray bytes, qsizetype at)
{
    bytes[at] = char(bytes[at] ^ 0x20);
    return bytes;
}

const QString exe = QStringLiteral("Windows/TavoStudio.exe");
const QString wav = QStringLiteral("Windows/audio/a.wav");
const QString empty = QStringLiteral("Windows/empty.txt");
const QString autorun = QStringLiteral("Autorun.inf");
// In the release tree's key order, where capitals sort before small letters: TavoStudio.exe, then
// audio, then empty.txt. The lists are compared in order, so a file added here must go in its
// sorted place.
const QStringList allFiles = {autorun, exe, wav, empty};

// Reads from the device as the comparison does by default, with a look at every piece.
StickComparison::FileReader watchedReader(std::function<void(const QString &path, std::size_t size)> piece)
{
    // Shared, because a std::function may be copied: the copies then use the same reader, which
    // lives as long as the last of them.
    auto reader = std::make_shared<UncachedReader>();
    return [reader, piece](const QString &path, const StickComparison::Consumer &consume) {
        // Capturing by reference is enough, as the callback is used during this call. The result
        // of read() is handed on as it is: a system error number, or 0.
        return reader->read(path.toUtf8().toStdString(), [&](const char *data, std::size_t size) {
            // Called before the bytes are consumed, so a test can act, by cancelling for instance,
            // while this piece is still in hand.
            piece(path, size);
            // Hands the comparison's answer back to the reader, which is how a cancelled
            // comparison ends the reading part way through a file.
            return consume(data, size);
        });
    };
}

// The folder at root as the stick, its volume the one found there for as long as *away is false.
Stick stickAt(const QString &root, Qt::CaseSensitivity caseRule,
              std::shared_ptr<std::atomic<bool>> away = std::make_shared<std::atomic<bool>>(false))
{
    // The flag is shared and atomic because a test may set it from inside a read, on the
    // comparison's thread, while the Stick holds this function.
    const auto identity = [away](const QString &) {
        return away->load() ? QStringLiteral("another stick") : QStringLiteral("the stick");
    };
    return Stick(root, QStringLiteral("the stick"), identity, caseRule);
}

} // namespace

// Each test lays out a folder as the stick, runs a StickComparison on it through a watched reader,
// and waits for finished before looking at the result. held() covers how files are sorted into the
// four lists, outcomes() the ways a run fails, and the last two what happens while a large file is
// read.
class tst_StickComparison : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void held_data();
    void held();
    void outcomes_data();
    void outcomes();
    void cancelDuringLargeFile();
    void progressRisesToWhatIsRead();

private:
    std::unique_ptr<QTemporaryDir> stick;
    // Holds what the links of held() lead to. It lies outside the stick's root, so a read that
    // went through a link to its real path would show.
    std::unique_ptr<QTemporaryDir> elsewhere;
};

void tst_StickComparison::init()
{
    stick = std::make_unique<QTemporaryDir>();
    elsewhere = std::make_unique<QTemporaryDir>();
    QVERIFY(stick->isValid());
    QVERIFY(elsewhere->isValid());
}

void tst_StickComparison::held_data()
{
    QTest::addColumn<Tree>("files");
    QTest::addColumn<QStringList>("links"); // to the same path elsewhere, which holds the release
    QTest::addColumn<Qt::CaseSensitivity>("caseRule");
    QTest::addColumn<QStringList>("same");
    QTest::addColumn<QStringList>("caseDiffers");
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<QStringList>("changed");
    QTest::addColumn<QStringList>("onStick"); // entry=the stick's spelling
    // Only the total size of these is compared, against bytesToRead and bytesRead. The empty file
    // may therefore be listed without changing the sum.
    QTest::addColumn<QStringList>("read");    // entries whose size matched, read whole

    const auto S = Qt::CaseSensitive;
    const auto I = Qt::CaseInsensitive;
    const QStringList none;
    // The manifest has folder entries too, yet the expected lists name files alone: folders are
    // not reported.
    QTest::newRow("all the same") << release << none << S << allFiles << none << none << none << none << allFiles;
    QTest::newRow("all the same, ignoring case") << release << none << I << allFiles << none << none << none << none
                                                 << allFiles;
    QTest::newRow("one file missing") << stickWith({wav}) << none << S << QStringList{autorun, exe, empty} << none
                                      << QStringList{wav} << none << none << QStringList{autorun, exe, empty};
    // The file below the missing folder is what gets reported; the folder itself appears in no
    // list.
    QTest::newRow("its folder missing") << stickWith({wav, "Windows/audio/"}) << none << I
                                        << QStringList{autorun, exe, empty} << none << QStringList{wav} << none << none
                                        << QStringList{autorun, exe, empty};
    // The byte at 1572863 is the very last one. A comparison that stopped after the first piece,
    // or left out the shorter last one, would call this file the same.
    QTest::newRow("a byte flipped in the last piece")
        << stickWith({exe}, {{exe, flipped(release.value(exe), 1536 * 1024 - 1)}}) << none << S
        << QStringList{autorun, wav, empty} << none << none << QStringList{exe} << none << allFiles;
    // The file still counts in full as read: its hash is known only at the end, so an early
    // difference does not shorten the reading.
    QTest::newRow("a byte flipped in the first piece") << stickWith({exe}, {{exe, flipped(release.value(exe), 0)}})
                                                       << none << I << QStringList{autorun, wav, empty} << none << none
                                                       << QStringList{exe} << none << allFiles;
    // A size that differs settles the matter, so the file is changed without a byte read, and its
    // size is left out of both totals.
    QTest::newRow("one byte shorter, not read") << stickWith({exe}, {{exe, release.value(exe).chopped(1)}}) << none
                                                << S << QStringList{autorun, wav, empty} << none << none
                                                << QStringList{exe} << none << QStringList{autorun, wav, empty};
    QTest::newRow("one byte longer, not read") << stickWith({exe}, {{exe, release.value(exe) + 'x'}}) << none << S
                                               << QStringList{autorun, wav, empty} << none << none << QStringList{exe}
                                               << none << QStringList{autorun, wav, empty};
    // With nothing to read, an empty file still has to be looked for: its absence makes it
    // missing, not the same.
    QTest::newRow("an empty file missing") << stickWith({empty}) << none << S << QStringList{autorun, exe, wav}
                                           << none << QStringList{empty} << none << none
                                           << QStringList{autorun, exe, wav};
    QTest::newRow("an empty file not empty") << stickWith({empty}, {{empty, "x"}}) << none << S
                                             << QStringList{autorun, exe, wav} << none << none << QStringList{empty}
                                             << none << QStringList{autorun, exe, wav};
    // The name is taken by something of another kind, which makes the file changed rather than
    // missing.
    QTest::newRow("a folder where a file is") << stickWith({autorun}, {{"Autorun.inf/", ""}}) << none << S
                                              << QStringList{exe, wav, empty} << none << none << QStringList{autorun}
                                              << none << QStringList{exe, wav, empty};
    // The file has the very bytes of a.wav but stands where its folder should be. Something is in
    // the way of the path, so a.wav is changed, not missing.
    QTest::newRow("a file where a folder is")
        << stickWith({wav, "Windows/audio/"}, {{"Windows/audio", release.value(wav)}}) << none << S
        << QStringList{autorun, exe, empty} << none << none << QStringList{wav} << none
        << QStringList{autorun, exe, empty};
    QTest::newRow("a file where a folder is, ignoring case")
        << stickWith({wav, "Windows/audio/"}, {{"Windows/AUDIO", release.value(wav)}}) << none << I
        << QStringList{autorun, exe, empty} << none << none << QStringList{wav} << none
        << QStringList{autorun, exe, empty};
    // The bytes agree, so the file goes to caseDiffers and not to same, and onStick maps the
    // manifest's path to the spelling found.
    QTest::newRow("a name in another case, ignoring case")
        << stickWith({wav}, {{"Windows/audio/A.WAV", release.value(wav)}}) << none << I
        << QStringList{autorun, exe, empty} << QStringList{wav} << none << none
        << QStringList{wav + "=Windows/audio/A.WAV"} << allFiles;
    // Windows finds a name in any case, and no folder there holds two names differing in case.
#ifndef Q_OS_WIN
    QTest::newRow("a name in another case, case-sensitive")
        << stickWith({wav}, {{"Windows/audio/A.WAV", release.value(wav)}}) << none << S
        << QStringList{autorun, exe, empty} << none << QStringList{wav} << none << none
        << QStringList{autorun, exe, empty};
#endif
    // The spelling may differ at more than one level: a.wav is found below both WINDOWS and Audio,
    // and onStick gives the whole path as the stick has it.
    QTest::newRow("a folder in another case, ignoring case")
        << Tree{{autorun, release.value(autorun)},
                {"WINDOWS/TavoStudio.exe", release.value(exe)},
                {"WINDOWS/Audio/a.wav", release.value(wav)},
                {"WINDOWS/empty.txt", ""}}
        << none << I << QStringList{autorun} << QStringList{exe, wav, empty} << none << none
        << QStringList{exe + "=WINDOWS/TavoStudio.exe", wav + "=WINDOWS/Audio/a.wav", empty + "=WINDOWS/empty.txt"}
        << allFiles;
    // Differing bytes outweigh the differing name: the file is in changed and not in caseDiffers.
    // Its spelling is still recorded in onStick.
    QTest::newRow("another case and other bytes, ignoring case")
        << stickWith({wav}, {{"Windows/audio/A.wav", flipped(release.value(wav), 100)}}) << none << I
        << QStringList{autorun, exe, empty} << none << none << QStringList{wav}
        << QStringList{wav + "=Windows/audio/A.wav"} << allFiles;
#ifndef Q_OS_WIN
    // Only a case-keeping folder can hold both: the exact name is the one compared.
    QTest::newRow("the exact name beside another case, ignoring case")
        << stickWith({}, {{"Windows/audio/A.WAV", "other"}}) << none << I << allFiles << none << none << none
        << none << allFiles;
#endif
#ifdef Q_OS_UNIX
    // The link leads to identical bytes, yet the file is changed and unread, since a link is not
    // the file itself.
    QTest::newRow("a link where a file is") << stickWith({wav}) << QStringList{wav} << S
                                            << QStringList{autorun, exe, empty} << none << none << QStringList{wav}
                                            << none << QStringList{autorun, exe, empty};
    // Here the link stands for a folder further up the path, so looking at the last name alone
    // would not notice it.
    QTest::newRow("a link where a folder is") << stickWith({wav, "Windows/audio/"}) << QStringList{"Windows/audio"}
                                              << I << QStringList{autorun, exe, empty} << none << none
                                              << QStringList{wav} << none << QStringList{autorun, exe, empty};
#endif
}

void tst_StickComparison::held()
{
    QFETCH(Tree, files);
    QFETCH(QStringList, links);
    QFETCH(Qt::CaseSensitivity, caseRule);
    QFETCH(QStringList, same);
    QFETCH(QStringList, caseDiffers);
    QFETCH(QStringList, missing);
    QFETCH(QStringList, changed);
    QFETCH(QStringList, onStick);
    QFETCH(QStringList, read);
    const QString root = stick->path();
    // The stick's files come before the links, as a link needs its parent folder to exist.
    QVERIFY(makeFiles(root, files));
    // What a link leads to is the release itself: following one would find it the same.
    QVERIFY(makeFiles(elsewhere->path(), release));
    for (const QString &link : links)
        QVERIFY(QFile::link(elsewhere->path() + QLatin1Char('/') + link, root + QLatin1Char('/') + link));
    const Tree before = tree(root);

    QStringList readPaths;
    StickComparison comparison(stickAt(root, caseRule), manifestOf(release),
                               watchedReader([&readPaths](const QString &path, std::size_t) {
                                   // The callback comes once for each piece, so a large file would
                                   // otherwise be listed several times. The list is written while
                                   // the comparison runs and looked at only after finished.
                                   if (!readPaths.contains(path))
                                       readPaths.append(path);
                               }));
    QSignalSpy finished(&comparison, &StickComparison::finished);
    comparison.start();
    QVERIFY(comparison.isRunning());
    QVERIFY(finished.wait(20000));
    QVERIFY(!comparison.isRunning());
    QCOMPARE(comparison.result().as<StickComparison::Code>(), StickComparison::Code::Done);
    const StickComparison::Result &result = comparison.comparison();
    // In the manifest's order, which is the release tree's.
    QCOMPARE(pathsOf(result.same), same);
    QCOMPARE(pathsOf(result.caseDiffers), caseDiffers);
    QCOMPARE(pathsOf(result.missing), missing);
    QCOMPARE(pathsOf(result.changed), changed);
    // Written as the onStick column has it, entry=spelling, and sorted so that the container's own
    // order does not matter. The expected lists must be in sorted order too.
    QStringList spelled;
    for (auto it = result.onStick.cbegin(); it != result.onStick.cend(); ++it)
        spelled.append(it.key() + QLatin1Char('=') + it.value());
    spelled.sort();
    QCOMPARE(spelled, onStick);
    QCOMPARE(result.bytesToRead, sizeOf(read));
    QCOMPARE(result.bytesRead, sizeOf(read));
    // Nothing is read through a link, nor elsewhere than on the stick.
    for (const QString &path : std::as_const(readPaths))
        QVERIFY2(path.startsWith(root + QLatin1Char('/')), qPrintable(path));
    QCOMPARE(result.failedPath, QString());
    QCOMPARE(result.systemError, 0);
    // A comparison changes nothing.
    COMPARE_TREES(tree(root), before);
}

void tst_StickComparison::outcomes_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<StickComparison::Code>("code");
    QTest::addColumn<QString>("failedPath"); // %1 the stick's root
    QTest::addColumn<int>("systemError");

    using O = StickComparison::Code;
    QTest::newRow("a read error") << "read error" << O::Failed << "%1/" + exe << int(EIO);
    // Refused as an entry, with no system call failing, hence a system error of 0.
    QTest::newRow("a name that cannot be below the root") << "bad name" << O::Failed << "../outside" << 0;
    QTest::newRow("no root") << "no root" << O::WentAway << "" << 0;
    // Expected as WentAway with no path and no error number: when the stick is gone, no single
    // file is to blame.
    QTest::newRow("the root gone while reading") << "root gone" << O::WentAway << "" << 0;
    QTest::newRow("another volume at the root while reading") << "another volume" << O::WentAway << "" << 0;
    QTest::newRow("another volume at the root from the start") << "another volume first" << O::WentAway << "" << 0;
}

void tst_StickComparison::outcomes()
{
    QFETCH(QString, fault);
    QFETCH(StickComparison::Code, code);
    QFETCH(QString, failedPath);
    QFETCH(int, systemError);
    QVERIFY(makeFiles(stick->path(), release));
    QString root = stick->path();
    // A folder that was not made, below one that was, so the root is absent from the start.
    if (fault == QLatin1String("no root"))
        root += QStringLiteral("/gone");
    QList<ManifestEntry> entries = manifestOf(release);
    // Comes after the release's own entries, which are valid, so one bad name is enough to fail
    // the whole comparison.
    if (fault == QLatin1String("bad name"))
        entries.append(entryOf(QStringLiteral("../outside"), "x"));

    const auto device = watchedReader([](const QString &, std::size_t) {});
    const auto away = std::make_shared<std::atomic<bool>>(fault == QLatin1String("another volume first"));
    // Captures locals by reference, which holds because the test waits for finished and the
    // comparison, declared later, is destroyed before them.
    const auto reader = [&](const QString &path, const StickComparison::Consumer &consume) {
        if (path.endsWith(exe) && fault == QLatin1String("read error"))
            return int(EIO);
        // Removes the root and then goes on to the real read, which has to cope with a file that
        // is no longer there.
        if (fault == QLatin1String("root gone"))
            QDir(root).removeRecursively();
        // Returns the same EIO as the plain read error, but with the volume changed first. The
        // result must then be WentAway and not Failed, so the identity has to be asked again after
        // a failed read.
        if (fault == QLatin1String("another volume")) {
            away->store(true);
            return int(EIO);
        }
        return device(path, consume);
    };
    StickComparison comparison(stickAt(root, Qt::CaseSensitive, away), entries, reader);
    QSignalSpy finished(&comparison, &StickComparison::finished);
    comparison.start();
    QVERIFY(finished.wait(20000));
    QCOMPARE(comparison.result().as<StickComparison::Code>(), code);
    const StickComparison::Result &result = comparison.comparison();
    const QString failed = QString(failedPath).replace(QStringLiteral("%1"), root);
    QCOMPARE(result.failedPath, failed);
    QCOMPARE(result.systemError, systemError);
    // The job's result names what failed: a path of the stick, or an entry that cannot be one.
    QCOMPARE(comparison.result().path, systemError != 0 ? QDir::toNativeSeparators(failed) : QString());
    QCOMPARE(comparison.result().entry, systemError == 0 ? failed : QString());
}

void tst_StickComparison::cancelDuringLargeFile()
{
    // Many pieces long, so that a cancel during the first leaves plenty unread and a late stop
    // would show in the counts.
    constexpr qint64 large = 64 * 1024 * 1024;
    const Tree files = {{"a.txt", "before"},
                        {"b.txt", "another size"},
                        {"c.bin", QByteArray(large, 'c')},
                        {"d.txt", "after"},
                        {"e.txt", "missing"}};
    Tree onStick = files;
    // With e.txt gone and b.txt 5 bytes instead of 12, the run has one missing and one changed
    // file beside those it has to read.
    onStick.remove("e.txt");
    onStick.insert("b.txt", "other");
    QVERIFY(makeFiles(stick->path(), onStick));

    // The reader's callback needs the comparison, which does not exist yet while its arguments are
    // made. The pointer is set below, before start().
    StickComparison *running = nullptr;
    std::atomic<int> largePieces{0};
    QElapsedTimer sinceCancel;
    // In the order given: a.txt and b.txt are compared before c.bin is read.
    StickComparison comparison(stickAt(stick->path(), Qt::CaseSensitive), manifestOf(files),
                               watchedReader([&](const QString &path, std::size_t) {
                                   // The count goes up for pieces of c.bin alone, as the path is
                                   // tested first. Its first piece goes on to cancel; later ones
                                   // would just be counted.
                                   if (!path.endsWith(QLatin1String("c.bin")) || largePieces++ != 0)
                                       return;
                                   // The blocking call returns once cancel() has run in the thread
                                   // that owns the comparison, whose event loop turns inside
                                   // finished.wait(). The piece is therefore consumed with the
                                   // cancel already known. Made from that same thread, the call
                                   // would deadlock.
                                   sinceCancel.start();
                                   // From the job's own thread, as the window cancels it.
                                   QMetaObject::invokeMethod(running, &StickComparison::cancel,
                                                             Qt::BlockingQueuedConnection);
                               }));
    running = &comparison;
    QSignalSpy finished(&comparison, &StickComparison::finished);
    comparison.start();
    QVERIFY(finished.wait(20000));
    QCOMPARE(comparison.result().as<StickComparison::Code>(), StickComparison::Code::Cancelled);
    const StickComparison::Result &result = comparison.comparison();
    QVERIFY(sinceCancel.isValid());
    QVERIFY2(sinceCancel.elapsed() < 5000, qPrintable(QString::number(sinceCancel.elapsed())));
    // The piece in hand when cancel came, and none after it.
    QCOMPARE(largePieces.load(), 1);
    // The 6 bytes of "before" in a.txt, and the one piece of c.bin, which counts although the file
    // was not finished.
    QCOMPARE(result.bytesRead, qint64(6 + UncachedReader::PieceSize));
    // a.txt, c.bin and the 5 bytes of "after" in d.txt. The total covers what was still to come
    // when cancel arrived; b.txt and e.txt add nothing.
    QCOMPARE(result.bytesToRead, qint64(6 + large + 5));
    QCOMPARE(pathsOf(result.same), QStringList{"a.txt"});
    QCOMPARE(pathsOf(result.changed), QStringList{"b.txt"});
    // e.txt comes after c.bin in the manifest and is still reported, so missing files are found
    // before the reading starts. c.bin and d.txt, not read to the end, are in no list.
    QCOMPARE(pathsOf(result.missing), QStringList{"e.txt"});
    QCOMPARE(pathsOf(result.caseDiffers), QStringList());
}

void tst_StickComparison::progressRisesToWhatIsRead()
{
    constexpr qint64 large = 24 * 1024 * 1024;
    const Tree files = {{"large.bin", randomBytes(large, 3)}, {"small.txt", "small"}, {"other size.txt", "x"}};
    Tree onStick = files;
    // Six bytes against one, so this file is changed without being read and must not count in the
    // progress total.
    onStick.insert("other size.txt", "longer");
    QVERIFY(makeFiles(stick->path(), onStick));

    // A slow stick: 25 ms a piece, so that unchecked, a report would come with every piece.
    StickComparison comparison(stickAt(stick->path(), Qt::CaseSensitive), manifestOf(files),
                               watchedReader([](const QString &, std::size_t) { QThread::msleep(25); }));
    // Both spies listen before start(), or the first report, the one with 0 bytes, could be
    // missed.
    QSignalSpy progress(&comparison, &StickComparison::progress);
    QSignalSpy finished(&comparison, &StickComparison::finished);
    QElapsedTimer running;
    // Started before the comparison, so the time measured is no shorter than the run and the limit
    // on reports below stays on the generous side.
    running.start();
    comparison.start();
    QVERIFY(finished.wait(30000));
    const qint64 elapsed = running.elapsed();
    QCOMPARE(comparison.result().as<StickComparison::Code>(), StickComparison::Code::Done);
    const StickComparison::Result &result = comparison.comparison();
    // large.bin and the 5 bytes of small.txt.
    const qint64 toRead = large + 5;
    QCOMPARE(result.bytesToRead, toRead);
    QCOMPARE(result.bytesRead, toRead);

    // The first, the last and at least one between: the sleeps alone take 24 times 25 ms, or 600
    // ms, well over the 100 ms between reports.
    QVERIFY(progress.size() >= 3);
    QCOMPARE(progress.first().at(0).toLongLong(), qint64(0));
    // Below the first report's 0, so that the strict comparison holds from the start. It also
    // rules out the same figure reported twice.
    qint64 before = -1;
    for (const QList<QVariant> &report : std::as_const(progress)) {
        // The total is the same in every report, the first included, so it must be settled before
        // any reading.
        QCOMPARE(report.at(1).toLongLong(), toRead);
        const qint64 bytesRead = report.at(0).toLongLong();
        QVERIFY2(bytesRead > before, qPrintable(QStringLiteral("%1 after %2").arg(bytesRead).arg(before)));
        before = bytesRead;
    }
    // The last report must reach the total even when it comes less than 100 ms after the one
    // before it. A run of 650 ms may thus give 650 / 100 + 2 = 8 reports.
    QCOMPARE(before, toRead);
    // 24 pieces, at most one report each 100 ms, besides the first and the last.
    QVERIFY2(progress.size() <= elapsed / 100 + 2,
             qPrintable(QStringLiteral("%1 reports in %2 ms").arg(progress.size()).arg(elapsed)));
}

QTEST_MAIN(tst_StickComparison)
#include "tst_stickcomparison.moc"
