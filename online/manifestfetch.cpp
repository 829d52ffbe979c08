#include "manifestfetch.h"

#include "downloadhost.h"

#include <QDebug>
#include <QNetworkReply>
#include <QThread>

ManifestFetch::ManifestFetch(DownloadHost *host, const SignedRelease &release, QObject *parent)
    : Job(parent)
    , m_host(host)
    , m_release(release)
{
}

ManifestFetch::~ManifestFetch()
{
    if (m_reader)
        m_reader->wait();
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void ManifestFetch::doStart()
{
    m_waiting = true;
    m_host->whenReady([this, guard = QPointer<ManifestFetch>(this)] {
        if (!guard || !m_waiting)
            return;
        m_waiting = false;
        // The signed path is plain (letters, digits, "._+-" and slashes): nothing to encode.
        m_reply = m_host->get(m_host->request(m_release.manifestPath));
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
        m_cancelled = true;
        m_reply->abort();
    } else if (m_reader) {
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
    auto result = std::make_shared<std::pair<std::optional<ReleaseManifest>, QString>>();
    m_reader.reset(QThread::create([bytes = m_bytes, release = m_release, result] {
        result->first = ReleaseManifest::read(bytes, release, &result->second);
    }));
    connect(m_reader.get(), &QThread::finished, this, [this, result] { read(result); });
    m_reader->start();
}

void ManifestFetch::read(const std::shared_ptr<std::pair<std::optional<ReleaseManifest>, QString>> &read)
{
    m_reader->wait();
    m_reader.reset();
    if (m_cancelled) {
        emitResult(JobResult::of(Code::Cancelled));
        return;
    }
    m_manifest = read->first;
    if (!m_manifest) {
        m_bytes.clear();
        qWarning().noquote() << "manifest refused:" << read->second;
        emitResult(JobResult::of(Code::Failed, read->second));
        return;
    }
    emitResult(JobResult::of(Code::Done));
}
