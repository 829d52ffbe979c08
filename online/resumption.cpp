/*
 * Holds the stateless decisions behind continuing a broken HTTP download: which validator a later
 * request can send, whether a Content-Range is well formed, and which network errors merit another
 * try. Each function works only from its arguments, so the caller compares the parsed range with
 * the one it asked for and counts its own retries.
 */
#include "resumption.h"

QByteArray resumeValidator(const QByteArray &etag, const QByteArray &lastModified)
{
    const QByteArray tag = etag.trimmed();
    if (!tag.isEmpty() && !tag.startsWith("W/"))
        return tag;
    return lastModified.trimmed();
}

bool parseContentRange(const QByteArray &value, qint64 *first, qint64 *last, qint64 *total)
{
    const QByteArray text = value.trimmed();
    if (!text.startsWith("bytes "))
        return false;
    const QByteArray range = text.mid(6).trimmed();
    const qsizetype dash = range.indexOf('-');
    const qsizetype slash = range.indexOf('/');
    // A missing separator gives -1 and fails here too. For "0-99/200" dash is 1 and slash is 4, so
    // all three numbers have digits.
    if (dash <= 0 || slash <= dash + 1 || slash == range.size() - 1)
        return false;
    // Digits only: toLongLong would also take signs and spaces.
    const auto number = [](const QByteArray &digits, qint64 *out) {
        // Eighteen digits always fit a qint64, so toLongLong cannot overflow.
        if (digits.isEmpty() || digits.size() > 18)
            return false;
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return false;
        }
        *out = digits.toLongLong();
        return true;
    };
    qint64 a = 0, b = 0, n = 0;
    if (!number(range.left(dash), &a) || !number(range.mid(dash + 1, slash - dash - 1), &b)
        || !number(range.mid(slash + 1), &n))
        return false;
    // The last byte is inclusive: 0-99/100 passes, 0-100/100 does not. The outputs are written
    // only after this, so a failed parse leaves them untouched.
    if (a > b || b >= n)
        return false;
    *first = a;
    *last = b;
    *total = n;
    return true;
}

bool isTransientNetworkError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    // A transfer timeout (a stalled body) ends as a cancel the window did not ask for.
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}
