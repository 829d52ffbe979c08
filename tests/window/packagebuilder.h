/*
 * Turns a list of entries into a ZIP file in a temporary folder and hands back its bytes. An entry
 * becomes a folder, a source over the caller's own buffer, or a generated run of zeros. libzip
 * reads those sources when zip_close runs, so the entry list must stay alive and unchanged until
 * then. The folder and the file in it go away when the function returns.
 */
#pragma once

// Builds package archives for the window tests with libzip.
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPair>
#include <QTemporaryDir>

#include <zip.h>

struct PackageEntry
{
    // A trailing slash makes the entry a folder, and data, store and zeros are then ignored.
    QByteArray name;
    QByteArray data;
    bool store = false;        // no compression
    qint64 zeros = 0;          // instead of data: this many zero bytes, without holding them
};

namespace packagedetail {
struct Zeros
{
    qint64 size;
    qint64 offset = 0;
};

inline zip_int64_t zerosCallback(void *state, void *data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto *zeros = static_cast<Zeros *>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        // libzip may open a source more than once, so a new pass starts again from the first byte.
        zeros->offset = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        // With size 10 and len 8 the reads return 8, then 2, then 0, which libzip takes as the end
        // of the data.
        const qint64 n = qMin<qint64>(qint64(len), zeros->size - zeros->offset);
        memset(data, 0, size_t(n));
        zeros->offset += n;
        return n;
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto *st = static_cast<zip_stat_t *>(data);
        zip_stat_init(st);
        st->size = zip_uint64_t(zeros->size);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
        return 0;
    case ZIP_SOURCE_FREE:
        delete zeros;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        return -1;
    }
}
}

// The archive's bytes; empty on failure.
inline QByteArray buildPackage(const QList<PackageEntry> &entries)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.path() + QStringLiteral("/package.zip"));
    int error = 0;
    zip_t *archive = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return {};
    for (const PackageEntry &entry : entries) {
        if (entry.name.endsWith('/')) {
            zip_dir_add(archive, entry.name.constData(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        zip_source_t *source = entry.zeros > 0
            ? zip_source_function(archive, packagedetail::zerosCallback, new packagedetail::Zeros{entry.zeros})
            : zip_source_buffer(archive, entry.data.constData(), zip_uint64_t(entry.data.size()), 0);
        const zip_int64_t index = zip_file_add(archive, entry.name.constData(), source,
                                               ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // The archive owns a source only once zip_file_add succeeds, so after a failed add it
            // is freed here.
            zip_source_free(source);
            zip_discard(archive);
            return {};
        }
        if (entry.store)
            zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(archive) != 0) {
        // A failed zip_close leaves the archive open, so it still has to be discarded.
        zip_discard(archive);
        return {};
    }
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}
