// Some entries of a package fetched by range requests, on their own: which ranges are asked
// for, the bytes they leave in the file, hosts that answer ranges wrongly, drops and cancels.
#include "downloadhost.h"
#include "onlinetest.h"
#include "rangefetch.h"
#include "releasemanifest.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <memory>
#include <optional>

using Route = TestHttpsServer::Route;
using Fault = TestHttpsServer::Route::RangeFault;
using Code = RangeFetch::Code;

namespace {

// The version ties the package to its manifest: it goes to the publishing tool, into the release
// record and into manifestPathOf, so all three have to name the same one.
const QString version = QStringLiteral("6.1");
const QString packagePath = QStringLiteral("/download/duno/DUNO_6.1.zip");
// The quotes inside the literal belong to the value, since an HTTP entity tag is a quoted string.
const QByteArray etag = "\"p6.1\"";
// The pauses before the attempts after a drop: milliseconds instead of seconds.
const QList<int> quickRetries{20, 40, 80};

// The package's entries in the order they are written, as the tests name them.
const QString folderEntry = QStringLiteral("Windows/");
const QString program = QStringLiteral("Windows/TavoStudio.exe");
const QString settings = QStringLiteral("Windows/setup.ini");    // right after program
// The filler is coalesceGap - 2048 bytes of data. The slack leaves room for the zip's own header
// of this entry, so header and data together stay below the gap and a range may run across them.
const QString nearFiller = QStringLiteral("Windows/near.bin");   // less than the gap
const QString library = QStringLiteral("Windows/Qt6Core.dll");   // just past nearFiller
// Its data alone is coalesceGap + 1024 bytes, so the distance between the entries around it
// exceeds the gap whatever the size of its header.
const QString farFiller = QStringLiteral("Windows/far.bin");     // more than the gap
const QString readme = QStringLiteral("Windows/readme.txt");     // just past farFiller
const QString bigFiller = QStringLiteral("Windows/big.bin");     // far more than the gap
// With 12 gaps of data this one keeps the wanted parts a small share of the package. The four
// fillers make about 20 gaps, so even a test that wants all of big.bin (6 gaps) asks for roughly a
// third and is not turned over to the whole download.
const QString restFiller = QStringLiteral("Windows/rest.bin");   // more still, never wanted whole
const QString versionFile = QStringLiteral("Windows/version.txt"); // right before the directory
// In a range's description: the central directory, through the package's end.
const QString directory = QStringLiteral("<directory>");

// Marked as possibly unused because its callers stand in the part of initTestCase that is compiled
// only when Python and the host folder are configured.
[[maybe_unused]] QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Both ends are inclusive, as HTTP counts them: (100, 149) gives "bytes=100-149", which is 50
// bytes, and equal ends ask for a single byte.
QByteArray rangeHeader(qint64 first, qint64 last)
{
    return "bytes=" + QByteArray::number(first) + '-' + QByteArray::number(last);
}

// A file that cannot be opened reads as empty, so callers have to check the size or emptiness
// before they rely on the content.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// One real package and its manifest are made once and shared by all tests, while the server, host
// and fetch are new for each data row. A typical test sets a route on the server, builds a fetch
// with makeFetch, spies on finished, starts it and waits. It then compares the outcome, the Range
// headers the server saw and the bytes in the target file.
class tst_RangeFetch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Runs before each data row but after the row's _data function. The _data functions can
    // therefore use package and manifest, which initTestCase made, but not server, which does not
    // exist yet at that point.
    void init();
    void cleanup();

    void rangesFor_data();
    void rangesFor();
    void separateEntriesAreFetchedAlone();
    void wrongHostsFallBack_data();
    void wrongHostsFallBack();
    void shiftedEntryBytesAreLeftToTheirReader();
    void mostOfThePackageIsLeftToTheWholeDownload();
    void dropsAreRetriedForTheRest_data();
    void dropsAreRetriedForTheRest();
    void failures_data();
    void failures();
    void cancel_data();
    void cancel();

private:
    // The path has to be one the manifest lists; there is no result for an unknown one.
    const ManifestEntry &entry(const QString &path) const;
    QList<ManifestEntry> entries(const QStringList &paths) const;
    // A range described by the entries it runs from and to (directory: the package's end).
    RangeFetch::Range range(const QStringList &fromTo) const;
    QByteArray header(const RangeFetch::Range &range) const { return rangeHeader(range.first, range.last); }
    // A fetch of wanted into file, not started yet.
    void makeFetch(const QList<ManifestEntry> &wanted, const QString &file, const OnlineTestSeams &seams);
    // The usual case: the shared target file and the short retry pauses. Tests that need another
    // timeout, proxy lookup or file build their own seams and call the longer overload.
    void makeFetch(const QList<ManifestEntry> &wanted)
    {
        OnlineTestSeams seams = onlineSeams(*server);
        seams.downloadRetryDelaysMs = quickRetries;
        makeFetch(wanted, target(), seams);
    }
    // The same path serves each test, which is why init removes the file before a row begins.
    QString target() const { return tempDir->filePath(QStringLiteral("ranges.zip")); }
    // The file holds the package's bytes in ranges and nothing (zeros) elsewhere.
    void verifyFile(const QList<RangeFetch::Range> &ranges) const;

