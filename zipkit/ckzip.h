#pragma once

#include <QString>

class CkTask;

// A ZIP archive opened for extraction. Reading the directory happens in OpenZip,
// so a package that cannot be used is known before anything on the drive changes.
//
// The names of CkZip and CkTask (OpenZip, UnzipAsync, Run, statusInt, the TASK_STATUS_
// values...) are the kit's interface as the window calls it; they stay as they are.
class CkZip
{
public:
    CkZip();
    ~CkZip();
    CkZip(const CkZip &) = delete;
    CkZip &operator=(const CkZip &) = delete;

    // True when path is a readable ZIP archive whose directory has been read.
    bool OpenZip(const QString &path);
    // Description of the last failure, for the log.
    QString lastErrorText() const;
    // A new task, not yet running, that writes every entry below destination
    // ("E:" gives "E:/Windows/..."). Null when no archive is open. Owned by the caller.
    CkTask *UnzipAsync(const QString &destination);

private:
    struct Private;
    Private *d;
};
