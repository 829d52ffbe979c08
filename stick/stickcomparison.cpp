#include "stickcomparison.h"

#include "stickpath.h"
#include "stickroot.h"
#include "uncachedread.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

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

StickComparison::StickComparison(const QString &root, Qt::CaseSensitivity caseRule, FileReader readFile,
                                 QObject *parent)
    : QObject(parent)
    , m_root(root)
    , m_caseRule(caseRule)
    , m_readFile(std::move(readFile))
{
}

StickComparison::~StickComparison()
{
    if (!m_thread)
        return;
    m_cancelAsked = true;
    m_thread->wait();
}

void StickComparison::start(const QList<ManifestEntry> &entries)
{
    if (m_thread)
        return;
    m_cancelAsked = false;
    m_result = Result();
    m_thread.reset(QThread::create([this, entries] { m_result = run(entries); }));
    // Queued to this object's thread: the result is taken there, after the thread's last write.
    connect(m_thread.get(), &QThread::finished, this, &StickComparison::threadEnded, Qt::QueuedConnection);
    m_thread->start();
}

void StickComparison::cancel()
{
    if (m_thread)
        m_cancelAsked = true;
}

void StickComparison::threadEnded()
{
    if (!m_thread)
        return;
    m_thread->wait();
    m_thread.reset();
    emit finished();
}

StickComparison::Result StickComparison::run(const QList<ManifestEntry> &entries)
{
    enum class Verdict { Open, Same, CaseDiffers, Missing, Changed };
    QList<Verdict> verdicts(entries.size(), Verdict::Open);
    Result result;
    const auto ended = [&](Outcome outcome) {
        result.outcome = outcome;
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
        return result;
    };

    const PathInfo rootAtStart = rootInfo(m_root);
    if (rootAtStart.kind != PathKind::Folder)
        return ended(Outcome::WentAway);
    // Gone, or another volume mounted in its place: what was found may be another stick's.
    const auto stillThere = [this, &rootAtStart] {
        const PathInfo now = rootInfo(m_root);
        return now.kind == PathKind::Folder && now.volume == rootAtStart.volume;
    };
    const StickRoot stick(m_root);
    Finder finder(stick, m_caseRule);

    // The sizes first, so that the progress knows the whole of what is to be read.
    struct ToRead
    {
        qsizetype index;
        QString path;
    };
    QList<ToRead> toRead;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (m_cancelAsked)
            return ended(Outcome::Cancelled);
        const ManifestEntry &entry = entries[i];
        if (entry.folder)
            continue;
        if (!StickRoot::textProblem(entry.path).isEmpty()) {
            result.failedPath = entry.path;
            return ended(Outcome::Failed);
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
            if (QFileInfo(stick.filePath(found.path)).size() != entry.size) {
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
        return ended(Outcome::WentAway);

    std::unique_ptr<UncachedReader> uncached;
    FileReader readFile = m_readFile;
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
        QMetaObject::invokeMethod(
            this, [this, bytesRead = reported, bytesToRead = result.bytesToRead] { emit progress(bytesRead, bytesToRead); },
            Qt::QueuedConnection);
    };
    report(true);

    for (const ToRead &file : toRead) {
        if (m_cancelAsked) {
            report(true);
            return ended(Outcome::Cancelled);
        }
        const ManifestEntry &entry = entries[file.index];
        const QString path = stick.filePath(file.path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        qint64 got = 0;
        bool longer = false;
        const int error = readFile(path, [&](const char *data, std::size_t size) {
            // Grown since its size was taken: changed, and not read on past the size counted.
            if (qint64(size) > entry.size - got) {
                longer = true;
                return false;
            }
            hash.addData(QByteArrayView(data, qsizetype(size)));
            got += qint64(size);
            result.bytesRead += qint64(size);
            report(false);
            return !m_cancelAsked;
        });
        if (error != 0) {
            report(true);
            if (!stillThere())
                return ended(Outcome::WentAway);
            result.failedPath = path;
            result.systemError = error;
            return ended(Outcome::Failed);
        }
        if (got == entry.size && !longer) {
            const bool sameBytes = hash.result() == entry.sha256;
            verdicts[file.index] =
                !sameBytes ? Verdict::Changed : file.path == entry.path ? Verdict::Same : Verdict::CaseDiffers;
        } else if (longer || !m_cancelAsked) {
            // Shorter than its size was: it changed while it was looked at.
            verdicts[file.index] = Verdict::Changed;
        }
    }
    report(true);
    return ended(Outcome::Done);
}