    // Members are destroyed in reverse order, so fetch goes before the host it was given a pointer
    // to, the host before the server, and the temporary folder last.
    std::unique_ptr<QTemporaryDir> tempDir;
    QByteArray package;
    SignedRelease release;
    // Empty until initTestCase has read it. The helpers dereference it unchecked, which holds
    // because no test function runs when initTestCase skips or fails.
    std::optional<ReleaseManifest> manifest;
    std::unique_ptr<TestHttpsServer> server;
    std::unique_ptr<DownloadHost> host;
    std::unique_ptr<RangeFetch> fetch;
};

void tst_RangeFetch::initTestCase()
{
#if !defined(TAVO_TEST_PYTHON) || !defined(TAVO_TEST_HOST_DIR)
    // A skip in initTestCase skips all the test functions, so none of them meets a missing
    // manifest or an empty package.
    QSKIP("no Python on the build machine to run the publishing tool with");
#else
    tempDir = std::make_unique<QTemporaryDir>();
    QVERIFY(tempDir->isValid());
    // The filler sizes are derived from the fetch's own constant, so the layout keeps its meaning
    // when that constant changes. It has to stay above 2048, or the size of near.bin would drop to
    // zero or below.
    const qsizetype gap = RangeFetch::coalesceGap;
    const QString zip = tempDir->filePath(QStringLiteral("DUNO_6.1.zip"));
    using testarchive::file;
    using testarchive::randomBytes;
    using testarchive::Stored;
    using testarchive::textBytes;
    // The fillers are random and stored uncompressed, so they take up in the package just the
    // sizes given here; compressed data would shrink and move the distances to the wrong side of
    // the gap. The order of the list is the order of the offsets, which the range rows depend on.
    const QString error = testarchive::writeZip(
        zip, {
                 testarchive::folder(folderEntry.toUtf8()),
                 file(program.toUtf8(), textBytes(30000, "program")),
                 file(settings.toUtf8(), textBytes(500, "settings")),
                 file(nearFiller.toUtf8(), randomBytes(gap - 2048, 1), Stored),
                 file(library.toUtf8(), randomBytes(20000, 2), Stored),
                 file(farFiller.toUtf8(), randomBytes(gap + 1024, 3), Stored),
                 file(readme.toUtf8(), textBytes(8000, "readme")),
                 file(bigFiller.toUtf8(), randomBytes(6 * gap, 4), Stored),
                 file(restFiller.toUtf8(), randomBytes(12 * gap, 5), Stored),
                 file(versionFile.toUtf8(), "6.1\n"),
             });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QString published;
    // The manifest comes from running the publishing tool on the zip, so the offsets and lengths
    // under test are those the tool writes, not values worked out a second time here.
    const QByteArray manifestBytes = manifestByPublisher(QStringLiteral(TAVO_TEST_PYTHON),
                                                         QStringLiteral(TAVO_TEST_HOST_DIR), zip, version, &published);
    QVERIFY2(!manifestBytes.isEmpty(), qPrintable(published));
    package = readFile(zip);
    QVERIFY(!package.isEmpty());

    // The release describes both files by size and SHA-256. The manifest is read against this
    // record, and the same record later goes to each fetch, so the values are taken from the
    // actual bytes.
    release.version = version;
    release.size = package.size();
    release.sha256 = sha256(package);
    release.serial = 2;
    release.hasSerial = true;
    release.manifestPath = manifestPathOf(version);
    release.manifestSize = manifestBytes.size();
    release.manifestSha256 = sha256(manifestBytes);
    QString why;
    manifest = ReleaseManifest::read(manifestBytes, release, &why);
    QVERIFY2(manifest, qPrintable(why));

    // The layout the rows count on: entries in the order written, and the gaps between them.
    QStringList paths;
    for (const ManifestEntry &listed : manifest->entries())
        paths.append(listed.path);
    QCOMPARE(paths, (QStringList{folderEntry, program, settings, nearFiller, library, farFiller, readme, bigFiller,
                                 restFiller, versionFile}));
    // Counts the bytes between the end of one entry and the start of another. An entry at offset
    // 100 with length 50 followed by one at 150 gives 0, meaning direct neighbours.
    const auto gapAfter = [this](const QString &before, const QString &after) {
        return entry(after).offset - (entry(before).offset + entry(before).length);
    };
    QCOMPARE(gapAfter(program, settings), 0);
    QVERIFY(gapAfter(settings, library) < gap);
    QVERIFY(gapAfter(library, readme) > gap);
    QVERIFY(gapAfter(readme, versionFile) > gap);
    // No bytes lie between the last entry and the central directory, so a range that wants
    // version.txt merges with the directory's range and runs to the end of the package.
    QCOMPARE(manifest->directoryOffset(), entry(versionFile).offset + entry(versionFile).length);
#endif
}

// A new server for each row starts with an empty record of requests, which lets the tests compare
// whole lists and counts. The route set here is the well-behaved host; tests that need another one
// replace it under the same path.
void tst_RangeFetch::init()
{
    server = std::make_unique<TestHttpsServer>();
    QVERIFY2(server->start(), qPrintable(server->errorString()));
    server->setRoute(packagePath, Route::resumable(package, etag));
    QFile::remove(target());
}

