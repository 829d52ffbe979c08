#include "rangefetch.h"

#include "downloadhost.h"
#include "resumption.h"
#include "sparsefile.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QNetworkReply>
#include <QTimer>

#include <algorithm>

RangeFetch::RangeFetch(DownloadHost *host, const OnlineSeams &seams, const SignedRelease &release,
                       const ReleaseManifest &manifest, const QList<ManifestEntry> &wanted, const QString &fileName,
                       Directory directory, QObject *parent)
    : Job(parent)
    , m_host(host)
    , m_retryDelaysMs(seams.downloadRetryDelaysMs)
    , m_release(release)
    , m_fileName(fileName)
    , m_directory(directory)
    , m_ranges(rangesFor(manifest, wanted, directory))
    , m_directorySha256(manifest.directorySha256())
    , m_directoryOffset(manifest.directoryOffset())
    , m_directoryLength(manifest.directoryLength())
    , m_packageSize(manifest.packageSize())
    , m_total(bytesOf(m_ranges))
{
    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &RangeFetch::request);
}

RangeFetch::~RangeFetch()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

QList<RangeFetch::Range> RangeFetch::rangesFor(const ReleaseManifest &manifest, const QList<ManifestEntry> &wanted,
                                               Directory directory)
{
    QList<Range> pieces;
    for (const ManifestEntry &entry : wanted) {
        if (entry.length > 0)
            pieces.append({entry.offset, entry.offset + entry.length - 1});
    }
    std::sort(pieces.begin(), pieces.end(), [](const Range &a, const Range &b) { return a.first < b.first; });
    if (directory == Directory::Fetched && manifest.packageSize() > manifest.directoryOffset())
        pieces.append({manifest.directoryOffset(), manifest.packageSize() - 1});
    QList<Range> ranges;
    for (const Range &piece : std::as_const(pieces)) {
        if (!ranges.isEmpty() && piece.first <= ranges.last().last + 1 + coalesceGap)
            ranges.last().last = std::max(ranges.last().last, piece.last);
        else
            ranges.append(piece);
    }
    return ranges;
}

qint64 RangeFetch::bytesOf(const QList<Range> &ranges)
{
    qint64 bytes = 0;
    for (const Range &range : ranges)
        bytes += range.length();
    return bytes;
}

void RangeFetch::doStart()
{
    m_position = m_ranges.isEmpty() ? 0 : m_ranges.first().first;
    m_fetching = true;
    // Ranges cost a request each and no hash of the whole: for most of the package, the
    // whole one is fetched.
    if (m_total > m_packageSize / 2) {
        end(Code::Fallback, QStringLiteral("the files that differ are most of the package (%1 of %2 bytes)")
                                .arg(m_total).arg(m_packageSize));
        return;
    }

    m_file.setFileName(m_fileName);
    // As long as the package, so that every byte fetched sits at its offset; the rest stays
    // a hole the file system need not store.
    // Whatever sits at the path goes (a planted link is removed, not followed), and the
    // file is made anew, so the bytes never land anywhere else.
    QFile::remove(m_fileName);
    const bool opened = m_file.open(QIODevice::ReadWrite | QIODevice::NewOnly);
    if (opened && !makeFileSparse(m_file.handle()))
        qDebug().noquote() << "ranges:" << m_fileName << "could not be made sparse; its holes are written as zeros";
    if (!opened || !m_file.resize(m_packageSize)) {
        end(Code::Failed, QStringLiteral("%1: %2").arg(m_fileName, m_file.errorString()));
        return;
    }
    emit progress(0, m_total);
    m_host->whenReady([this, guard = QPointer<RangeFetch>(this)] {
        if (guard && m_fetching && !m_cancelled)
            request();
    });
}

void RangeFetch::doCancel()
{
    if (!m_fetching)
        return;
    m_cancelled = true;
    if (m_reply) {
        m_reply->abort(); // its finished ends the fetch
        return;
    }
    m_retryTimer->stop();
    end(Code::Cancelled);
}

