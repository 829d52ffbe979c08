#include "packagedownload.h"

#include "downloadhost.h"
#include "threadjob.h"

#include <QDebug>
#include <QNetworkReply>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

namespace {

bool sameRelease(const std::optional<SignedRelease> &a, const std::optional<SignedRelease> &b)
{
    if (!a || !b)
        return !a && !b;
    return a->version == b->version && a->size == b->size && a->sha256 == b->sha256;
}

// Read and hashed per turn of the event loop: a few milliseconds, so the window repaints.
constexpr qint64 checkSlice = 4 * 1024 * 1024;

} // namespace

PackageDownload::PackageDownload(DownloadHost *host, const OnlineSeams &seams, const QList<QByteArray> &publicKeys,
                                 const QString &version, const std::optional<SignedRelease> &release,
                                 std::shared_ptr<State> state, QObject *parent)
    : Job(parent)
    , m_host(host)
    , m_retryDelaysMs(seams.downloadRetryDelaysMs)
    , m_publicKeys(publicKeys)
    , m_version(version)
    , m_release(release)
    , m_state(state ? std::move(state) : std::make_shared<State>())
    , m_retryTimer(new QTimer(this))
    , m_checkTimer(new QTimer(this))
{
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &PackageDownload::request);
    connect(m_checkTimer, &QTimer::timeout, this, &PackageDownload::checkKeptSlice);
}

PackageDownload::~PackageDownload()
{
    // Its work uses the state: it is waited for before any of it goes.
    m_finisher.reset();
    if (PackageReply *reply = m_attempt.reply) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

bool PackageDownload::retryPending() const
{
    return m_retryTimer->isActive();
}

void PackageDownload::doStart()
{
    begin();
}

void PackageDownload::begin()
{
    m_retries = 0;

    // The signed package already downloaded for an installation that did not finish is
    // used again once it has been read through and found to be the same, also by a later
    // start of the installer.
    if (m_release && !m_state->completePackage && !m_state->file.isOpen()) {
        m_state->completePackage = keptRelease();
        if (m_state->completePackage)
            m_state->file.setFileName(packagePath());
    }
    if (m_release && m_state->completePackage && sameRelease(m_state->completePackage, m_release)) {
        m_state->release = m_release;
        startKeptPackageCheck();
        return;
    }
    m_state->completePackage.reset();

    // The part downloaded before a cancel or a failure is kept while the file is still
    // ours (open since it was created) and belongs to this release.
    const bool goOn = m_state->file.isOpen() && m_state->failure == Failure::None && m_state->received > 0
            && !m_state->partial.validator.isEmpty() && m_state->partial.version == m_version
            && sameRelease(m_state->release, m_release);
    m_state->release = m_release;
    if (!goOn) {
        m_state->hash.reset();
        m_state->received = 0;
        m_state->partial = PartialDownload();
        if (m_state->file.isOpen())
            m_state->file.close();
        m_state->file.setFileName(packagePath());
        qDebug() << "temp file:" << m_state->file.fileName();
        QFile::remove(recordPath());
        // Whatever sits at the path goes (a planted link is removed, not followed), and the
        // file is created anew exclusively, so the package never lands anywhere else.
        QFile::remove(m_state->file.fileName());
        m_state->failure =
            m_state->file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ? Failure::None : Failure::Write;
    } else {
        qDebug().noquote() << QStringLiteral("download goes on from byte %1").arg(m_state->received);
        emit written(m_state->received);
    }
    request();
}

void PackageDownload::request()
{
    if (!m_host->proxyKnown()) {
        // One wait per attempt: an attempt cancelled while it waited is not sent later.
        const quint64 id = ++m_attempts;
        m_waitingForProxy = true;
        m_attempt = Attempt();
        m_attempt.id = id;
        m_host->whenReady([this, guard = QPointer<PackageDownload>(this), id] {
            if (!guard || !m_waitingForProxy || m_attempt.id != id)
                return;
            m_waitingForProxy = false;
            request();
        });
        return;
    }
    QNetworkRequest request = m_host->packageRequest(m_version);
    if (m_state->received > 0 && m_state->partial.validator.isEmpty())
        restartFile();
    if (m_state->received > 0) {
        // Only the rest, and only if the host still has the same package; otherwise it
        // sends the whole one.
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_state->received) + '-');
        request.setRawHeader("If-Range", m_state->partial.validator);
    }
    m_attempt = Attempt();
    m_attempt.id = ++m_attempts;
    m_attempt.offset = m_state->received;
    PackageReply *const reply = m_host->getPackage(request);
    m_attempt.reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { replyFinished(reply); });
    // Qt sends downloadProgress only every so often; the bytes are taken as they arrive,
    // and the bounded buffer makes the server wait for the disk instead of the package
    // piling up in memory.
    reply->setReadBufferSize(bufferSize);
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 read, qint64 total) {
        if (reply == m_attempt.reply)
            onProgress(read, total);
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        // Taken in large pieces: every read and every write of a small one costs a
        // wake-up of the network thread and a system call. Half the buffer leaves the
        // server room to go on sending meanwhile.
        if (reply == m_attempt.reply && reply->bytesAvailable() >= bufferSize / 2)
            writeReceived(reply);
    });
}

