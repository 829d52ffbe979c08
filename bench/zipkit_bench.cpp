// Benchmark helper for the zip kit.
//   zipkit_bench generate FOLDER        writes a package tree laid out like an installation
//   zipkit_bench extract ARCHIVE FOLDER [--workers N] [--no-read-back]
//                                       extracts with the kit, prints seconds, peak RSS and
//                                       the longest time the percentage stood still

#include "ckzip.h"
#include "cktask.h"
#include "ckzip_testing.h"
#include "processend.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace {

// Deterministic and fast, so every run compresses the same bytes.
class Bytes
{
public:
    explicit Bytes(quint64 seed)
        : state(seed * 0x9e3779b97f4a7c15ull + 1)
    {
    }
    // One SplitMix64 step: the state moves by an odd constant, so it passes through all 2^64
    // values before it repeats, and the shifts and multiplications scatter the bits. Unsigned
    // overflow wraps by definition, so a seed gives the same numbers everywhere.
    quint64 next()
    {
        quint64 z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Appends to out instead of replacing it, which lets a Binary block put text behind random
    // bytes in one buffer.
    void random(QByteArray &out, qsizetype size)
    {
        const qsizetype start = out.size();
        out.resize(start + size);
        char *p = out.data() + start;
        // Each draw fills eight bytes and the last one only what is left: a size of 12 copies 8
        // bytes, then 4. Without the std::min the copy would run past the end of the array.
        for (qsizetype i = 0; i < size; i += 8) {
            const quint64 v = next();
            memcpy(p + i, &v, size_t(std::min<qsizetype>(8, size - i)));
        }
    }
    // Words and numbers from a small vocabulary: compresses about as well as code and text do.
    void text(QByteArray &out, qsizetype size)
    {
        static const char *const words[] = {
            "Tavo", "studio", "audio", "buffer", "sample", "render", "widget", "window", "plugin", "mixer",
            "channel", "volume", "return", "const", "static", "void", "int", "float", "struct", "class",
            "if", "else", "for", "while", "switch", "case", "default", "value", "index", "length",
            "QString", "QObject", "signal", "slot", "connect", "preset", "track", "tempo", "beat", "clip",
        };
        const qsizetype end = out.size() + size;
        while (out.size() < end) {
            // One draw decides everything about a word from different bits: the word itself, a
            // line break instead of a space about one time in seven, and a number below 10000
            // after about one word in five. The 40 must stay equal to the number of words in the
            // table.
            const quint64 v = next();
            out += words[v % 40];
            out += (v >> 8) % 7 == 0 ? '\n' : ' ';
            if ((v >> 16) % 5 == 0)
                out += QByteArray::number(quint32(v >> 32) % 10000);
        }
        // The last word or number may run past the end; cutting it gives exactly the size asked
        // for, which the byte totals and the loop in writeEntry rely on.
        out.truncate(end);
    }

private:
    quint64 state;
};

enum class Kind { Binary, Text, Random };

// Sums over one generate run. Bytes are added as blocks are made, a file only once all its blocks
// were written.
struct Totals {
    qint64 files = 0;
    qint64 randomBytes = 0;
    qint64 textBytes = 0;
};

// Writes one file of exactly size bytes, creating its folders first. The result of mkpath is not
// looked at, because a missing folder makes the open below fail. Returns false when the file
// cannot be opened or a block is written short.
bool writeEntry(const QString &root, const QString &relative, qint64 size, Kind kind, quint64 seed, Totals &totals)
{
    const QString path = root + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    // A new generator for each file, so the content depends only on seed, kind and size and not on
    // what was written before.
    Bytes bytes(seed);
    QByteArray block;
    for (qint64 done = 0; done < size;) {
        block.clear();
        if (kind == Kind::Binary) {
            // Program files mix packed sections with code, tables and strings.
            const qint64 randomPart = std::min<qint64>(37 * 1024, size - done);
            bytes.random(block, randomPart);
            totals.randomBytes += randomPart;
            // 37 KiB random and 27 KiB text make the same 64 KiB block as the other kinds. The
            // random part is served first at the end of a file: 50 KiB left gives 37 and 13, 20
            // KiB left gives 20 and no text.
            const qint64 textPart = std::min<qint64>(27 * 1024, size - done - randomPart);
            bytes.text(block, textPart);
            totals.textBytes += textPart;
        } else {
            const qint64 part = std::min<qint64>(64 * 1024, size - done);
            if (kind == Kind::Random) {
                bytes.random(block, part);
                totals.randomBytes += part;
            } else {
                bytes.text(block, part);
                totals.textBytes += part;
            }
        }
        if (f.write(block) != block.size())
            return false;
        done += block.size();
    }
    ++totals.files;
    return true;
}

int generate(const QString &root)
{
    Totals totals;
    quint64 seed = 1;
    bool ok = true;
    // After the first failure the && skips writeEntry and the seed for all later entries. Seeds
    // follow the order of the calls, so an entry inserted in the middle changes the content of
    // every file after it.
    auto add = [&](const QString &relative, qint64 size, Kind kind) {
        ok = ok && writeEntry(root, relative, size, kind, seed++, totals);
    };
    const qint64 KB = 1024;
    const qint64 MB = 1024 * 1024;

    add(QStringLiteral("Autorun.inf"), 120, Kind::Text);

    // Windows: the program, its libraries and the runtime folders.
    add(QStringLiteral("Windows/TavoStudio.exe"), 24 * MB, Kind::Binary);
    const struct { const char *name; qint64 size; } libraries[] = {
        {"Qt6Core.dll", 6 * MB}, {"Qt6Gui.dll", 8 * MB}, {"Qt6Widgets.dll", 6 * MB}, {"Qt6Network.dll", 1536 * KB},
        {"Qt6Multimedia.dll", 1 * MB}, {"Qt6Svg.dll", 400 * KB}, {"opengl32sw.dll", 12 * MB},
        {"d3dcompiler_47.dll", 4 * MB}, {"libcrypto-3-x64.dll", 5 * MB}, {"libssl-3-x64.dll", 1 * MB},
        {"vcruntime140.dll", 100 * KB}, {"vcruntime140_1.dll", 48 * KB}, {"msvcp140.dll", 600 * KB},
    };
    for (const auto &library : libraries)
        add(QStringLiteral("Windows/") + QLatin1String(library.name), library.size, Kind::Binary);
    // Sizes rise in steps of 90 KB, from 200 KB for module 00 to 2360 KB for module 24.
    for (int i = 0; i < 25; ++i)
        add(QStringLiteral("Windows/tavo_module%1.dll").arg(i, 2, 10, QLatin1Char('0')), (200 + i * 90) * KB, Kind::Binary);
    const struct { const char *folder; int count; qint64 size; } runtime[] = {
        {"audio", 3, 300 * KB}, {"mediaservice", 4, 500 * KB}, {"platforms", 2, 1536 * KB},
        {"multimedia", 3, 400 * KB}, {"tls", 3, 250 * KB},
    };
    for (const auto &folder : runtime) {
        // arg() replaces both %1 with the folder name, giving for example
        // Windows/audio/qaudio_plugin0.dll.
        for (int i = 0; i < folder.count; ++i)
            add(QStringLiteral("Windows/%1/q%1_plugin%2.dll").arg(QLatin1String(folder.folder)).arg(i), folder.size, Kind::Binary);
    }
    // The remainder spreads the sizes between 40 and 339 KB without a random source: file 0 has 40
    // KB, file 1 has 77 KB and file 9 has 73 KB.
    for (int i = 0; i < 120; ++i)
        add(QStringLiteral("Windows/translations/tavo_%1.qm").arg(i, 3, 10, QLatin1Char('0')), (40 + (i * 37) % 300) * KB, Kind::Text);

    // macOS bundle: one big binary, frameworks, and many small resources.
    const QString contents = QStringLiteral("OSX/TavoLive.app/Contents/");
    add(contents + QStringLiteral("Info.plist"), 2 * KB, Kind::Text);
    add(contents + QStringLiteral("PkgInfo"), 8, Kind::Text);
    add(contents + QStringLiteral("MacOS/TavoLive"), 24 * MB, Kind::Binary);
    const char *const frameworks[] = {"QtCore", "QtGui", "QtWidgets", "QtNetwork", "QtMultimedia", "QtSvg", "QtDBus", "QtPrintSupport"};
    int f = 0;
    for (const char *framework : frameworks) {
        const QString base = contents + QStringLiteral("Frameworks/%1.framework/Versions/A/").arg(QLatin1String(framework));
        // The counter cycles the binaries through 1.5, 2.5, 3.5 and 4.5 MB, twice over the eight
        // frameworks.
        add(base + QLatin1String(framework), (1 + (f++ % 4)) * MB + 512 * KB, Kind::Binary);
        add(base + QStringLiteral("Resources/Info.plist"), 1 * KB, Kind::Text);
        add(base + QStringLiteral("Resources/PrivacyInfo.xcprivacy"), 600, Kind::Text);
    }
    for (int i = 0; i < 20; ++i)
        add(contents + QStringLiteral("PlugIns/plugin%1.dylib").arg(i), 300 * KB, Kind::Binary);
    // Icons are of the Random kind because PNG data is already compressed and hardly shrinks
    // again.
    for (int i = 0; i < 600; ++i)
        add(contents + QStringLiteral("Resources/icons/icon%1.png").arg(i), (4 + (i * 7) % 17) * KB, Kind::Random);
    // 800 files of 1 to 12 KB, where the work per file weighs more than the bytes.
    for (int l = 0; l < 40; ++l) {
        for (int i = 0; i < 20; ++i)
            add(contents + QStringLiteral("Resources/lang%1.lproj/Strings%2.strings").arg(l).arg(i),
                (1 + (l + i) % 12) * KB, Kind::Text);
    }
    for (int i = 0; i < 300; ++i)
        add(contents + QStringLiteral("Resources/presets/preset%1.xml").arg(i), (2 + i % 9) * KB, Kind::Text);

    // Printed after a failure too, with the totals reached by then; a complete run counts 1922
    // files. The divisions drop any part of a MiB.
    std::printf("generated %lld files, %lld MiB incompressible, %lld MiB compressible\n", qint64(totals.files),
                qint64(totals.randomBytes / MB), qint64(totals.textBytes / MB));
    return ok ? 0 : 1;
}

// The highest memory use since the process started, so it covers opening the archive as well as
// extracting. Gives -1 where it cannot be measured.
long peakRssKiB()
{
#ifdef Q_OS_UNIX
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0)
        return usage.ru_maxrss; // KiB on Linux
#endif
    return -1;
}