// Goes from user to used: the fetch works through a plain pointer to the host, and the host was
// built from seams that point at this server. It runs after a failed test too, when a fetch may
// still be under way.
void tst_RangeFetch::cleanup()
{
    fetch.reset();
    host.reset();
    server.reset();
}

const ManifestEntry &tst_RangeFetch::entry(const QString &path) const
{
    const QList<ManifestEntry> &all = manifest->entries();
    const auto found = std::find_if(all.begin(), all.end(), [&path](const ManifestEntry &e) { return e.path == path; });
    Q_ASSERT(found != all.end());
    return *found;
}

// Keeps the given order and any duplicates, because sorting and merging them is the job of the
// code under test.
QList<ManifestEntry> tst_RangeFetch::entries(const QStringList &paths) const
{
    QList<ManifestEntry> list;
    for (const QString &path : paths)
        list.append(entry(path));
    return list;
}

// Turns names into inclusive byte positions. An entry at offset 100 with length 50 becomes 100 to
// 149, and {versionFile, directory} runs from that entry's first byte to packageSize() - 1. A list
// with one name gives a range from the start to the end of that same part.
RangeFetch::Range tst_RangeFetch::range(const QStringList &fromTo) const
{
    RangeFetch::Range range;
    range.first = fromTo.first() == directory ? manifest->directoryOffset() : entry(fromTo.first()).offset;
    range.last = fromTo.last() == directory ? manifest->packageSize() - 1
                                            : entry(fromTo.last()).offset + entry(fromTo.last()).length - 1;
    return range;
}

void tst_RangeFetch::makeFetch(const QList<ManifestEntry> &wanted, const QString &file, const OnlineTestSeams &seams)
{
    // The old fetch has to go first, since the next line destroys the host it points to.
    fetch.reset();
    host = std::make_unique<DownloadHost>(seams);
    fetch = std::make_unique<RangeFetch>(host.get(), seams, release, *manifest, wanted, file);
}

// A failed check in here returns from this helper alone. Callers therefore ask
// QTest::currentTestFailed() before they go on.
void tst_RangeFetch::verifyFile(const QList<RangeFetch::Range> &ranges) const
{
    const QByteArray bytes = readFile(target());
    QCOMPARE(bytes.size(), package.size());
    // Starting from zeros makes the comparison cover the bytes that were not asked for as well:
    // stray data outside the ranges fails just like missing data inside them.
    QByteArray expected(package.size(), '\0');
    for (const RangeFetch::Range &range : ranges)
        expected.replace(range.first, range.length(), package.mid(range.first, range.length()));
    // Compared byte by byte so that a failure names the first wrong offset, which tells which
    // range went wrong. The size check above keeps the index within both arrays.
    for (qsizetype at = 0; at < bytes.size(); ++at) {
        if (bytes.at(at) != expected.at(at))
            QFAIL(qPrintable(QStringLiteral("the file differs at byte %1 of %2").arg(at).arg(bytes.size())));
    }
}

void tst_RangeFetch::rangesFor_data()
{
    QTest::addColumn<QStringList>("wanted");
    QTest::addColumn<QList<QStringList>>("ranges"); // each from an entry to an entry

    QTest::newRow("one entry") << QStringList{readme} << QList<QStringList>{{readme}, {directory}};
    QTest::newRow("neighbours share a range") << QStringList{program, settings}
                                              << QList<QStringList>{{program, settings}, {directory}};
    // The wanted order does not matter: ranges come out by offset in the package, here as in the
    // later rows with mixed orders.
    QTest::newRow("neighbours in the other order") << QStringList{settings, program}
                                                   << QList<QStringList>{{program, settings}, {directory}};
    // near.bin lies between the two and is not wanted, yet its bytes are fetched along, since the
    // distance is below the gap. With far.bin in between, as in the next row, the range is split.
    QTest::newRow("less than the gap apart: one range") << QStringList{library, settings}
                                                         << QList<QStringList>{{settings, library}, {directory}};
    QTest::newRow("more than the gap apart: two") << QStringList{library, readme}
                                                   << QList<QStringList>{{library}, {readme}, {directory}};
    QTest::newRow("far apart, in the other order") << QStringList{readme, program}
                                                   << QList<QStringList>{{program}, {readme}, {directory}};
    QTest::newRow("next to the directory: through the end") << QStringList{versionFile}
                                                            << QList<QStringList>{{versionFile, directory}};
    // By offset the wanted entries are program, settings, library, readme and version.txt. The
    // first three are joined across near.bin, far.bin cuts readme off, big.bin and rest.bin cut it
    // off on the other side, and version.txt touches the directory: three ranges in all.
    QTest::newRow("many, in no order") << QStringList{versionFile, library, program, readme, settings}
                                       << QList<QStringList>{{program, library}, {readme}, {versionFile, directory}};
    // A duplicate neither adds a second range nor lengthens the first.
    QTest::newRow("the same entry twice") << QStringList{readme, readme} << QList<QStringList>{{readme}, {directory}};
    QTest::newRow("a folder's header") << QStringList{folderEntry} << QList<QStringList>{{folderEntry}, {directory}};
    // The directory is part of the result even for an empty list, so the result has at least one
    // range.
    QTest::newRow("nothing wanted: the directory alone") << QStringList{} << QList<QStringList>{{directory}};
}

