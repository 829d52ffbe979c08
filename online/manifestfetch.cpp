/*
 * Fetches one manifest through the host and reports the end of each run by finished. start()
 * clears the last result and waits for the host; the reply then ends in received(), which reads
 * and checks the bytes. cancel() reports directly during the wait, but through received() once a
 * reply exists.
 */
#include "manifestfetch.h"

#include "downloadhost.h"

#include <QDebug>
#include <QNetworkReply>

ManifestFetch::ManifestFetch(DownloadHost *host, QObject *parent)
    : QObject(parent)
    , m_host(host)
{
}

void ManifestFetch::start(const SignedRelease &release)
{
    if (isRunning())
        return;
    m_release = release;
    m_manifest.reset();
    m_bytes.clear();
    m_cancelled = false;
    m_tooLarge = false;
    m_waiting = true;
    // If cancel() and start() leave two callbacks pending, the first clears m_waiting and the
    // second returns, so one request goes out.
    m_host->whenReady([this, guard = QPointer<ManifestFetch>(this)] {
        if (!guard || !m_waiting)
            return;
        m_waiting = false;
        // The signed path is plain (letters, digits, "._+-" and slashes): nothing to encode.
        m_reply = m_host->get(m_host->request(m_release.manifestPath));
        // The extra byte makes an overlong body visible: for 1000 signed bytes, 1001 can be
        // buffered, and bound aborts at 1001.
        m_reply->setReadBufferSize(m_release.manifestSize + 1);
        QNetworkReply *reply = m_reply;
        const auto bound = [this, reply] {
            if (m_tooLarge || reply->bytesAvailable() <= m_release.manifestSize)
                return;
            // Set before abort(), whose finished signal runs received(), which reads this flag.
            m_tooLarge = true;
            reply->abort();
        };
        connect(reply, &QNetworkReply::readyRead, this, bound);
        connect(reply, &QNetworkReply::finished, this, &ManifestFetch::received);
    });
}

void ManifestFetch::cancel()
{
    if (m_waiting) {
        m_waiting = false;
        emit finished(Outcome::Cancelled);
        return;
    }
    if (m_reply) {
        m_cancelled = true;
        m_reply->abort();
    }
}

void ManifestFetch::received()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    // Cleared before any outcome is emitted, so isRunning() is false and a slot may call start()
    // again.
    m_reply = nullptr;
    reply->deleteLater();
    if (m_cancelled) {
        emit finished(Outcome::Cancelled);
        return;
    }
    if (m_tooLarge || reply->error() != QNetworkReply::NoError) {
        qWarning().noquote() << "manifest not fetched:"
                             << (m_tooLarge ? QStringLiteral("longer than signed") : reply->errorString());
        emit finished(Outcome::Failed);
        return;
    }
    QString why;
    m_bytes = reply->read(m_release.manifestSize + 1);
    m_manifest = ReleaseManifest::read(m_bytes, m_release, &why);
    if (!m_manifest) {
        m_bytes.clear();
        qWarning().noquote() << "manifest refused:" << why;
        emit finished(Outcome::Failed);
        return;
    }
    emit finished(Outcome::Fetched);
}
