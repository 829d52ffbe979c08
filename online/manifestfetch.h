#pragma once

#include "releasemanifest.h"
#include "releasesignature.h"

#include <QObject>
#include <QPointer>

#include <optional>

class DownloadHost;
class QNetworkReply;

// Fetches the signed manifest of a release's package, bounded by its signed size, and
// keeps it only if it is the signed one.
class ManifestFetch : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Fetched,   // manifest() holds it
        Failed,    // none, or not the signed one: the log says why
        Cancelled,
    };
    Q_ENUM(Outcome)

    explicit ManifestFetch(DownloadHost *host, QObject *parent = nullptr);

    // release must have a manifest (SignedRelease::hasManifest).
    void start(const SignedRelease &release);
    void cancel();
    bool isRunning() const { return m_waiting || m_reply; }
    const std::optional<ReleaseManifest> &manifest() const { return m_manifest; }
    // The bytes manifest() was read from, as signed.
    QByteArray manifestBytes() const { return m_bytes; }

signals:
    void finished(ManifestFetch::Outcome outcome);

private:
    void received();

    DownloadHost *m_host = nullptr;
    SignedRelease m_release;
    QPointer<QNetworkReply> m_reply;
    std::optional<ReleaseManifest> m_manifest;
    QByteArray m_bytes;
    bool m_waiting = false;
    bool m_cancelled = false;
    bool m_tooLarge = false;
};