// Checks the calculation alone, without a request. The expected byte count is summed from the
// expected ranges, so bytesOf is tested against an independent total.
void tst_RangeFetch::rangesFor()
{
    QFETCH(QStringList, wanted);
    QFETCH(QList<QStringList>, ranges);

    QList<RangeFetch::Range> expected;
    qint64 bytes = 0;
    for (const QStringList &fromTo : ranges) {
        expected.append(range(fromTo));
        bytes += expected.last().length();
    }
    const QList<RangeFetch::Range> found = RangeFetch::rangesFor(*manifest, entries(wanted));
    // Has to come before the loop, which indexes both lists by the size of one.
    QCOMPARE(found.size(), expected.size());
    for (qsizetype i = 0; i < found.size(); ++i) {
        QCOMPARE(found.at(i).first, expected.at(i).first);
        QCOMPARE(found.at(i).last, expected.at(i).last);
    }
    // Whatever was wanted, the last range ends on the package's last byte, because the directory
    // reaches that far.
    QCOMPARE(found.last().last, package.size() - 1);
    QCOMPARE(RangeFetch::bytesOf(found), bytes);
}

// Two entries far apart: three requests (them and the directory), one range each, and the
// file holds exactly those bytes where the package has them, in place of what it held.
void tst_RangeFetch::separateEntriesAreFetchedAlone()
{
    // The old file is 1000 bytes too long and full of 0xff. verifyFile then fails if the fetch
    // keeps the old length or leaves old bytes where zeros belong.
    QVERIFY(testarchive::writeFile(target(), QByteArray(package.size() + 1000, '\xff')));
    makeFetch(entries({readme, program}));
    QSignalSpy finished(fetch.get(), &RangeFetch::finished);
    QSignalSpy progress(fetch.get(), &RangeFetch::progress);
    // In package order, though the entries were passed as readme first; the headers are later
    // compared in this order.
    const QList<RangeFetch::Range> ranges = {range({program}), range({readme}), range({directory})};
    fetch->start();
    // The fetch counts as running as soon as start() returns, before the event loop has handled
    // any reply.
    QVERIFY(fetch->isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);

    QCOMPARE(finished.first().first().value<JobResult>().as<Code>(), Code::Done);
    QVERIFY(!fetch->isRunning());
    QCOMPARE(fetch->fileName(), target());
    verifyFile(ranges);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(server->requestedPaths(), QStringList(ranges.size(), packagePath));
    QCOMPARE(server->requestHeaders("Range"),
             (QByteArrayList{header(ranges.at(0)), header(ranges.at(1)), header(ranges.at(2))}));
    const qint64 total = RangeFetch::bytesOf(ranges);
    QCOMPARE(fetch->total(), total);
    QCOMPARE(fetch->received(), total);
    QVERIFY(!progress.isEmpty());
    // Progress may repeat a value but not go back, and the total announced with each signal is the
    // final one from the first signal on.
    qint64 before = 0;
    for (const QList<QVariant> &signal : std::as_const(progress)) {
        QVERIFY(signal.at(0).toLongLong() >= before);
        before = signal.at(0).toLongLong();
        QCOMPARE(signal.at(1).toLongLong(), total);
    }
    QCOMPARE(progress.last().at(0).toLongLong(), total);
    // Leaves the event loop running a little longer, so that a second finished signal would be
    // counted.
    QTest::qWait(50);
    QCOMPARE(finished.count(), 1);
}

