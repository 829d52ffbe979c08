#pragma once

#include "job.h"
#include "onlineseams.h"
#include "packagehasher.h"
#include "packagereply.h"
#include "releasesignature.h"
#include "resumption.h"

#include <QFile>
#include <QList>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class DownloadHost;
class WorkJob;
class QTimer;

// Downloads one release's package into the temporary folder, once: resumes after drops,
// bounds it by the signed size, hashes it as it arrives, and reuses a complete signed
// package kept from an installation that did not finish once it has been read through
// again. Its progress is in bytes of the package; total is 0 or less while unknown.
class PackageDownload : public Job
{
    Q_OBJECT

public:
    enum class Code {
        Done = JobResult::Done,           // the file holds the whole package (the signed one, with a key)
        Cancelled = JobResult::Cancelled, // what arrived stays for the next download to continue
        Failed = 2,                       // the host or the network failed
        Unusable = 3,                     // it arrived, but short, unwritten or not the signed package
    };
    Q_ENUM(Code)

    // What one download leaves to the next: the part written, still open so that it is
    // still ours, with its hash so far, and the signed package of an installation that did
    // not finish. Whoever starts the downloads keeps one and hands it to each in turn.
    struct State
    {
        // Why the download cannot go on, whatever the network does.
        enum class Failure { None, Write, TooLong };

        QFile file;
        Failure failure = Failure::None;
        PackageHasher hash;
        qint64 received = 0;
        // What the file holds of an earlier download that the host can continue.
        PartialDownload partial;
        // The release the last download was for.
        std::optional<SignedRelease> release;
        // The signed package of an installation that did not finish.
        std::optional<SignedRelease> completePackage;
    };

    // Downloads version; with release, the package must turn out to be that one. Both stay
    // pinned until the download ends, whatever a later version check says. Without state, the
    // download has one of its own.
    PackageDownload(DownloadHost *host, const OnlineSeams &seams, const QList<QByteArray> &publicKeys,
                    const QString &version, const std::optional<SignedRelease> &release,
                    std::shared_ptr<State> state = nullptr, QObject *parent = nullptr);
    // A reply still out is aborted and goes.
    ~PackageDownload() override;

    // Waiting for the next attempt after a drop.
    bool retryPending() const;

    QString fileName() const { return m_state->file.fileName(); }
    // Where every download puts its package: one reading it while it arrives knows the file
    // before the download has made it.
    static QString packagePath();
    QString version() const { return m_version; }
    std::optional<SignedRelease> release() const { return m_release; }

signals:
    // The file holds the package's first bytes, this many, written where another handle
    // reads them; also at the start, for the part an earlier download left.
    void written(qint64 bytes);
    // The file was emptied: the package starts again from its first byte.
    void restarted();

protected:
    void doStart() override;
    void doCancel() override;

private:
    // One request to the host and what its reply turned out to be.
    struct Attempt
    {
        enum class Body { Unseen, Package, NotPackage, Restart };
        QPointer<PackageReply> reply;
        qint64 offset = 0; // where its body starts in the file
        Body body = Body::Unseen;
        bool cancelled = false;
        quint64 id = 0;
    };
    using Failure = State::Failure;

    void begin();
    void request();
    void replyFinished(PackageReply *reply);
    void restartFile();
    void startOver();
    bool takesBody(QNetworkReply *reply);
    void drain(QNetworkReply *reply);
    void writeReceived(PackageReply *reply);
    void onProgress(qint64 read, qint64 total);
    bool exceedsSignedSize(qint64 bytes) const;
    void stopOversized(QNetworkReply *reply);
    bool retry(QNetworkReply *reply);
    bool matchesSignature();
    void fail();
    void discardFile();
    void received(PackageReply *reply);
    void startKeptPackageCheck();
    void checkKeptSlice();
    void end(Code code);
    // The end of a package that arrived whole, on the finisher's thread: its file closed, its
    // hash awaited and compared, the release it is kept for recorded.
    Code finish(bool complete);
    static QString recordPath();
    std::optional<SignedRelease> keptRelease() const;
    void keepRelease();

    DownloadHost *m_host = nullptr;
    QList<int> m_retryDelaysMs;
    QList<QByteArray> m_publicKeys;
    QString m_version;
    std::optional<SignedRelease> m_release;
    std::shared_ptr<State> m_state;
    // The waits of the end (the hash's last pieces, the close, the record's flush) keep the
    // GUI thread from nothing.
    std::unique_ptr<WorkJob> m_finisher;
    bool m_ended = false;
    Attempt m_attempt;
    quint64 m_attempts = 0;
    bool m_waitingForProxy = false;
    int m_retries = 0;
    QTimer *m_retryTimer = nullptr;
    // The check of the kept signed package before its reuse.
    QFile m_checkFile;
    QTimer *m_checkTimer = nullptr;

    // What the download may hold in memory before the server has to wait.
    static constexpr qint64 bufferSize = 2 * 1024 * 1024;
};
