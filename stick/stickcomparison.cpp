#include "stickcomparison.h"

#include "releasesignature.h"
#include "stickpath.h"
#include "stickroot.h"
#include "uncachedread.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

namespace {

PathInfo rootInfo(const QString &root)
{
    // "E:" alone names the current folder of that drive, not its root.
    return pathInfo(QDir::toNativeSeparators(root + QLatin1Char('/')).toStdWString());
}

// An entry's path found on the stick as its file system would find it: on one that ignores
// case, each part may be stored in another case. The folder listings are asked, not the file
// system, so that the stored spelling is learnt and a case-keeping test folder behaves alike.
class Finder
{
public:
    struct Found
    {
        StickRoot::Kind kind = StickRoot::Kind::Missing;
        QString path; // as the stick spells it
    };

    Finder(const StickRoot &stick, Qt::CaseSensitivity caseRule)
        : m_stick(stick)
        , m_caseRule(caseRule)
    {
    }

    Found find(const QString &relative)
    {
        if (m_caseRule == Qt::CaseSensitive)
            return {m_stick.kind(relative), relative};
        const QStringList parts = relative.split(QLatin1Char('/'));
        QString spelled;
        for (qsizetype i = 0; i < parts.size(); ++i) {
            const QStringList candidates = namesIn(spelled).value(parts[i].toCaseFolded());
            if (candidates.isEmpty())
                return {StickRoot::Kind::Missing, relative};
            const QString &name = candidates.contains(parts[i]) ? parts[i] : candidates.first();
            spelled = spelled.isEmpty() ? name : spelled + QLatin1Char('/') + name;
            if (i + 1 == parts.size())
                break;
            const StickRoot::Kind folder = m_stick.kind(spelled);
            if (folder == StickRoot::Kind::Missing)
                return {folder, relative};
            // In the way: the entry's own path is not on the stick in any spelling.
            if (folder != StickRoot::Kind::Folder)
                return {StickRoot::Kind::Other, relative};
        }
        return {m_stick.kind(spelled), spelled};
    }

private:
    // Case-folded name -> the names stored so, of one folder, each folder listed once.
    const QHash<QString, QStringList> &namesIn(const QString &folder)
    {
        const auto known = m_listings.constFind(folder);
        if (known != m_listings.cend())
            return *known;
        QHash<QString, QStringList> names;
        const QStringList stored = m_stick.entries(folder);
        for (const QString &name : stored)
            names[name.toCaseFolded()].append(name);
        return *m_listings.insert(folder, names);
    }

    const StickRoot &m_stick;
    Qt::CaseSensitivity m_caseRule;
    QHash<QString, QHash<QString, QStringList>> m_listings;
};

} // namespace

StickComparison::StickComparison(const Stick &stick, const QList<ManifestEntry> &entries, FileReader readFile,
                                 QObject *parent)
    : ThreadJob(parent)
    , m_stick(stick)
    , m_entries(entries)
    , m_readFile(std::move(readFile))
    , m_comparison(std::make_shared<Result>())
{
}

void StickComparison::doStart()
{
    runOnThread([stick = m_stick, entries = m_entries, readFile = m_readFile,
                 comparison = m_comparison](const JobControl &control) {
        return compare(stick, entries, readFile, control, comparison.get());
    });
}

