#include "archivefile.h"

#include "arrivingpackage.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

namespace ckzip {

namespace {

// The commands of a libzip source that reads and seeks; Source has read(), size, position and error.
template <class Source>
zip_int64_t sourceCallback(Source *self, void *data, zip_uint64_t length, zip_source_cmd_t command)
{
    switch (command) {
    case ZIP_SOURCE_OPEN:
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
        delete self;
        return 0;
    case ZIP_SOURCE_SEEK: {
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
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_ACCEPT_EMPTY, ZIP_SOURCE_SUPPORTS, -1);
    default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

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

    static zip_int64_t callback(void *userdata, void *data, zip_uint64_t length, zip_source_cmd_t command)
    {
        return sourceCallback(static_cast<FileSource *>(userdata), data, length, command);
    }

    zip_error_t error;
    quint64 size = 0;
    quint64 position = 0;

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

private:
    QFile file;
    std::unique_ptr<char[]> buffer;
    quint64 bufferStart = 0;
    quint64 bufferLength = 0;
};

// A package still arriving as a libzip source: its directory from memory, the bytes below
// it from the file once they are there.
class ArrivingSource
{
public:
    static constexpr qint64 BufferSize = 1024 * 1024;
    // How long a file shorter than what arrived may stay so before the read fails.
    static constexpr int RestartWaitMs = 5000;

    ArrivingSource(std::shared_ptr<const ArrivingPackage> package, std::function<bool()> stop)
        : package(std::move(package))
        , stop(std::move(stop))
        , buffer(new char[BufferSize])
    {
        zip_error_init(&error);
        size = quint64(this->package->size());
        directoryOffset = quint64(std::clamp<qint64>(this->package->directoryOffset(), 0, this->package->size()));
    }
    ~ArrivingSource() { zip_error_fini(&error); }

    static zip_int64_t callback(void *userdata, void *data, zip_uint64_t length, zip_source_cmd_t command)
    {
        return sourceCallback(static_cast<ArrivingSource *>(userdata), data, length, command);
    }

    zip_int64_t read(char *out, zip_uint64_t length)
    {
        const QByteArray &directory = package->directory();
        zip_uint64_t copied = 0;
        while (copied < length && position < size) {
            zip_uint64_t n = 0;
            if (position >= directoryOffset) {
                const quint64 at = position - directoryOffset;
                if (at >= quint64(directory.size())) {
                    zip_error_set(&error, ZIP_ER_EOF, 0); // fewer directory bytes than the size says
                    return -1;
                }
                n = std::min<zip_uint64_t>(length - copied, quint64(directory.size()) - at);
                memcpy(out + copied, directory.constData() + at, size_t(n));
            } else if (opening) {
                // Opening reads the last 64 KiB to find the directory's end; what lies below the
                // directory is not there yet, and no part of it can be the directory's end.
                n = std::min<zip_uint64_t>(length - copied, directoryOffset - position);
                memset(out + copied, 0, size_t(n));
            } else {
                if (!fill(std::min<zip_uint64_t>(length - copied, directoryOffset - position)))
                    return -1;
                const zip_uint64_t offset = position - bufferStart;
                n = std::min<zip_uint64_t>(length - copied, bufferLength - offset);
                memcpy(out + copied, buffer.get() + offset, size_t(n));
            }
            copied += n;
            position += n;
        }
        return zip_int64_t(copied);
    }

    zip_error_t error;
    quint64 size = 0;
    quint64 position = 0;
    bool opening = true; // until zip_open has read the directory

private:
    // The buffer holds position on, at least wanted bytes of it, all arrived.
    bool fill(zip_uint64_t wanted)
    {
        for (;;) {
            quint64 generation = 0;
            switch (package->waitFor(qint64(position + wanted), stop, &generation)) {
            case ArrivingPackage::Wait::Ready:
                break;
            case ArrivingPackage::Wait::Abandoned:
                zip_error_set(&error, ZIP_ER_READ, EIO);
                return false;
            case ArrivingPackage::Wait::Stopped:
                zip_error_set(&error, ZIP_ER_CANCELLED, 0);
                return false;
            }
            if (generation == bufferGeneration && position >= bufferStart && position + wanted <= bufferStart + bufferLength)
                return true;
            // Opened only now: the download may create the file after the source was made,
            // and a restart may have made it anew.
            if (!file.isOpen() || generation != fileGeneration) {
                file.close();
                file.setFileName(package->path());
                if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
                    zip_error_set(&error, ZIP_ER_OPEN, EIO);
                    return false;
                }
                fileGeneration = generation;
            }
            const quint64 arrived = std::min<quint64>(quint64(package->available()), directoryOffset);
            const qint64 want = qint64(std::min<quint64>(std::max<quint64>(arrived, position + wanted) - position,
                                                         quint64(BufferSize)));
            if (!file.seek(qint64(position))) {
                zip_error_set(&error, ZIP_ER_SEEK, EIO);
                return false;
            }
            const qint64 got = file.read(buffer.get(), want);
            bufferLength = 0;
            // Emptied meanwhile: what was read may be of the file before; read again once there.
            if (package->generation() != generation)
                continue;
            if (got < qint64(std::min<quint64>(wanted, quint64(BufferSize)))) {
                // Emptied, and restarted() about to be told: read again once it is.
                if (got >= 0 && package->waitForRestart(generation, stop, RestartWaitMs))
                    continue;
                zip_error_set(&error, ZIP_ER_READ, EIO);
                return false;
            }
            bufferStart = position;
            bufferLength = quint64(got);
            bufferGeneration = generation;
            return true;
        }
    }

    const std::shared_ptr<const ArrivingPackage> package;
    const std::function<bool()> stop;
    quint64 directoryOffset = 0;
    QFile file;
    quint64 fileGeneration = 0;
    std::unique_ptr<char[]> buffer;
    quint64 bufferStart = 0;
    quint64 bufferLength = 0;
    quint64 bufferGeneration = 0;
};

zip_t *openFromSource(zip_source_callback callback, void *userdata, int flags, QString *errorText)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_function_create(callback, userdata, &error);
    if (!source) {
        callback(userdata, nullptr, 0, ZIP_SOURCE_FREE);
    } else if (zip_t *za = zip_open_from_source(source, flags, &error)) {
        zip_error_fini(&error);
        return za;
    } else {
        zip_source_free(source); // frees the userdata too
    }
    if (errorText)
        *errorText = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return nullptr;
}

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
    return openFromSource(&FileSource::callback, fileSource, flags, errorText);
}

zip_t *openArrivingArchive(std::shared_ptr<const ArrivingPackage> package, std::function<bool()> stop, QString *errorText)
{
    auto *arrivingSource = new ArrivingSource(std::move(package), std::move(stop));
    zip_t *za = openFromSource(&ArrivingSource::callback, arrivingSource, ZIP_RDONLY, errorText);
    // Freed with za otherwise; still this handle's, and from now on read by its thread only.
    if (za)
        arrivingSource->opening = false;
    return za;
}

} // namespace ckzip