void RangeFetch::request()
{
    if (!m_fetching || m_cancelled)
        return;
    if (m_current >= m_ranges.size()) {
        if (m_directory == Directory::Fetched && !checkDirectory())
            return;
        emit written(m_packageSize);
        end(Code::Done);
        return;
    }
    const Range &range = m_ranges.at(m_current);
    QNetworkRequest request = m_host->packageRequest(m_release.version);
    // One range per request: the answer is the bytes asked for or a refusal, never a
    // multipart body to take apart.
    request.setRawHeader("Range", "bytes=" + QByteArray::number(m_position) + '-' + QByteArray::number(range.last));
    // The bytes as they lie in the package: a coded body would not be the range asked for.
    request.setRawHeader("Accept-Encoding", "identity");
    m_headChecked = false;
    m_requestFirst = m_position;
    m_reply = m_host->get(request);
    m_reply->setReadBufferSize(1024 * 1024);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &RangeFetch::onMetaData);
    connect(m_reply, &QNetworkReply::readyRead, this, &RangeFetch::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &RangeFetch::replyFinished);
}

// The head must promise exactly the bytes asked for; anything else is a host that does not
// answer ranges as asked, and a smaller request would fare no better.
void RangeFetch::onMetaData()
{
    QNetworkReply *reply = m_reply;
    if (!reply || m_headChecked || m_ending)
        return;
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusValue.isValid())
        return;
    // A redirect's head is not the answer; the manager follows it.
    const int status = statusValue.toInt();
    if (status >= 300 && status < 400)
        return;
    m_headChecked = true;
    const Range &range = m_ranges.at(m_current);
    QString why;
    qint64 first = 0;
    qint64 last = 0;
    qint64 total = 0;
    if (status == 200) {
        why = QStringLiteral("the host sent the whole package for a range");
    } else if (status == 416) {
        why = QStringLiteral("the host refused the range %1-%2").arg(m_position).arg(range.last);
    } else if (status != 206) {
        // An error of the host, not of ranges; the whole download reports it as it does.
        why = QStringLiteral("the host answered a range with HTTP %1").arg(status);
    } else if (!reply->rawHeader("Content-Encoding").isEmpty()
               && reply->rawHeader("Content-Encoding").compare("identity", Qt::CaseInsensitive) != 0) {
        why = QStringLiteral("the host coded a range as %1").arg(QString::fromLatin1(reply->rawHeader("Content-Encoding")));
    } else if (!parseContentRange(reply->rawHeader("Content-Range"), &first, &last, &total)) {
        why = QStringLiteral("the host answered a range without a usable Content-Range: \"%1\"")
                  .arg(QString::fromLatin1(reply->rawHeader("Content-Range")));
    } else if (first != m_position || last != range.last || total != m_packageSize) {
        why = QStringLiteral("the host answered bytes %1-%2/%3 for %4-%5/%6")
                  .arg(first).arg(last).arg(total).arg(m_position).arg(range.last).arg(m_packageSize);
    } else if (const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
               length.isValid() && length.toLongLong() != range.last - m_position + 1) {
        why = QStringLiteral("the host announced %1 bytes for a range of %2")
                  .arg(length.toLongLong()).arg(range.last - m_position + 1);
    }
    if (!why.isEmpty()) {
        m_why = why;
        m_pendingEnd = Code::Fallback;
        m_ending = true;
        // An error status ends the reply on its own; a body that is not the range is cut.
        if (status < 400)
            reply->abort();
    }
}

void RangeFetch::onReadyRead()
{
    QNetworkReply *reply = m_reply;
    if (!reply || m_ending)
        return;
    if (!m_headChecked)
        onMetaData();
    if (m_ending || !m_headChecked)
        return;
    const Range &range = m_ranges.at(m_current);
    while (reply->bytesAvailable() > 0) {
        const QByteArray bytes = reply->read(std::min<qint64>(reply->bytesAvailable(), 1024 * 1024));
        if (m_position + bytes.size() > range.last + 1) {
            m_why = QStringLiteral("the host sent more than the range %1-%2").arg(range.first).arg(range.last);
            m_pendingEnd = Code::Fallback;
            m_ending = true;
            reply->abort();
            return;
        }
        if (!m_file.seek(m_position) || m_file.write(bytes) != bytes.size()) {
            m_why = QStringLiteral("%1: %2").arg(m_file.fileName(), m_file.errorString());
            m_pendingEnd = Code::Failed;
            m_ending = true;
            reply->abort();
            return;
        }
        m_position += bytes.size();
        m_received += bytes.size();
    }
    // Where someone reads the file as it comes, what is written must be in it.
    if (!m_file.flush()) {
        m_why = QStringLiteral("%1: %2").arg(m_file.fileName(), m_file.errorString());
        m_pendingEnd = Code::Failed;
        m_ending = true;
        reply->abort();
        return;
    }
    emit written(m_position);
    emit progress(m_received, m_total);
}

