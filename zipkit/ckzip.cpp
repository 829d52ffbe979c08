#include "ckzip.h"
#include "cktask.h"
#include "archiveentry.h"
#include "archivefile.h"
#include "taskstate.h"

#include <QFileInfo>
#include <QSet>

#include <vector>

struct CkZip::Private {
    bool open = false;
    QString path;
    std::vector<ckzip::Entry> entries;
    quint64 totalBytes = 0;
    QString error;

    bool fail(const QString &text)
    {
        open = false;
        entries.clear();
        totalBytes = 0;
        error = text;
        return false;
    }
};

CkZip::CkZip()
    : d(new Private)
{
}

CkZip::~CkZip()
{
    delete d;
}

bool CkZip::OpenZip(const QString &path)
{
    d->fail(QString());
    const QFileInfo info(path);
    if (!info.exists())
        return d->fail(QStringLiteral("The archive \"%1\" does not exist.").arg(path));
    if (!info.isFile())
        return d->fail(QStringLiteral("\"%1\" is not a file.").arg(path));
    // Shorter than an end-of-directory record; libzip would take an empty file for an empty archive.
    if (info.size() < 22)
        return d->fail(QStringLiteral("\"%1\" is not a ZIP archive.").arg(path));

    QString libzipError;
    zip_t *za = ckzip::openArchive(path, ZIP_RDONLY | ZIP_CHECKCONS, &libzipError);
    if (!za)
        return d->fail(QStringLiteral("Cannot open \"%1\" as a ZIP archive: %2").arg(path, libzipError));

    const zip_int64_t count = zip_get_num_entries(za, 0);
    std::vector<ckzip::Entry> entries;
    entries.reserve(count > 0 ? size_t(count) : 0);
    QSet<QString> seen;
    quint64 total = 0;
    QString error;
    for (zip_int64_t i = 0; i < count && error.isEmpty(); ++i) {
        ckzip::Entry entry;
        if (!ckzip::readEntry(za, zip_uint64_t(i), &entry, &error))
            break;
        // The drive's file system ignores case, so such twins would overwrite each other.
        QString key = entry.name.toCaseFolded();
        if (key.endsWith(QLatin1Char('/')))
            key.chop(1);
        if (seen.contains(key)) {
            error = QStringLiteral("Archive entry \"%1\" appears more than once.").arg(entry.name);
            break;
        }
        seen.insert(key);
        total += entry.size;
        entries.push_back(std::move(entry));
    }
    zip_discard(za);
    if (count < 0)
        error = QStringLiteral("Cannot read the directory of \"%1\".").arg(path);
    if (!error.isEmpty())
        return d->fail(error);

    d->open = true;
    d->path = path;
    d->entries = std::move(entries);
    d->totalBytes = total;
    return true;
}

QString CkZip::lastErrorText() const
{
    return d->error;
}

CkTask *CkZip::UnzipAsync(const QString &destination)
{
    if (!d->open) {
        d->error = QStringLiteral("No archive is open.");
        return nullptr;
    }
    if (destination.isEmpty()) {
        // Joining would give paths from the root of the file system.
        d->error = QStringLiteral("No destination folder given.");
        return nullptr;
    }
    auto state = std::make_shared<CkTask::State>();
    state->archivePath = d->path;
    state->destination = destination;
    state->entries = d->entries;
    state->totalBytes = d->totalBytes;
    return new CkTask(std::move(state));
}