JobResult StickComparison::compare(const Stick &stick, const QList<ManifestEntry> &entries, const FileReader &reader,
                                   const JobControl &control, Result *found)
{
    enum class Verdict { Open, Same, CaseDiffers, Missing, Changed };
    QList<Verdict> verdicts(entries.size(), Verdict::Open);
    Result &result = *found;
    result = Result();
    const auto ended = [&](Code outcome) {
        for (qsizetype i = 0; i < entries.size(); ++i) {
            switch (verdicts[i]) {
            case Verdict::Open:
                break;
            case Verdict::Same:
                result.same.append(entries[i]);
                break;
            case Verdict::CaseDiffers:
                result.caseDiffers.append(entries[i]);
                break;
            case Verdict::Missing:
                result.missing.append(entries[i]);
                break;
            case Verdict::Changed:
                result.changed.append(entries[i]);
                break;
            }
        }
        qDebug().noquote() << "stick comparison:" << outcome << result.same.size() << "same,"
                           << result.caseDiffers.size() << "in another case," << result.missing.size() << "missing,"
                           << result.changed.size() << "changed," << result.bytesRead << "bytes read";
        JobResult ending = JobResult::of(outcome);
        if (outcome == Code::Failed) {
            if (result.systemError == 0)
                ending.entry = result.failedPath;
            else
                ending.path = QDir::toNativeSeparators(result.failedPath);
            ending.detail = QStringLiteral("system error %1").arg(result.systemError);
        }
        return ending;
    };

    const PathInfo rootAtStart = rootInfo(stick.root());
    if (rootAtStart.kind != PathKind::Folder || !stick.isStillThere())
        return ended(Code::WentAway);
    // Gone, or another volume mounted in its place: what was found may be another stick's.
    const auto stillThere = [&stick, &rootAtStart] {
        const PathInfo now = rootInfo(stick.root());
        return now.kind == PathKind::Folder && now.volume == rootAtStart.volume && stick.isStillThere();
    };
    const StickRoot onStick(stick.root());
    Finder finder(onStick, stick.caseRule());

    // The sizes first, so that the progress knows the whole of what is to be read.
    struct ToRead
    {
        qsizetype index;
        QString path;
    };
    QList<ToRead> toRead;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (control.cancelAsked())
            return ended(Code::Cancelled);
        const ManifestEntry &entry = entries[i];
        if (entry.folder)
            continue;
        if (!StickRoot::textProblem(entry.path).isEmpty()) {
            result.failedPath = entry.path;
            return ended(Code::Failed);
        }
        const Finder::Found found = finder.find(entry.path);
        if (found.kind != StickRoot::Kind::Missing && found.path != entry.path)
            result.onStick.insert(entry.path, found.path);
        switch (found.kind) {
        case StickRoot::Kind::Missing:
            verdicts[i] = Verdict::Missing;
            break;
        case StickRoot::Kind::File:
            // One of another size is not read at all.
            if (QFileInfo(onStick.filePath(found.path)).size() != entry.size) {
                verdicts[i] = Verdict::Changed;
                break;
            }
            toRead.append({i, found.path});
            result.bytesToRead += entry.size;
            break;
        case StickRoot::Kind::Folder:
        case StickRoot::Kind::Link:
        case StickRoot::Kind::Other:
            verdicts[i] = Verdict::Changed;
            break;
        }
    }
    // A root gone away would have shown every file as missing.
    if (!stillThere())
        return ended(Code::WentAway);

    std::unique_ptr<UncachedReader> uncached;
    FileReader readFile = reader;
    if (!readFile) {
        uncached = std::make_unique<UncachedReader>();
        readFile = [&uncached](const QString &path, const Consumer &consume) {
            return uncached->read(path.toUtf8().toStdString(), consume);
        };
    }
    QElapsedTimer sinceReport;
    sinceReport.start();
    qint64 reported = -1;
    const auto report = [&](bool now) {
        if (result.bytesRead == reported || (!now && !sinceReport.hasExpired(99)))
            return;
        sinceReport.restart();
        reported = result.bytesRead;
        control.progress(reported, result.bytesToRead);
    };
    report(true);

    for (const ToRead &file : toRead) {
        if (control.cancelAsked()) {
            report(true);
            return ended(Code::Cancelled);
        }
        const ManifestEntry &entry = entries[file.index];
        const QString path = onStick.filePath(file.path);
        // libcrypto's: Qt's own hashes slower than a stick reads.
        PackageHash hash;
        qint64 got = 0;
        bool longer = false;
        const int error = readFile(path, [&](const char *data, std::size_t size) {
            // Grown since its size was taken: changed, and not read on past the size counted.
            if (qint64(size) > entry.size - got) {
                longer = true;
                return false;
            }
            hash.addData(data, qsizetype(size));
            got += qint64(size);
            result.bytesRead += qint64(size);
            report(false);
            return !control.cancelAsked();
        });
        if (error != 0) {
            report(true);
            if (!stillThere())
                return ended(Code::WentAway);
            result.failedPath = path;
            result.systemError = error;
            return ended(Code::Failed);
        }
        if (got == entry.size && !longer) {
            const bool sameBytes = hash.result() == entry.sha256;
            verdicts[file.index] =
                !sameBytes ? Verdict::Changed : file.path == entry.path ? Verdict::Same : Verdict::CaseDiffers;
        } else if (longer || !control.cancelAsked()) {
            // Shorter than its size was: it changed while it was looked at.
            verdicts[file.index] = Verdict::Changed;
        }
    }
    report(true);
    return ended(Code::Done);
}