void tst_RangeFetch::wrongHostsFallBack_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<QStringList>("wanted");
    QTest::addColumn<int>("requests"); // after which the fetch asks no more
    QTest::addColumn<QString>("because"); // in the one line that says why

    const QStringList two{program, readme}; // three ranges: program, readme, the directory
    const Route good = Route::resumable(package, etag);
    // The list is matched to the responses in order: {None, WholeBody} answers the first range
    // properly and the second with the full package.
    const auto faulty = [&good](const QList<Fault> &faults) {
        Route route = good;
        route.rangeFaults = faults;
        return route;
    };
    // This host ignores the Range header and sends the package with 200, while the next one
    // rejects the range with 416.
    Route ignoring = good;
    ignoring.ranges = false;
    Route refusing = good;
    refusing.refuseRanges = true;

    const QString whole = QStringLiteral("whole package");
    const QString otherBytes = QStringLiteral("answered bytes");
    const QString unsigned_ = QStringLiteral("not the signed one");
    QTest::newRow("200 with the whole body") << faulty({Fault::WholeBody}) << two << 1 << whole;
    QTest::newRow("200, no ranges at all") << ignoring << two << 1 << whole;
    QTest::newRow("206 for other bytes") << faulty({Fault::OtherBytes}) << two << 1 << otherBytes;
    // The answer starts at the right byte but runs on to the package's end, so matching the first
    // byte is not enough; the end has to match as well.
    QTest::newRow("206 through the end: another length") << faulty({Fault::OpenEnded}) << two << 1 << otherBytes;
    QTest::newRow("416 refusal") << refusing << two << 1 << QStringLiteral("refused the range");
    // The number of requests equals the position of the bad answer. The fetch gives up there,
    // without a retry and without asking for the ranges that remain.
    QTest::newRow("the whole body for the second range") << faulty({Fault::None, Fault::WholeBody}) << two << 2
                                                         << whole;
    QTest::newRow("other bytes for the directory") << faulty({Fault::None, Fault::None, Fault::OtherBytes}) << two
                                                   << 3 << otherBytes;
    // The headers are right here and only the content is off, so this is found by checking the
    // directory's bytes against what the manifest signs.
    QTest::newRow("shifted bytes in the directory") << faulty({Fault::None, Fault::None, Fault::ShiftedBytes})
                                                    << two << 3 << unsigned_;
    // version.txt and the directory share one range, so the shift reaches the directory too and
    // shows after a single request.
    QTest::newRow("shifted bytes in a range with the directory") << faulty({Fault::ShiftedBytes})
                                                                 << QStringList{versionFile} << 1 << unsigned_;
    QTest::newRow("shifted bytes, nothing but the directory wanted") << faulty({Fault::ShiftedBytes})
                                                                     << QStringList{} << 1 << unsigned_;

    // A host whose package's directory is not the one the manifest signs.
    QByteArray changed = package;
    // A central directory record has 46 fixed bytes before its file name. Changing one letter
    // there keeps the package's size and all offsets, so the three ranges are answered correctly
    // and only the check of the directory's content can notice.
    const qsizetype name = manifest->directoryOffset() + 46; // the first file name in the directory
    changed[name] = changed.at(name) == 'W' ? 'X' : 'W';
    QTest::newRow("the directory's bytes differ") << Route::resumable(changed, etag) << two << 3 << unsigned_;

    // What a cache on the way may do: code the bytes, or send past the range.
    QTest::newRow("206 coded as deflate") << faulty({Fault::Deflated}) << two << 1
                                          << QStringLiteral("coded a range");
    // The bytes themselves go past the requested end, so the count of what arrives has to be
    // checked as well as the headers.
    QTest::newRow("206 with more bytes than the range") << faulty({Fault::Overlong}) << two << 1
                                                        << QStringLiteral("more than the range");
}

void tst_RangeFetch::wrongHostsFallBack()
{
    QFETCH(Route, route);
    QFETCH(QStringList, wanted);
    QFETCH(int, requests);
    QFETCH(QString, because);

    server->setRoute(packagePath, route);
    makeFetch(entries(wanted));
    QSignalSpy finished(fetch.get(), &RangeFetch::finished);
    fetch->start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);

    QCOMPARE(finished.first().first().value<JobResult>().as<Code>(), Code::Fallback);
    QVERIFY2(fetch->why().contains(because), qPrintable(fetch->why()));
    QVERIFY(!fetch->isRunning());
    // Time for a request that should not come: one sent after the fallback would raise the count
    // compared next.
    QTest::qWait(100);
    QCOMPARE(server->requestedPaths().size(), requests);
    QCOMPARE(finished.count(), 1);
}

// An entry's bytes shifted under the right Content-Range cannot be told from the range
// alone: its check comes when the file is opened. The directory is still the signed one.
void tst_RangeFetch::shiftedEntryBytesAreLeftToTheirReader()
{
    Route route = Route::resumable(package, etag);
    // The first response, for program's range, carries the bytes from one position further on;
    // readme's is correct.
    route.rangeFaults = {Fault::ShiftedBytes, Fault::None};
    server->setRoute(packagePath, route);
    makeFetch(entries({program, readme}));
    QSignalSpy finished(fetch.get(), &RangeFetch::finished);
    fetch->start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);

    const Code outcome = finished.first().first().value<JobResult>().as<Code>();
    // Either outcome is accepted, since a fetch that does notice the shift may fall back. What is
    // ruled out is a failure or a cancel.
    QVERIFY2(outcome == Code::Done || outcome == Code::Fallback, qPrintable(fetch->why()));
    if (outcome == Code::Done) {
        // What came stands where it was said to belong; the rest is the package's.
        const QByteArray bytes = readFile(target());
        const RangeFetch::Range shifted = range({program});
        // Position n in the file holds the package's byte n + 1: the fetch stored what it received
        // at the offset the header claimed. The comparison stays inside the package because other
        // entries follow program.
        QVERIFY(bytes.mid(shifted.first, shifted.length()) == package.mid(shifted.first + 1, shifted.length()));
        const RangeFetch::Range other = range({readme});
        QVERIFY(bytes.mid(other.first, other.length()) == package.mid(other.first, other.length()));
        const RangeFetch::Range dir = range({directory});
        QVERIFY(bytes.mid(dir.first) == package.mid(dir.first));
    } else {
        QVERIFY(!fetch->why().isEmpty());
    }
}

// Every entry wanted: the ranges are the whole package, better fetched as one.
void tst_RangeFetch::mostOfThePackageIsLeftToTheWholeDownload()
{
    QStringList all;
    for (const ManifestEntry &listed : manifest->entries())
        all.append(listed.path);
    // Shows that the entries and the directory cover the package without a hole, so fetching by
    // ranges would save nothing.
    QCOMPARE(RangeFetch::bytesOf(RangeFetch::rangesFor(*manifest, entries(all))), package.size());
    makeFetch(entries(all));
    QSignalSpy finished(fetch.get(), &RangeFetch::finished);
    fetch->start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);

    QCOMPARE(finished.first().first().value<JobResult>().as<Code>(), Code::Fallback);
    QVERIFY2(!fetch->why().isEmpty(), "no reason given");
}

