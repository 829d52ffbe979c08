#pragma once

#include "job.h"
#include "releasemanifest.h"
#include "releasesignature.h"

#include <QPointer>

#include <memory>
#include <optional>

class WorkJob;

class DownloadHost;
class QNetworkReply;

// Fetches the signed manifest of a release's package once, bounded by its signed size, and
// keeps it only if it is the signed one.
class ManifestFetch : public Job
{
    Q_OBJECT

public:
    enum class Code {
        Done = JobResult::Done,           // manifest() holds it
        Cancelled = JobResult::Cancelled,
        Failed = 2,                       // none, or not the signed one: the log says why
    };
    Q_ENUM(Code)

    // release must have a manifest (SignedRelease::hasManifest).
    ManifestFetch(DownloadHost *host, const SignedRelease &release, QObject *parent = nullptr);
    // A reply still out is aborted and goes.
    ~ManifestFetch() override;

    const std::optional<ReleaseManifest> &manifest() const { return m_manifest; }
    // The bytes manifest() was read from, as signed.
    QByteArray manifestBytes() const { return m_bytes; }

protected:
    void doStart() override;
    void doCancel() override;

private:
    void received();
    void read(const std::optional<ReleaseManifest> &manifest, const QString &why);

    DownloadHost *m_host = nullptr;
    // The list of a large release takes the GUI thread too long to parse and check.
    std::unique_ptr<WorkJob> m_reader;
    SignedRelease m_release;
    QPointer<QNetworkReply> m_reply;
    std::optional<ReleaseManifest> m_manifest;
    QByteArray m_bytes;
    bool m_waiting = false;
    bool m_cancelled = false;
    bool m_tooLarge = false;
};
