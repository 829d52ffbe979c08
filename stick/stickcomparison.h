#pragma once

#include "releasemanifest.h"
#include "stick.h"
#include "threadjob.h"

#include <QHash>
#include <QList>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>

// Which of a release's files the stick already holds exactly, on a thread of its own: the
// files of the same size are read back whole from the device, which on a large release and a
// slow stick takes minutes. Only what it does not hold need then be fetched. progress comes
// once the sizes are known, then at most every 100 ms while files are read, and once when
// the reading ends, in bytes.
class StickComparison : public ThreadJob
{
    Q_OBJECT

public:
    enum class Code {
        Done = JobResult::Done,           // every file entry is in one of the lists
        Cancelled = JobResult::Cancelled, // the lists hold the entries compared until then
        WentAway = 2,                     // the root is no longer a folder, or another volume is there
        Failed = 3, // path (or entry, for a name that cannot be below the root) could not be read
    };
    Q_ENUM(Code)

    struct Result
    {
        // File entries in the manifest's order; folder entries carry no bytes and are in none.
        // A regular file of the entry's size and SHA-256 at the entry's path.
        QList<ManifestEntry> same;
        // The same, but on a stick that ignores case, named in another case (the file or a
        // folder on its way): its bytes need not be fetched, a rename is enough.
        QList<ManifestEntry> caseDiffers;
        // Nothing at the path, nor in another case where that counts as the same.
        QList<ManifestEntry> missing;
        // Anything else there: other bytes, a folder, a link (never followed), a device, or
        // something on the way that is not a real folder of the stick.
        QList<ManifestEntry> changed;
        // Entry path -> the path as the stick spells it, for the entries of caseDiffers and
        // changed found under a name differing in case.
        QHash<QString, QString> onStick;
        qint64 bytesRead = 0;
        qint64 bytesToRead = 0; // the sizes of the files whose size matched
        // Failed: the path below the root, and the system's error code (errno, GetLastError()
        // on Windows); 0 when an entry's path cannot name anything below the root.
        QString failedPath;
        int systemError = 0;
    };

    using Consumer = std::function<bool(const char *data, std::size_t size)>;
    // Reads the file at path whole, giving its bytes in order to consume until it returns
    // false; 0, or the system's error code. Called on the comparison's thread.
    using FileReader = std::function<int(const QString &path, const Consumer &consume)>;

    // stick.caseRule(): how its file system compares names (PreviousInstallation::caseRuleOf).
    // readFile: by default from the device, past the system's cache (UncachedReader).
    StickComparison(const Stick &stick, const QList<ManifestEntry> &entries, FileReader readFile = {},
                    QObject *parent = nullptr);

    // Valid once finished has been emitted, not while the comparison runs.
    const Result &comparison() const { return *m_comparison; }

    // The comparison itself, on the calling thread, for a job that compares as one of its
    // steps: its cancel and progress go through control.
    static JobResult compare(const Stick &stick, const QList<ManifestEntry> &entries, const FileReader &readFile,
                             const JobControl &control, Result *result);

protected:
    void doStart() override;

private:
    Stick m_stick;
    QList<ManifestEntry> m_entries;
    FileReader m_readFile;
    std::shared_ptr<Result> m_comparison;
};
