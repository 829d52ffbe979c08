#pragma once

#include "releasemanifest.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

class QThread;

// Which of a release's files the stick already holds exactly, on a thread of its own: the
// files of the same size are read back whole from the device, which on a large release and a
// slow stick takes minutes. Only what it does not hold need then be fetched.
class StickComparison : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Done,      // every file entry is in one of the lists
        Cancelled, // cancel() came first; the lists hold the entries compared until then
        WentAway,  // the root is no longer a folder, or another volume is there
        Failed,    // failedPath could not be read; systemError says why
    };
    Q_ENUM(Outcome)

    struct Result
    {
        Outcome outcome = Outcome::Cancelled;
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

    // caseRule: how the stick's file system compares names (PreviousInstallation::caseRuleOf).
    // readFile: by default from the device, past the system's cache (UncachedReader).
    StickComparison(const QString &root, Qt::CaseSensitivity caseRule, FileReader readFile = {},
                    QObject *parent = nullptr);
    // Cancels a running comparison and waits for its thread.
    ~StickComparison() override;

    void start(const QList<ManifestEntry> &entries);
    // The comparison stops at the next piece read and finishes with Cancelled.
    void cancel();
    bool isRunning() const { return m_thread != nullptr; }
    // Valid once finished has been emitted, not while the comparison runs.
    const Result &result() const { return m_result; }

signals:
    // Both on the thread the comparison was started from. progress comes once the sizes are
    // known, then at most every 100 ms while files are read, and once when the reading ends.
    void progress(qint64 bytesRead, qint64 bytesToRead);
    void finished();

private:
    Result run(const QList<ManifestEntry> &entries);
    void threadEnded();

    QString m_root;
    Qt::CaseSensitivity m_caseRule;
    FileReader m_readFile;
    std::unique_ptr<QThread> m_thread;
    std::atomic<bool> m_cancelAsked{false};
    Result m_result; // the comparison's thread's until it has ended
};