// Empties the temporary file for a package that starts again from its first byte.
void PackageDownload::restartFile()
{
    if (m_state->file.isOpen() && !(m_state->file.resize(0) && m_state->file.seek(0)))
        m_state->failure = Failure::Write;
    m_state->hash.reset();
    m_state->received = 0;
    m_attempt.offset = 0;
    emit restarted();
    emit progress(0, 1);
}

// The part written cannot be continued: the whole package is asked for, at once.
void PackageDownload::startOver()
{
    m_state->partial.validator.clear();
    restartFile();
    request();
}

// Decides, once per reply and before any of its body is written, what the reply is: the
// whole package, the rest of the part already written, or no package at all.
bool PackageDownload::takesBody(QNetworkReply *reply)
{
    using Body = Attempt::Body;
    if (m_attempt.body != Body::Unseen)
        return m_attempt.body == Body::Package;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 206) {
        qint64 first = 0, last = 0, total = 0;
        const bool range = parseContentRange(reply->rawHeader("Content-Range"), &first, &last, &total);
        if (range && first == m_attempt.offset && last == total - 1
            && (m_state->partial.total < 0 || total == m_state->partial.total)) {
            m_state->partial.total = total;
            m_attempt.body = Body::Package;
            return true;
        }
        // Not the rest of what was written: nothing of it is spliced on.
        qWarning().noquote() << "download: the host sent another range than the one asked for, starting over";
        m_attempt.body = Body::Restart;
        return false;
    }
    if (status / 100 != 2) {
        m_attempt.body = Body::NotPackage; // an error page is no part of the package
        return false;
    }
    if (m_attempt.offset > 0) {
        // The host sends the whole package: it changed, or takes no ranges.
        qDebug() << "download: the host sends the whole package, starting over";
        restartFile();
    }
    m_state->partial.version = m_version;
    m_state->partial.validator = resumeValidator(reply->rawHeader("ETag"), reply->rawHeader("Last-Modified"));
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    m_state->partial.total = length.isValid() ? length.toLongLong() : -1;
    m_attempt.body = Body::Package;
    return true;
}

void PackageDownload::onProgress(qint64 read, qint64 total)
{
    PackageReply *const reply = m_attempt.reply;
    if (!takesBody(reply)) {
        drain(reply);
        return;
    }
    // A ranged reply counts from where it started.
    if (total > 0)
        total += m_attempt.offset;
    read += m_attempt.offset;
    if (m_release) {
        // A host announcing more than the signed size is not waited for.
        if (exceedsSignedSize(total - m_state->received)) {
            stopOversized(reply);
            return;
        }
        // The signed size stands in where the host sends no length.
        if (total <= 0)
            total = m_release->size;
    }
    emit progress(read, total);
    writeReceived(reply);
}

// True, and said in the log, when bytes more would go past the signed size.
bool PackageDownload::exceedsSignedSize(qint64 bytes) const
{
    if (!m_release || bytes <= m_release->size - m_state->received)
        return false;
    qWarning().noquote() << QStringLiteral("package refused: the host sends more than the signed %1 bytes")
                                .arg(m_release->size);
    return true;
}

void PackageDownload::stopOversized(QNetworkReply *reply)
{
    // Ends as a failed download, the partial file removed. What the reply still reports on
    // its way out is not looked at again, and a reply that had all its bytes already, which
    // finishes without error all the same, ends so through the failure.
    disconnect(reply, &QNetworkReply::downloadProgress, this, nullptr);
    disconnect(reply, &QNetworkReply::readyRead, this, nullptr);
    m_state->failure = Failure::TooLong;
    reply->abort();
}

// Reads what a reply holds without keeping it, so a body that is not the package's does
// not fill the read buffer.
void PackageDownload::drain(QNetworkReply *reply)
{
    reply->readAll();
    if (m_attempt.body == Attempt::Body::Restart)
        reply->abort();
}

