#pragma once

#include "job.h"
#include "releasesignature.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <optional>

class DownloadHost;
class QNetworkReply;

// What an accepted version document offers.
struct VersionResult
{
    QString version;
    std::optional<SignedRelease> release; // with package keys only
};

// Fetches latest.json once and, with package keys, checks its signature.
class VersionCheck : public Job
{
    Q_OBJECT

public:
    enum class Code {
        Done = JobResult::Done,           // versionResult() holds what the document offers
        Cancelled = JobResult::Cancelled, // by cancel(), also while the proxy was looked up
        Error = 2,                        // no document
        Refused = 3,                      // a document, but not one to trust
    };
    Q_ENUM(Code)

    // Far above the few hundred bytes of a real document; a host that sends more is not ours.
    static constexpr qint64 documentLimit = 64 * 1024;

    VersionCheck(DownloadHost *host, const QList<QByteArray> &publicKeys, QObject *parent = nullptr);
    // A reply still out is aborted and goes.
    ~VersionCheck() override;

    // Valid once finished with Done.
    const VersionResult &versionResult() const { return m_result; }

protected:
    // Sends once the proxy is known.
    void doStart() override;
    void doCancel() override;

private:
    void send();
    void watchSize(QNetworkReply *reply);
    void received();
    void end(Code code);

    DownloadHost *m_host = nullptr;
    QList<QByteArray> m_publicKeys;
    QPointer<QNetworkReply> m_reply;
    VersionResult m_result;
    bool m_waiting = false;
    bool m_cancelled = false;
    bool m_tooLarge = false;
};