void tst_RangeFetch::dropsAreRetriedForTheRest_data()
{
    // A cut is an offset in the package, not in the response: the bytes before it arrive and the
    // connection then drops. A cut at N therefore makes the next request start at N and keep the
    // range's original end.
    QTest::addColumn<QList<qsizetype>>("cuts"); // of the successive responses; 0: none
    QTest::addColumn<QList<Fault>>("faults");   // of the successive responses
    QTest::addColumn<QStringList>("wanted");
    QTest::addColumn<QList<QStringList>>("expected"); // the ranges, each from an entry to an entry
    QTest::addColumn<QByteArrayList>("ranges"); // the Range header of each request

    // Three ranges: program, readme and the directory.
    const QStringList two{program, readme};
    const QList<QStringList> three{{program}, {readme}, {directory}};
    const RangeFetch::Range first = range({program});
    const RangeFetch::Range second = range({readme});
    const RangeFetch::Range dir = range({directory});
    const qsizetype middle = second.first + second.length() / 2;
    const QByteArray a = header(first), b = header(second), c = header(dir);

    QTest::newRow("in an entry's range") << QList<qsizetype>{0, middle} << QList<Fault>{} << two << three
                                         << QByteArrayList{a, b, rangeHeader(middle, second.last), c};
    QTest::newRow("after a range's first byte") << QList<qsizetype>{0, second.first + 1} << QList<Fault>{} << two
                                                << three
                                                << QByteArrayList{a, b, rangeHeader(second.first + 1, second.last), c};
    // All but one byte has arrived, so the retry asks for a range whose first and last positions
    // are the same.
    QTest::newRow("before a range's last byte") << QList<qsizetype>{0, second.last} << QList<Fault>{} << two << three
                                                << QByteArrayList{a, b, rangeHeader(second.last, second.last), c};
    // The second cut belongs to the third response, which is itself a retry: it starts at byte 100
    // of the range and stops at the middle, and the fourth request goes on from there.
    QTest::newRow("twice in one range")
        << QList<qsizetype>{0, second.first + 100, middle} << QList<Fault>{} << two << three
        << QByteArrayList{a, b, rangeHeader(second.first + 100, second.last), rangeHeader(middle, second.last), c};
    QTest::newRow("in the first range") << QList<qsizetype>{first.first + first.length() / 3} << QList<Fault>{} << two
                                        << three
                                        << QByteArrayList{a, rangeHeader(first.first + first.length() / 3, first.last),
                                                          b, c};
    // The zeros let the first two ranges through whole, so the cut falls on the third response.
    QTest::newRow("in the directory") << QList<qsizetype>{0, 0, dir.first + dir.length() / 2} << QList<Fault>{} << two
                                      << three
                                      << QByteArrayList{a, b, c, rangeHeader(dir.first + dir.length() / 2, dir.last)};

    // More drops than retries, but each one brings what renews them: the range gets on.
    const QStringList big{program, bigFiller};
    const RangeFetch::Range bigRange = range({bigFiller});
    const qint64 step = RangeFetch::renewingProgress;
    // Four drops one step apart use four steps of the range. The margin keeps each cut inside it
    // and leaves bytes for the last request.
    QVERIFY(bigRange.length() > 5 * step);
    QList<qsizetype> steps{0};
    QByteArrayList stepRanges{a, header(bigRange)};
    // With three retry pauses a fourth drop would end the fetch if the count were not renewed.
    // Each response brings exactly renewingProgress bytes: the first is cut at step 1, the next
    // runs from there to step 2, and so on. That makes seven requests: program, big.bin, four
    // continuations and the directory.
    for (int i = 1; i <= 4; ++i) {
        steps.append(bigRange.first + i * step);
        stepRanges.append(rangeHeader(bigRange.first + i * step, bigRange.last));
    }
    stepRanges.append(c);
    QTest::newRow("four times, a renewing step further each")
        << steps << QList<Fault>{} << big << QList<QStringList>{{program}, {bigFiller}, {directory}} << stepRanges;

    // All of a range came, and then the transfer broke: the range is done, not asked for
    // again (as an empty range, whose refusal would cost the whole package).
    QTest::newRow("whole first range, chunks cut before their end")
        << QList<qsizetype>{} << QList<Fault>{Fault::ChunksCutBeforeTheEnd, Fault::None} << two << three
        << QByteArrayList{a, b, c};
    QTest::newRow("whole second range, chunks cut before their end")
        << QList<qsizetype>{} << QList<Fault>{Fault::None, Fault::ChunksCutBeforeTheEnd, Fault::None} << two << three
        << QByteArrayList{a, b, c};
    QTest::newRow("whole directory, chunks cut before their end")
        << QList<qsizetype>{} << QList<Fault>{Fault::None, Fault::None, Fault::ChunksCutBeforeTheEnd} << two << three
        << QByteArrayList{a, b, c};
    QTest::newRow("whole first range, then silence")
        << QList<qsizetype>{} << QList<Fault>{Fault::SilentAfterTheRange, Fault::None} << two << three
        << QByteArrayList{a, b, c};
    // As the last range, the directory has no later request after it: the fetch has to finish once
    // the silent transfer is ended.
    QTest::newRow("whole directory, then silence")
        << QList<qsizetype>{} << QList<Fault>{Fault::None, Fault::None, Fault::SilentAfterTheRange} << two << three
        << QByteArrayList{a, b, c};
}

