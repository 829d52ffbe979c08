/*
 * Gets the version document over the network and turns it into one job result. The request waits
 * until the host is ready, then the reply's signals drive the rest: a size check while data comes
 * in, and received() once it finishes. Cancelling or exceeding the limit only sets a flag and
 * aborts the reply, so received() also settles those ends and reads the flags to choose the code.
 */
#include "versioncheck.h"

#include "downloadhost.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>

VersionCheck::VersionCheck(DownloadHost *host, const QList<QByteArray> &publicKeys, QObject *parent)
    : Job(parent)
    , m_host(host)
    , m_publicKeys(publicKeys)
{
}

VersionCheck::~VersionCheck()
{
    if (m_reply) {
        // Disconnected first, as abort() emits finished() and would call received() on an object
        // being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

void VersionCheck::doStart()
{
    m_waiting = true;
    // The guard is needed because the callback may run after this job is gone.
    m_host->whenReady([this, guard = QPointer<VersionCheck>(this)] {
        // Cancelled while the proxy was looked up: nothing is sent.
        if (!guard || !m_waiting)
            return;
        m_waiting = false;
        send();
    });
}

void VersionCheck::send()
{
    m_reply = m_host->get(m_host->request(QStringLiteral("latest.json")));
    // The whole document stays in memory until it ends: bounded here, not by the host.
    m_reply->setReadBufferSize(documentLimit + 1);
    // The one byte over the limit lets the check see an excess: 65537 available is refused, while
    // a buffer of 65536 could never show more than the limit.
    watchSize(m_reply);
    connect(m_reply, &QNetworkReply::finished, this, &VersionCheck::received);
}

void VersionCheck::watchSize(QNetworkReply *reply)
{
    const auto check = [this, reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (reply->bytesAvailable() <= documentLimit && (!length.isValid() || length.toLongLong() <= documentLimit))
            return;
        if (m_tooLarge)
            return;
        qWarning().noquote() << "version document refused: it is longer than" << documentLimit << "bytes";
        // Set before abort(), which can run received() at once; that then ends with Error.
        m_tooLarge = true;
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, check);
    connect(reply, &QNetworkReply::readyRead, this, check);
}

void VersionCheck::doCancel()
{
    // No reply exists yet to report the end, so it is reported here.
    if (m_waiting) {
        m_waiting = false;
        end(Code::Cancelled);
        return;
    }
    if (m_reply) {
        m_cancelled = true;
        m_reply->abort();
    }
}

void VersionCheck::received()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    m_reply = nullptr;
    reply->disconnect(this);
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError || m_tooLarge) {
        // Only a cancel counts as cancelled; a timeout, which Qt also reports as a cancel, is an error.
        const bool aborted = m_cancelled && reply->error() == QNetworkReply::OperationCanceledError;
        end(aborted ? Code::Cancelled : Code::Error);
        return;
    }

    const QJsonDocument document = QJsonDocument::fromJson(reply->read(documentLimit));
    const QJsonObject line = document.object().value(QLatin1String("duno6")).toObject();
    VersionResult result;
    result.version = line.value(QLatin1String("version")).toString();
    if (!m_publicKeys.isEmpty()) {
        SignedRelease release;
        QString reason;
        if (!readSignedRelease(line, m_publicKeys, &release, &reason)) {
            qWarning().noquote() << "version document refused:" << reason;
            end(Code::Refused);
            return;
        }
        result.release = release;
    }
    // Stored only on this path, so a refused document leaves the result empty.
    m_result = result;
    end(Code::Done);
}

void VersionCheck::end(Code code)
{
    emitResult(JobResult::of(code));
}
