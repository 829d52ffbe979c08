#pragma once

#include "job.h"
#include "onlineseams.h"
#include "releasemanifest.h"
#include "releasesignature.h"

#include <QFile>
#include <QList>
#include <QPointer>
#include <QString>

class DownloadHost;
class QNetworkReply;
class QTimer;

// Fetches, once, only some entries of a release's package, by HTTP range requests, into a file
// as long as the package that holds their bytes, and the central directory's, where the
// package has them and it is not known already; the rest of the file is left empty. One range per request, one request
// at a time, so the network manager keeps one connection alive for all of them; neighbours
// closer than a small gap share a range. The directory is checked against its signed
// SHA-256; the entries' own bytes are checked by whoever opens the file.
//
// A host that does not answer a range as asked (the whole body with 200, a 206 for other
// bytes or of another length, a refusal), or ranges that hold more than half the package,
// end the fetch with Fallback and why(): the whole package is then to be fetched instead.
// Its progress is in bytes of the ranges; written() says how far the file can be read.
class RangeFetch : public Job
{
    Q_OBJECT

public:
    enum class Code {
        Done = JobResult::Done,           // fileName() holds every wanted entry's bytes and the directory
        Cancelled = JobResult::Cancelled,
        Fallback = 2, // the host did not answer ranges as asked, or they are most of the package
        Failed = 3,   // the network or the file failed; why() says how
    };
    Q_ENUM(Code)

    // Bytes of the package from first through last, both included.
    struct Range
    {
        qint64 first = 0;
        qint64 last = -1;
        qint64 length() const { return last - first + 1; }
        bool operator==(const Range &other) const { return first == other.first && last == other.last; }
    };

    // Neighbours this close share a range: a request costs a round trip and a head.
    static constexpr qint64 coalesceGap = 16 * 1024;
    // A request that ends short of its range costs one of the retries; one that brought at
    // least this much gives them all back, as a further request costs less than it brought.
    static constexpr qint64 renewingProgress = coalesceGap;

    // Whether the central directory is fetched (and checked) with the entries, or was
    // fetched and checked before.
    enum class Directory { Fetched, Known };

    // Fetches wanted of release's package into fileName, replacing what is there.
    RangeFetch(DownloadHost *host, const OnlineSeams &seams, const SignedRelease &release,
               const ReleaseManifest &manifest, const QList<ManifestEntry> &wanted, const QString &fileName,
               Directory directory = Directory::Fetched, QObject *parent = nullptr);
    ~RangeFetch() override;

    // The ranges that hold wanted (their local headers through their data) and, unless it is
    // known, the central directory through the package's end, in the package's order,
    // neighbours merged.
    static QList<Range> rangesFor(const ReleaseManifest &manifest, const QList<ManifestEntry> &wanted,
                                  Directory directory = Directory::Fetched);
    static qint64 bytesOf(const QList<Range> &ranges);

    QString fileName() const { return m_fileName; }
    // Fallback or Failed: why, in one line for the log (also the result's detail).
    QString why() const { return m_why; }
    // The package bytes that came, over every range, and how many the ranges hold.
    qint64 received() const { return m_received; }
    qint64 total() const { return m_total; }

signals:
    // Every byte of the wanted ranges below bytes is in the file, flushed to it: a reader
    // may read them. Rises only; the fetch's end says bytes = the package's size.
    void written(qint64 bytes);

protected:
    void doStart() override;
    void doCancel() override;

private:
    void request();
    void onMetaData();
    void onReadyRead();
    void replyFinished();
    void end(Code code, const QString &why = QString());
    bool checkDirectory();

    DownloadHost *m_host = nullptr;
    QList<int> m_retryDelaysMs;
    SignedRelease m_release;
    QString m_fileName;
    Directory m_directory = Directory::Fetched;
    QList<Range> m_ranges;
    QByteArray m_directorySha256;
    qint64 m_directoryOffset = 0;
    qint64 m_directoryLength = 0;
    qint64 m_packageSize = 0;
    QFile m_file;
    QPointer<QNetworkReply> m_reply;
    int m_current = 0;     // the range being fetched
    qint64 m_position = 0; // the next byte of it to come
    qint64 m_requestFirst = 0; // where the request out began
    bool m_headChecked = false;
    int m_retries = 0;
    QTimer *m_retryTimer = nullptr;
    bool m_fetching = false; // started and not ended
    bool m_cancelled = false;
    QString m_why;
    Code m_pendingEnd = Code::Failed;
    bool m_ending = false;
    qint64 m_received = 0;
    qint64 m_total = 0;
};