void tst_RangeFetch::dropsAreRetriedForTheRest()
{
    QFETCH(QList<qsizetype>, cuts);
    QFETCH(QList<Fault>, faults);
    QFETCH(QStringList, wanted);
    QFETCH(QList<QStringList>, expected);
    QFETCH(QByteArrayList, ranges);

    Route route = Route::resumable(package, etag, cuts);
    route.rangeFaults = faults;
    server->setRoute(packagePath, route);
    OnlineTestSeams seams = onlineSeams(*server);
    seams.downloadRetryDelaysMs = quickRetries;
    // Shortened for these rows alone, so that waiting out the silence does not use up the time
    // allowed for the whole test.
    if (faults.contains(Fault::SilentAfterTheRange))
        seams.transferTimeoutMs = 500; // the silence ends the transfer
    makeFetch(entries(wanted), target(), seams);
    QSignalSpy finished(fetch.get(), &RangeFetch::finished);
    QSignalSpy progress(fetch.get(), &RangeFetch::progress);
    QList<RangeFetch::Range> expectedRanges;
    for (const QStringList &fromTo : expected)
        expectedRanges.append(range(fromTo));
    fetch->start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);

    QVERIFY2(finished.first().first().value<JobResult>().as<Code>() == Code::Done, qPrintable(fetch->why()));
    verifyFile(expectedRanges);
    if (QTest::currentTestFailed())
        return;
    // Compares the complete list, so a repeated, missing or misplaced request fails even though
    // the file came out right.
    QCOMPARE(server->requestHeaders("Range"), ranges);
    // Bytes received before a drop count once: after a continuation the sum is still exactly the
    // ranges' length.
    QCOMPARE(fetch->received(), RangeFetch::bytesOf(expectedRanges));
    QCOMPARE(fetch->total(), RangeFetch::bytesOf(expectedRanges));
    QVERIFY(!progress.isEmpty());
    QCOMPARE(progress.last().at(0).toLongLong(), fetch->total());
}

void tst_RangeFetch::failures_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<bool>("closeOnRequest"); // the host goes away as the first request comes
    QTest::addColumn<QString>("file");        // below the temporary folder
    QTest::addColumn<int>("transferTimeoutMs"); // 0: the seams' own
    QTest::addColumn<int>("requests");

    // One attempt may follow each pause in the list, so a range that makes no progress is asked
    // for 1 + 3 = 4 times.
    const int retries = int(quickRetries.size());

    // The head of the range asked for, then a cut before any of its bytes, every time.
    Route dropping = Route::drop(package, 0);
    // The route has to support ranges and carry the entity tag; otherwise the fetch would meet a
    // host without ranges and fall back instead of failing.
    dropping.ranges = true;
    dropping.etag = etag;
    QTest::newRow("cut before any byte, every time") << dropping << false << QStringLiteral("ranges.zip") << 0
                                                     << 1 + retries;
    // The server closes on the first request, so later attempts do not reach it and its record
    // stays at one.
    QTest::newRow("the host gone") << Route::resumable(package, etag) << true << QStringLiteral("ranges.zip") << 0
                                   << 1;
    // Silent from the middle of the first range on, every time: the bytes before it reset no
    // count for the attempts after.
    const RangeFetch::Range first = range({program});
    // The first attempt brings half of the range and the later ones, which start at the middle,
    // bring nothing. Four requests in total show that this half did not renew the retries.
    Route stalling = Route::stall(package, first.first + first.length() / 2);
    stalling.ranges = true;
    stalling.etag = etag;
    QTest::newRow("silent mid-range, every time") << stalling << false << QStringLiteral("ranges.zip") << 300
                                                  << 1 + retries;
    // A few bytes each time, less than what renews the retries: they run out as if none came,
    // rather than one request for every few bytes of the range.
    const RangeFetch::Range second = range({readme});
    // The leading 0 lets program through. The cuts then lie 10 bytes apart in readme, so each
    // attempt gains 10 bytes and is dropped again. That makes one request for program, one for
    // readme and three retries: 5, or 2 + retries.
    QList<qsizetype> fewBytes{0};
    for (qsizetype at = second.first + 10; at < second.last; at += 10)
        fewBytes.append(at);
    // The cuts have to outlast the retries, or readme might be completed and the row would not
    // fail.
    QVERIFY(fewBytes.size() > 2 * retries);
    QTest::newRow("a few bytes each time") << Route::resumable(package, etag, fewBytes) << false
                                           << QStringLiteral("ranges.zip") << 0 << 2 + retries;
    // The folder does not exist. No request is expected, so the file has to be opened before the
    // host is asked for anything.
    QTest::newRow("a file that cannot be made") << Route::resumable(package, etag) << false
                                                << QStringLiteral("no-such-folder/ranges.zip") << 0 << 0;
}

