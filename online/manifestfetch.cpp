/*
 * Fetches one signed list with a single GET and has it parsed off the GUI thread. The job passes
 * through three phases, marked by m_waiting, m_reply and m_reader: waiting for the host's proxy,
 * receiving the reply, and parsing. received() leads from the second to the third, and read() ends
 * the job; a cancel acts on whichever phase is current.
 */
#include "manifestfetch.h"

#include "downloadhost.h"
#include "threadjob.h"

#include <QDebug>
#include <QNetworkReply>

ManifestFetch::ManifestFetch(DownloadHost *host, const SignedRelease &release, QObject *parent)
    : Job(parent)
    , m_host(host)
    , m_release(release)
{
}

ManifestFetch::~ManifestFetch()
{
    // Joins the parsing thread, so this can block until the parse ends: the work never looks at
    // its control.
    m_reader.reset();
    if (m_reply) {
        // Disconnected first, because abort() emits finished at once and would call received()
        // during destruction.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void ManifestFetch::doStart()
{
    m_waiting = true;
    m_host->whenReady([this, guard = QPointer<ManifestFetch>(this)] {
        // The host may run this after the job is gone, so guard is tested before any member.
        if (!guard || !m_waiting)
            return;
        m_waiting = false;
        // The signed path is plain (letters, digits, "._+-" and slashes): nothing to encode.
        m_reply = m_host->get(m_host->request(m_release.manifestPath));
        // One byte over the limit is enough to tell: with 1000 signed, 1000 available bytes pass
        // and 1001 abort.
        m_reply->setReadBufferSize(m_release.manifestSize + 1);
        QNetworkReply *reply = m_reply;
        const auto bound = [this, reply] {
            if (m_tooLarge || reply->bytesAvailable() <= m_release.manifestSize)
                return;
            m_tooLarge = true;
            reply->abort();
        };
        connect(reply, &QNetworkReply::readyRead, this, bound);
        connect(reply, &QNetworkReply::finished, this, &ManifestFetch::received);
    });
}

void ManifestFetch::doCancel()
{
    if (m_waiting) {
        m_waiting = false;
        emitResult(JobResult::of(Code::Cancelled));
        return;
    }
    if (m_reply) {
        // Set before abort(), which runs received() before it returns.
        m_cancelled = true;
        m_reply->abort();
    } else if (m_reader) {
        // The parse runs on; read() then drops its outcome.
        m_cancelled = true;
    }
}

void ManifestFetch::received()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    m_reply = nullptr;
    reply->disconnect(this);
    reply->deleteLater();
    // Tested before the error, since an aborted reply carries one too.
    if (m_cancelled) {
        emitResult(JobResult::of(Code::Cancelled));
        return;
    }
    if (m_tooLarge || reply->error() != QNetworkReply::NoError) {
        const QString why = m_tooLarge ? QStringLiteral("longer than signed") : reply->errorString();
        qWarning().noquote() << "manifest not fetched:" << why;
        emitResult(JobResult::of(Code::Failed, why));
        return;
    }
    m_bytes = reply->read(m_release.manifestSize + 1);
    // Needs no lock: the worker writes it, and finished comes only after its thread was joined.
    auto read = std::make_shared<std::pair<std::optional<ReleaseManifest>, QString>>();
    m_reader = std::make_unique<WorkJob>([bytes = m_bytes, release = m_release, read](const JobControl &) {
        read->first = ReleaseManifest::read(bytes, release, &read->second);
        return JobResult::of(JobResult::Done);
    });
    connect(m_reader.get(), &Job::finished, this, [this, read] {
        // Released, not reset: the reader is still emitting the signal that led here.
        m_reader.release()->deleteLater();
        this->read(read->first, read->second);
    });
    m_reader->start();
}

void ManifestFetch::read(const std::optional<ReleaseManifest> &manifest, const QString &why)
{
    if (m_cancelled) {
        emitResult(JobResult::of(Code::Cancelled));
        return;
    }
    m_manifest = manifest;
    if (!m_manifest) {
        m_bytes.clear();
        qWarning().noquote() << "manifest refused:" << why;
        emitResult(JobResult::of(Code::Failed, why));
        return;
    }
    emitResult(JobResult::of(Code::Done));
}