void PackageDownload::writeReceived(PackageReply *reply)
{
    if (!takesBody(reply)) {
        drain(reply);
        return;
    }
    // Written where the reply holds them, and hashed there by the hasher's thread: a copy
    // first would cost the GUI thread a tenth of its time on a fast line.
    bool wrote = false;
    for (PackageReply::Piece next = reply->nextPiece(); !next.bytes().isEmpty(); next = reply->nextPiece()) {
        const QByteArrayView piece = next.bytes();
        if (m_state->failure != Failure::None) {
            // Disk full or no file: stop here instead of downloading into nowhere.
            reply->abort();
            return;
        }
        const qint64 size = piece.size();
        if (exceedsSignedSize(size)) {
            stopOversized(reply);
            return;
        }
        qDebug() << "written bytes:" << size;
        if (m_state->file.write(piece.data(), size) != size) {
            m_state->failure = Failure::Write;
            reply->abort();
            return;
        }
        // Hashed in the pieces written, so the package is never held whole.
        if (m_release)
            m_state->hash.addData(next.shared, next.from, size);
        m_state->received += size;
        reply->skip(size);
        wrote = true;
    }
    // Out of the file's buffer, so that one reading the package as it arrives finds them.
    if (!wrote)
        return;
    if (m_state->file.flush())
        emit written(m_state->received);
    else
        m_state->failure = Failure::Write; // the next piece stops the download
}

void PackageDownload::doCancel()
{
    // A package that arrived whole is ending already: the cancel comes too late for it.
    if (m_ended || m_finisher)
        return;
    if (m_attempt.reply) {
        // Ends through the reply's finished, as cancelled.
        m_attempt.cancelled = true;
        m_attempt.reply->abort();
        return;
    }
    m_retryTimer->stop();
    m_checkTimer->stop();
    m_checkFile.close();
    m_waitingForProxy = false;
    end(Code::Cancelled);
}

void PackageDownload::replyFinished(PackageReply *reply)
{
    if (!reply || reply != m_attempt.reply)
        return;
    m_attempt.reply = nullptr;
    reply->deleteLater();
    if (reply->error() == QNetworkReply::NoError) {
        received(reply);
        return;
    }
    // Only a cancel counts as cancelled; a timeout or a failed write is an error.
    if (reply->error() == QNetworkReply::OperationCanceledError && m_attempt.cancelled) {
        // What arrived stays on disk for the next download to continue.
        m_state->file.flush();
        end(Code::Cancelled);
        return;
    }
    if (reply->headRefused()) {
        // No drop to retry: the host would send the same head again. Nothing of the file
        // is kept, as after any package refused.
        qWarning().noquote() << "download refused:" << reply->errorString();
        discardFile();
        end(Code::Unusable);
        return;
    }
    if (!retry(reply))
        fail();
}

// After a reply failed: true when the download goes on, now or after a pause.
bool PackageDownload::retry(QNetworkReply *reply)
{
    // Only a ranged request starts over: one for the whole package would ask the same again.
    if (m_attempt.offset > 0
        && (m_attempt.body == Attempt::Body::Restart
            || reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 416)) {
        qDebug() << "download: the range was refused, starting over";
        startOver();
        return true;
    }
    if (m_state->failure != Failure::None || !isTransientNetworkError(reply->error())
        || m_retries >= m_retryDelaysMs.size())
        return false;
    const int delay = m_retryDelaysMs.at(m_retries++);
    qDebug().noquote() << QStringLiteral("download: %1 after byte %2; attempt %3 in %4 ms")
                              .arg(reply->errorString())
                              .arg(m_state->received)
                              .arg(m_retries)
                              .arg(delay);
    m_retryTimer->start(delay);
    return true;
}

// A reply that ended without error: the package, or not.
void PackageDownload::received(PackageReply *reply)
{
    // Bytes that arrived after the last progress report still belong to the package.
    if (m_state->failure != Failure::TooLong)
        writeReceived(reply);
    if (m_attempt.body == Attempt::Body::Restart && m_attempt.offset > 0) {
        startOver();
        return;
    }
    if (m_state->failure == Failure::TooLong || m_attempt.body != Attempt::Body::Package) {
        fail();
        return;
    }
    // A package pieced together from ranges must come to the length the host gave.
    const bool complete = m_state->failure == Failure::None
            && (m_state->partial.total < 0 || m_state->received == m_state->partial.total);
    m_state->partial = PartialDownload();
    m_state->failure = Failure::None;
    // Nothing else touches the file or the state until the finisher has been waited for.
    m_finisher = std::make_unique<WorkJob>(
        [this, complete](const JobControl &) { return JobResult::of(finish(complete)); });
    connect(m_finisher.get(), &Job::finished, this, [this](const JobResult &result) {
        m_finisher.release()->deleteLater();
        end(result.as<Code>());
    });
    m_finisher->start();
}