// The clock starts before the archive is opened, so the total printed at the end includes the time
// for reading the directory. Returns 1 on any failure.
int extract(const QString &archive, const QString &destination, bool readBack)
{
    QElapsedTimer timer;
    timer.start();
    CkZip zip;
    if (!zip.OpenZip(archive)) {
        std::fprintf(stderr, "%s\n", qPrintable(zip.lastErrorText()));
        return 1;
    }
    const double openSeconds = double(timer.nsecsElapsed()) / 1e9;
    zip.setReadBack(readBack);
    // Declared after zip, so the task is destroyed before it on every way out of the function.
    std::unique_ptr<CkTask> task(zip.UnzipAsync(destination));
    if (!task || !task->Run())
        return 1;
    // What a user watching the bar sees: how long it stood still at most, and when the
    // reading back began.
    int percent = task->percentDone();
    qint64 changedAt = timer.nsecsElapsed();
    qint64 longestStill = 0;
    qint64 readBackAt = -1;
    // Polls every half millisecond or a little more, which limits how exact the times are. A
    // percentage that changes at 1.000 s and next at 1.250 s gives a still time of 0.250 s.
    while (!task->isFinished()) {
        QThread::usleep(500);
        const qint64 now = timer.nsecsElapsed();
        // Keeps only the first moment the reading back is seen. If no poll sees it, the value
        // stays -1 and is printed as 0.000.
        if (readBackAt < 0 && task->readingBack())
            readBackAt = now;
        const int seen = task->percentDone();
        if (seen != percent) {
            longestStill = std::max(longestStill, now - changedAt);
            percent = seen;
            changedAt = now;
        }
    }
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!task->succeeded()) {
        std::fprintf(stderr, "extraction failed: %s\n", qPrintable(task->lastErrorText()));
        return 1;
    }
    std::printf("kit extraction %.3f s (directory read in %.3f s, reading back from %.3f s), peak RSS %ld KiB, "
                "percentage still for at most %.3f s\n",
                seconds, openSeconds, readBackAt < 0 ? 0.0 : double(readBackAt) / 1e9, peakRssKiB(),
                double(longestStill) / 1e9);
    return 0;
}