void RangeFetch::replyFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    // Bytes under a head that was checked are the range's, also when the transfer then broke.
    if (!m_ending && (m_headChecked || reply->error() == QNetworkReply::NoError))
        onReadyRead();
    m_reply = nullptr;
    reply->disconnect(this);
    reply->deleteLater();
    if (m_ending) {
        end(m_cancelled ? Code::Cancelled : m_pendingEnd, m_why);
        return;
    }
    if (m_cancelled) {
        end(Code::Cancelled);
        return;
    }
    if (!m_headChecked && reply->error() == QNetworkReply::NoError)
        onMetaData();
    if (m_ending) {
        end(m_pendingEnd, m_why);
        return;
    }
    const Range &range = m_ranges.at(m_current);
    // All of the range came: it is done, whatever ended the connection after it. Asked for
    // again it would be an empty range, which no host can answer.
    if (m_headChecked && m_position == range.last + 1) {
        ++m_current;
        // Below the next range, or the directory, lie only the ranges fetched and holes.
        if (m_current < m_ranges.size())
            m_position = m_ranges.at(m_current).first;
        emit written(m_current < m_ranges.size() ? m_position : m_directoryOffset);
        request();
        return;
    }
    // Dropped on the way: the rest of this range, after a pause, as the whole download does.
    // Every request that ended short costs a retry, however few bytes it brought; only one
    // that brought renewingProgress gives them back. So a host that cuts every few bytes
    // costs 1 + retries requests of a range, not one for every few bytes of it, and one
    // that cuts after every N >= renewingProgress bytes still gets on, at most one request
    // for each N bytes.
    if (m_position - m_requestFirst >= renewingProgress)
        m_retries = 0;
    const bool transient = reply->error() == QNetworkReply::NoError || isTransientNetworkError(reply->error());
    if (transient && m_retries < m_retryDelaysMs.size()) {
        const int delay = m_retryDelaysMs.at(m_retries++);
        qDebug().noquote() << "range" << m_position << "-" << range.last << "cut short:" << reply->errorString()
                           << "- asking again in" << delay << "ms";
        m_retryTimer->start(delay);
        return;
    }
    end(Code::Failed, reply->error() == QNetworkReply::NoError
                             ? QStringLiteral("the host ended a range short at %1 of %2").arg(m_position).arg(range.last)
                             : reply->errorString());
}

// The directory decides what every entry is; it must be the one the manifest signs.
bool RangeFetch::checkDirectory()
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!m_file.flush() || !m_file.seek(m_directoryOffset)) {
        end(Code::Failed, QStringLiteral("%1: %2").arg(m_file.fileName(), m_file.errorString()));
        return false;
    }
    qint64 left = m_directoryLength;
    while (left > 0) {
        const QByteArray bytes = m_file.read(std::min<qint64>(left, 1024 * 1024));
        if (bytes.isEmpty()) {
            end(Code::Failed, QStringLiteral("%1: %2").arg(m_file.fileName(), m_file.errorString()));
            return false;
        }
        hash.addData(bytes);
        left -= bytes.size();
    }
    if (hash.result() != m_directorySha256) {
        end(Code::Fallback, QStringLiteral("the package's directory as the host sent it is not the signed one"));
        return false;
    }
    return true;
}

void RangeFetch::end(Code code, const QString &why)
{
    if (!m_fetching)
        return;
    m_fetching = false;
    m_ending = false;
    m_retryTimer->stop();
    m_why = why;
    m_file.close();
    if (code == Code::Fallback)
        qWarning().noquote() << "ranges:" << why << "- the whole package is fetched instead";
    else if (code == Code::Failed)
        qWarning().noquote() << "ranges failed:" << why;
    emitResult(JobResult::of(code, why));
}