void tst_RangeFetch::failures()
{
    QFETCH(Route, route);
    QFETCH(bool, closeOnRequest);
    QFETCH(QString, file);
    QFETCH(int, transferTimeoutMs);
    QFETCH(int, requests);

    server->setRoute(packagePath, route);
    // Connected before the fetch starts, so the very first request already closes the server.
    if (closeOnRequest)
        connect(server.get(), &TestHttpsServer::requestReceived, server.get(), &TestHttpsServer::close);
    OnlineTestSeams seams = onlineSeams(*server);
    seams.downloadRetryDelaysMs = quickRetries;
    if (transferTimeoutMs > 0)
        seams.transferTimeoutMs = transferTimeoutMs;
    makeFetch(entries({program, readme}), tempDir->filePath(file), seams);
    QSignalSpy finished(fetch.get(), &RangeFetch::finished);
    fetch->start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);

    // Failed is kept apart from Fallback: here the host or the file is unavailable, while Fallback
    // means the host answered but its ranges are no use.
    QCOMPARE(finished.first().first().value<JobResult>().as<Code>(), Code::Failed);
    QVERIFY2(!fetch->why().isEmpty(), "no reason given");
    QVERIFY(!fetch->isRunning());
    QCOMPARE(server->requestedPaths().size(), requests);
}

void tst_RangeFetch::cancel_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<int>("proxyLookupMs"); // how long the proxy's lookup takes
    QTest::addColumn<QList<int>>("retryDelaysMs");
    QTest::addColumn<qint64>("receivedFirst"); // cancelled once this much came; -1: once asked; 0: at once

    const QList<int> quick = quickRetries;
    const RangeFetch::Range first = range({program});
    // The server keeps the answer back until releaseHeld, so the request is out and nothing has
    // arrived when the cancel comes.
    QTest::newRow("a held range out") << Route::resumable(package, etag).heldBack() << 0 << quick << qint64(-1);
    Route slow = Route::slow(package, 64, 20); // over half a second for the first range
    slow.ranges = true;
    slow.etag = etag;
    QTest::newRow("mid-range, slowly coming") << slow << 0 << quick << qint64(1);
    // The cut comes after half of the first range and the only pause lasts a minute, far longer
    // than the test waits, so the cancel falls within the pause.
    QTest::newRow("in the pause after a drop")
        << Route::resumable(package, etag, {first.first + first.length() / 2}) << 0 << QList<int>{60000}
        << qint64(first.length() / 2);
    QTest::newRow("before the proxy is known") << Route::resumable(package, etag) << 500 << quick << qint64(0);
}

void tst_RangeFetch::cancel()
{
    QFETCH(Route, route);
    QFETCH(int, proxyLookupMs);
    QFETCH(QList<int>, retryDelaysMs);
    QFETCH(qint64, receivedFirst);

    server->setRoute(packagePath, route);
    OnlineTestSeams seams = onlineSeams(*server);
    seams.downloadRetryDelaysMs = retryDelaysMs;
    // Replaces the lookup with one that takes the given time and then answers that no proxy is
    // needed, which puts the cancel before the first request.
    if (proxyLookupMs > 0) {
        seams.proxyFor = [proxyLookupMs](const QUrl &) {
            QThread::msleep(proxyLookupMs);
            return QNetworkProxy(QNetworkProxy::NoProxy);
        };
    }
    makeFetch(entries({program, readme}), target(), seams);
    QSignalSpy finished(fetch.get(), &RangeFetch::finished);
    fetch->start();
    if (receivedFirst < 0)
        QTRY_COMPARE_WITH_TIMEOUT(server->requestedPaths().size(), 1, 20000);
    else if (receivedFirst > 0)
        QTRY_VERIFY_WITH_TIMEOUT(fetch->received() >= receivedFirst, 20000);
    if (retryDelaysMs.first() > 10000)
        QTest::qWait(300); // the cut has come, and the long pause begun
    // One request in the rows that wait for the server, and none while the proxy is still being
    // looked up. The later comparison shows that the cancel lets no further request out.
    const qsizetype asked = server->requestedPaths().size();
    QVERIFY(fetch->isRunning());
    QCOMPARE(finished.count(), 0);

    fetch->cancel();
    // Two seconds is far below the one-minute pause, so a cancel that waited for the retry timer
    // would fail here.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 2000);
    QCOMPARE(finished.first().first().value<JobResult>().as<Code>(), Code::Cancelled);
    QVERIFY(!fetch->isRunning());
    // Waits past the end of the slow lookup, because its late answer must not start the request of
    // a cancelled fetch.
    QTest::qWait(proxyLookupMs + 200);
    // Sends the answer that was held back, now that nobody wants it. It must lead neither to
    // another request nor to a second finished signal.
    server->releaseHeld();
    QTest::qWait(100);
    QCOMPARE(server->requestedPaths().size(), asked);
    QCOMPARE(finished.count(), 1);
}

// Gives the tests an event loop without a GUI, which is enough for network replies, timers and
// signal spies.
QTEST_GUILESS_MAIN(tst_RangeFetch)
#include "tst_rangefetch.moc"