PackageDownload::Code PackageDownload::finish(bool complete)
{
    m_state->file.close();
    // A package that is not the signed one is not kept.
    if (complete && !matchesSignature()) {
        QFile::remove(m_state->file.fileName());
        return Code::Unusable;
    }
    if (!complete)
        return Code::Unusable;
    if (m_release) {
        m_state->completePackage = m_release;
        keepRelease();
    }
    return Code::Done;
}

bool PackageDownload::matchesSignature()
{
    if (!m_release)
        return true;
    QString reason;
    if (m_state->received != m_release->size)
        reason = QStringLiteral("%1 bytes arrived, the signed size is %2").arg(m_state->received).arg(m_release->size);
    else if (m_state->hash.result() != m_release->sha256)
        reason = QStringLiteral("its SHA-256 %1 is not the signed %2")
                     .arg(QString::fromLatin1(m_state->hash.result().toHex()),
                          QString::fromLatin1(m_release->sha256.toHex()));
    if (reason.isEmpty())
        return true;
    qWarning().noquote() << "package refused:" << reason;
    return false;
}

void PackageDownload::fail()
{
    // A part the host can continue stays, open, for the next start; anything else goes, so
    // nothing may pretend to be a complete package.
    const bool keep = m_state->file.isOpen() && m_state->failure == Failure::None && m_state->received > 0
            && !m_state->partial.validator.isEmpty();
    if (keep)
        m_state->file.flush();
    else
        discardFile();
    end(Code::Failed);
}

void PackageDownload::discardFile()
{
    m_state->file.close();
    QFile::remove(m_state->file.fileName());
    m_state->failure = Failure::None;
    m_state->received = 0;
    m_state->partial = PartialDownload();
}

// The signed package kept from an installation that did not finish is read through
// again before it is used: the file may have changed since.
void PackageDownload::startKeptPackageCheck()
{
    m_checkFile.setFileName(m_state->file.fileName());
    if (!m_checkFile.open(QIODevice::ReadOnly)) {
        m_state->completePackage.reset();
        QFile::remove(recordPath());
        begin();
        return;
    }
    qDebug().noquote() << "checking the package downloaded before:" << m_checkFile.fileName();
    m_state->hash.reset();
    m_state->received = 0;
    emit progress(0, m_release->size);
    m_checkTimer->start(0);
}

void PackageDownload::checkKeptSlice()
{
    const QByteArray data = m_checkFile.read(checkSlice);
    if (!data.isEmpty() && m_state->received + data.size() <= m_release->size) {
        m_state->hash.addData(data);
        m_state->received += data.size();
        emit progress(m_state->received, m_release->size);
        return;
    }
    if (!data.isEmpty())
        m_state->received += data.size(); // longer than signed: refused below
    m_checkTimer->stop();
    m_checkFile.close();
    if (!matchesSignature()) {
        // Downloaded anew, from the first byte.
        m_state->completePackage.reset();
        QFile::remove(recordPath());
        begin();
        return;
    }
    // Only now: one reading the package as it arrives must not take bytes the check refuses.
    emit written(m_state->received);
    end(Code::Done);
}

QString PackageDownload::packagePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation) + QStringLiteral("/temp.zip");
}

// Beside the package: the signed line it was downloaded for.
QString PackageDownload::recordPath()
{
    return packagePath() + QStringLiteral(".release.json");
}

std::optional<SignedRelease> PackageDownload::keptRelease() const
{
    QFile file(recordPath());
    if (m_publicKeys.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024)
        return std::nullopt;
    const QJsonObject line = QJsonDocument::fromJson(file.readAll()).object().value(QLatin1String("duno6")).toObject();
    SignedRelease release;
    QString reason;
    if (!readSignedRelease(line, m_publicKeys, &release, &reason)) {
        qWarning().noquote() << "the record of the kept package is ignored:" << reason;
        return std::nullopt;
    }
    return release;
}

void PackageDownload::keepRelease()
{
    QSaveFile file(recordPath());
    const QByteArray content =
        QJsonDocument(QJsonObject{{QStringLiteral("duno6"), m_release->line}}).toJson(QJsonDocument::Compact);
    if (!(file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit()))
        qWarning().noquote() << "the kept package's release cannot be recorded:" << file.errorString();
}

void PackageDownload::end(Code code)
{
    m_ended = true;
    emitResult(JobResult::of(code));
}
