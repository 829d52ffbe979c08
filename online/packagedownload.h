#pragma once

#include "onlineseams.h"
#include "packagehasher.h"
#include "packagereply.h"
#include "releasesignature.h"
#include "resumption.h"

#include <QFile>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class DownloadHost;
class QTimer;

// Downloads one release's package into the temporary folder: resumes after drops, bounds
// it by the signed size, hashes it as it arrives, and reuses a complete signed package
// kept from an installation that did not finish once it has been read through again.
class PackageDownload : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Complete, // the file holds the whole package (the signed one, with a key)
        Aborted,  // cancelled; what arrived stays for the next start to continue
        Failed,   // the host or the network failed
        Unusable, // it arrived, but short, unwritten or not the signed package
    };
    Q_ENUM(Outcome)

    PackageDownload(DownloadHost *host, const OnlineSeams &seams, const QList<QByteArray> &publicKeys,
                    QObject *parent = nullptr);
    ~PackageDownload() override;

    // Starts the download of version; with release, the package must turn out to be that
    // one. Both stay pinned until the download ends, whatever a later version check says.
    void start(const QString &version, const std::optional<SignedRelease> &release);
    void cancel();
    // A request out or waiting for the proxy, a pause before the next attempt, or the
    // check of a kept package.
    bool isRunning() const;
    // Waiting for the next attempt after a drop.
    bool retryPending() const;
    bool owns(const QNetworkReply *reply) const { return reply && reply == m_attempt.reply; }

    QString fileName() const { return m_file.fileName(); }
    QString version() const { return m_version; }
    std::optional<SignedRelease> release() const { return m_release; }

signals:
    // read of total bytes so far; total is 0 or less while unknown.
    void downloadProgress(qint64 read, qint64 total);
    void finished(PackageDownload::Outcome outcome);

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
    // Why the download cannot go on, whatever the network does.
    enum class Failure { None, Write, TooLong };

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
    void end(Outcome outcome);
    static QString packagePath();
    static QString recordPath();
    std::optional<SignedRelease> keptRelease() const;
    void keepRelease();

    DownloadHost *m_host = nullptr;
    QList<int> m_retryDelaysMs;
    QList<QByteArray> m_publicKeys;
    bool m_running = false;
    QString m_version;
    std::optional<SignedRelease> m_release;
    QFile m_file;
    Attempt m_attempt;
    quint64 m_attempts = 0;
    bool m_waitingForProxy = false;
    Failure m_failure = Failure::None;
    PackageHasher m_hash;
    qint64 m_received = 0;
    // What the file holds of an earlier download that the host can continue.
    PartialDownload m_partial;
    int m_retries = 0;
    QTimer *m_retryTimer = nullptr;
    // The signed package of an installation that did not finish, and its check before reuse.
    std::optional<SignedRelease> m_completePackage;
    QFile m_checkFile;
    QTimer *m_checkTimer = nullptr;

    // What the download may hold in memory before the server has to wait.
    static constexpr qint64 bufferSize = 2 * 1024 * 1024;
};
