#pragma once

#include <QFile>
#include <QString>

namespace ckzip {

// An entry's bytes under a temporary name beside the target, removed unless committed,
// so the target is either the old file or the new one in full.
class PendingFile
{
public:
    explicit PendingFile(const QString &target);
    ~PendingFile();
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    // Creates the temporary file; false when the folder cannot be written.
    bool open();
    bool write(const char *data, qint64 size) { return file.write(data, size) == size; }
    // Closes the temporary file and puts it in place of the target in one step.
    bool commit(QString *error);
    QString errorString() const { return file.errorString(); }

private:
    const QString target;
    QFile file;
    bool created = false;
    bool committed = false;
};

} // namespace ckzip