// Returns 2 for arguments it does not understand, which keeps wrong usage apart from a failed run,
// which returns 1.
int run(const QStringList &args)
{
    if (args.size() == 3 && args.at(1) == QLatin1String("generate"))
        return generate(args.at(2));
    if (args.size() >= 4 && args.at(1) == QLatin1String("extract")) {
        bool readBack = true;
        bool understood = true;
        // Options start at index 4, after the program, the command, the archive and the folder.
        // --workers takes its number by moving i on; as the last argument it has no number,
        // matches neither option and leads to the usage text.
        for (qsizetype i = 4; i < args.size() && understood; ++i) {
            if (args.at(i) == QLatin1String("--workers") && i + 1 < args.size())
                CkZipTesting::setMaxWorkers(args.at(++i).toInt());
            else if (args.at(i) == QLatin1String("--no-read-back"))
                readBack = false;
            else
                understood = false;
        }
        if (understood)
            return extract(args.at(2), args.at(3), readBack);
    }
    std::fprintf(stderr, "usage: zipkit_bench generate FOLDER\n"
                         "       zipkit_bench extract ARCHIVE FOLDER [--workers N] [--no-read-back]\n");
    return 2;
}

} // namespace

// Under wine too (bench/windows-bench.sh), where it ends as the installer does.
int main(int argc, char **argv)
{
    // Lives outside the block so that the result outlasts app, which is destroyed before
    // endProcess is called.
    int status = 0;
    {
        QCoreApplication app(argc, argv);
        status = run(app.arguments());
    }
    return endProcess(status);
}
