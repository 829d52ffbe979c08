/*
 * Opens a zip archive for libzip through a source of its own, which reads the file in blocks of up
 * to 1 MiB. openArchive wraps a FileSource in a libzip source, and libzip then drives it through
 * callback. Seeking only moves a position; the file is read again when that position lies outside
 * the buffered block. The size is taken once at opening, so the file must not change while the
 * archive is in use.
 */
#include "archivefile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ckzip {

namespace {

// The archive file as a libzip source read through QFile: any name the file system
// holds, and big reads where libzip's own file source seeks and reads 8 KiB at a time.
class FileSource
{
public:
    static constexpr qint64 BufferSize = 1024 * 1024;

    explicit FileSource(const QString &path)
        : file(path)
        , buffer(new char[BufferSize])
    {
        zip_error_init(&error);
    }
    ~FileSource() { zip_error_fini(&error); }

    bool open()
    {
        // Unbuffered, because the class keeps its own block and QFile's buffer would only add
        // another copy.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return false;
        size = quint64(file.size());
        return true;
    }
    QString errorString() const { return file.errorString(); }

    // libzip calls a plain function, so the object comes back as userdata. A failing command
    // leaves its reason in error, which libzip fetches with ZIP_SOURCE_ERROR.
    static zip_int64_t callback(void *userdata, void *data, zip_uint64_t length, zip_source_cmd_t command)
    {
        auto *self = static_cast<FileSource *>(userdata);
        switch (command) {
        case ZIP_SOURCE_OPEN:
            // Opening only rewinds: the QFile stays open and the buffered block stays valid across
            // libzip's open and close calls.
            self->position = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return self->read(static_cast<char *>(data), length);
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            zip_stat_t *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &self->error);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->size = self->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&self->error, data, length);
        case ZIP_SOURCE_FREE:
            // libzip sends this when it drops the source, so the object must not be used or
            // deleted elsewhere afterwards.
            delete self;
            return 0;
        case ZIP_SOURCE_SEEK: {
            // Refuses a target outside the file. With size 1000, an offset of -22 from the end
            // gives 978.
            const zip_int64_t to = zip_source_seek_compute_offset(self->position, self->size, data, length, &self->error);
            if (to < 0)
                return -1;
            self->position = quint64(to);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return zip_int64_t(self->position);
        case ZIP_SOURCE_ACCEPT_EMPTY:
            return 0; // an empty file is not an archive
        case ZIP_SOURCE_SUPPORTS:
            // The -1 ends the argument list. No write command is named, so libzip can only read
            // through this source.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_ACCEPT_EMPTY, ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

private:
    zip_int64_t read(char *out, zip_uint64_t length)
    {
        zip_uint64_t copied = 0;
        // Stops early at the end of the file, so the count may be below length, and 0 means the
        // end.
        while (copied < length && position < size) {
            // With the block at 0 to 1048575, a read of 10 bytes at 1048570 copies 6, refills from
            // 1048576 and copies 4. At the start bufferLength is 0, which forces the first fill.
            if (position < bufferStart || position >= bufferStart + bufferLength) {
                if (!file.seek(qint64(position))) {
                    zip_error_set(&error, ZIP_ER_SEEK, EIO);
                    return -1;
                }
                const qint64 got = file.read(buffer.get(), BufferSize);
                // Getting nothing is an error here, since position is still below size. A short
                // block is fine, as bufferLength records what came.
                if (got <= 0) {
                    zip_error_set(&error, ZIP_ER_READ, EIO);
                    return -1;
                }
                bufferStart = position;
                bufferLength = quint64(got);
            }
            const zip_uint64_t offset = position - bufferStart;
            const zip_uint64_t n = std::min<zip_uint64_t>(length - copied, bufferLength - offset);
            memcpy(out + copied, buffer.get() + offset, size_t(n));
            copied += n;
            position += n;
        }
        return zip_int64_t(copied);
    }

    QFile file;
    std::unique_ptr<char[]> buffer;
    zip_error_t error;
    quint64 size = 0;
    quint64 position = 0;
    quint64 bufferStart = 0;
    quint64 bufferLength = 0;
};

} // namespace

zip_t *openArchive(const QString &path, int flags, QString *errorText)
{
    auto *fileSource = new FileSource(path);
    if (!fileSource->open()) {
        if (errorText)
            *errorText = fileSource->errorString();
        delete fileSource;
        return nullptr;
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_function_create(&FileSource::callback, fileSource, &error);
    if (!source) {
        // No source was made to take over the object, so it is deleted directly.
        delete fileSource;
    } else if (zip_t *za = zip_open_from_source(source, flags, &error)) {
        zip_error_fini(&error);
        // The archive now owns the source, and with it the FileSource, until it is closed or
        // discarded.
        return za;
    } else {
        zip_source_free(source); // frees fileSource too
    }
    if (errorText)
        *errorText = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return nullptr;
}

} // namespace ckzip
