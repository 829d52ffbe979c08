/*
 * Parses the head of an HTTP/1.x reply and takes chunked framing off a body, refusing what two
 * readers could frame differently. A caller gathers bytes until responseHeadEnd gives the head's
 * length, hands exactly those to parseResponseHead and reads the body by the framing it returns. A
 * chunked body goes through ChunkedDecoder::feed piece by piece; the decoder keeps its state, the
 * unfinished line and the chunk's remaining bytes between calls, so a piece may break off
 * anywhere.
 */
#include "httpresponse.h"

#include <utility>

namespace {

// Bounds the line takeLine holds back between pieces, CRLF included, so a size or trailer line
// without an end cannot grow without limit.
constexpr qsizetype maxLine = 8 * 1024;

// Stricter than toLongLong, which also takes a sign: "+5" and "-1" fail here, so a length is not
// negative.
bool isDigits(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 18) // anything longer would not fit a qint64
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// A space is no token character, so "Content-Length : 5" is refused rather than read as a length.
bool isToken(QByteArrayView name)
{
    if (name.isEmpty())
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
        if (!ok)
            return false;
    }
    return true;
}

// A header's value as a reason may show it: short, and nothing a terminal would act on.
QByteArray quoted(const QByteArray &value)
{
    QByteArray shown = value.left(64);
    for (char &c : shown) {
        // Bytes from 0x80 up are replaced either way: a signed char is below 0x20 there, an
        // unsigned one above 0x7e.
        if (c < 0x20 || c > 0x7e)
            c = '?';
    }
    return '"' + shown + (value.size() > shown.size() ? "...\"" : "\"");
}

} // namespace

// Repeated headers are joined in the order they came: "a" and "b" give "a, b". An absent header
// and an empty one both give an empty result.
QByteArray HttpResponseHead::header(QByteArrayView name) const
{
    QByteArray joined;
    bool any = false;
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (any)
            joined += ", ";
        joined += value;
        any = true;
    }
    return joined;
}

// Counts the blank line in: "HTTP/1.1 200 OK" and its two CRLFs give 15 + 4 = 19. -1 means more
// bytes are needed.
qsizetype responseHeadEnd(QByteArrayView data)
{
    const qsizetype at = data.indexOf(QByteArrayView("\r\n\r\n"));
    return at < 0 ? -1 : at + 4;
}

// why may be null and is written only on a refusal.
std::optional<HttpResponseHead> parseResponseHead(QByteArrayView head, QByteArray *why)
{
    const auto refuse = [why](const QByteArray &reason) -> std::optional<HttpResponseHead> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (head.size() > maxResponseHeadSize)
        return refuse("the head is too long");
    if (!head.endsWith(QByteArrayView("\r\n\r\n")))
        return refuse("the head does not end");
    HttpResponseHead result;
    QList<QByteArray> lines;
    const QByteArrayView body = head.first(head.size() - 4);
    // With <=, a head of nothing but its two CRLFs still yields one empty line, which then fails
    // as a status line instead of slipping through unchecked.
    for (qsizetype at = 0; at <= body.size();) {
        qsizetype end = body.indexOf(QByteArrayView("\r\n"), at);
        if (end < 0)
            end = body.size();
        lines.append(body.sliced(at, end - at).toByteArray());
        at = end + 2;
    }
    bool first = true;
    int transferEncodings = 0;
    bool chunkedOnly = false;
    std::optional<qint64> length;
    for (const QByteArray &line : std::as_const(lines)) {
        // A bare CR or LF inside a line is no line end anyone else would agree on.
        if (line.contains('\r') || line.contains('\n'))
            return refuse("a bare CR or LF in the head");
        if (first) {
            first = false;
            // "HTTP/1.1 206 Partial Content"
            if (!(line.startsWith("HTTP/1.1 ") || line.startsWith("HTTP/1.0 ")) || line.size() < 12)
                return refuse("no HTTP/1.x status line");
            const QByteArrayView code = QByteArrayView(line).sliced(9, 3);
            // The reason may be missing, as in "HTTP/1.1 200", but a thirteenth byte has to be a
            // space, so "HTTP/1.1 2000" is refused.
            if (!isDigits(code) || (line.size() > 12 && line.at(12) != ' '))
                return refuse("no HTTP/1.x status line");
            result.status = code.toByteArray().toInt();
            if (result.status < 100)
                return refuse("no HTTP/1.x status line");
            // What follows a 101 is another protocol, and no other 1xx was asked for.
            if (result.status / 100 == 1 && result.status != 100)
                return refuse("status " + QByteArray::number(result.status) + " is no reply to a download");
            result.reason = line.mid(13);
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // A folded line starts with a space or tab, so its name is no token; a line without a
        // colon gives -1.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return refuse("a broken or folded header line");
        const QByteArray name = line.left(colon);
        const QByteArray value = line.mid(colon + 1).trimmed();
        result.headers.append({name, value});
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            if (!isDigits(value))
                return refuse("Content-Length " + quoted(value) + " is no length");
            const qint64 n = value.toLongLong();
            // Repeats are compared as numbers and pass when equal; "5, 5" in one header already
            // failed as digits.
            if (length && *length != n)
                return refuse("Content-Lengths that disagree");
            length = n;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            // Anything but one plain chunked could be framed differently by another reader.
            ++transferEncodings;
            chunkedOnly = value.compare("chunked", Qt::CaseInsensitive) == 0;
            if (transferEncodings > 1)
                return refuse("more than one Transfer-Encoding header");
            if (!chunkedOnly)
                return refuse("Transfer-Encoding " + quoted(value) + " is not just chunked");
        } else if (name.compare("Content-Encoding", Qt::CaseInsensitive) == 0) {
            // The body asked for is the package's bytes as they are.
            if (value.compare("identity", Qt::CaseInsensitive) != 0)
                return refuse("content coding " + quoted(value));
        }
    }
    // The rule against request smuggling: a length beside chunked is refused, not ignored.
    if (chunkedOnly && length)
        return refuse("Content-Length beside Transfer-Encoding");
    // These replies end at the blank line, so a Content-Length on a 304 must not make the caller
    // wait for a body. It was still checked above.
    if (result.status == 100 || result.status == 204 || result.status == 304) {
        result.framing = HttpResponseHead::Framing::None;
        return result;
    }
    if (chunkedOnly) {
        result.framing = HttpResponseHead::Framing::Chunked;
    } else if (length) {
        result.framing = HttpResponseHead::Framing::Length;
        result.length = *length;
    }
    return result;
}

// Takes one CRLF-ended line from data, joining what an earlier piece left.
bool ChunkedDecoder::takeLine(QByteArrayView data, qsizetype *used, QByteArray *line)
{
    // Only the LF is sought, because CR and LF can arrive in different pieces: "1a\r" is kept in
    // m_line and the next piece's "\n" completes it.
    const qsizetype end = data.sliced(*used).indexOf('\n');
    const qsizetype take = end < 0 ? data.size() - *used : end + 1;
    m_line += data.sliced(*used, take);
    *used += take;
    if (m_line.size() > maxLine) {
        m_state = State::Failed;
        return false;
    }
    // False without Failed means that data is used up and the line goes on in the next piece.
    if (end < 0)
        return false;
    if (!m_line.endsWith("\r\n")) {
        m_state = State::Failed;
        return false;
    }
    *line = m_line.chopped(2);
    m_line.clear();
    return true;
}

// Appends the body bytes to out and returns how many bytes of data it used; fewer than given means
// the body ended or failed there. "4\r\nWiki\r\n0\r\n\r\n" appends "Wiki", ends in Done and
// returns 14. After a failure, what was already appended stays in out.
qsizetype ChunkedDecoder::feed(QByteArrayView data, QByteArray *out)
{
    qsizetype used = 0;
    while (used < data.size() && m_state != State::Done && m_state != State::Failed) {
        QByteArray line;
        switch (m_state) {
        case State::Size: {
            if (!takeLine(data, &used, &line))
                break;
            // "1a2b" or "1a2b;name=value"
            const qsizetype extension = line.indexOf(';');
            const QByteArray size = (extension < 0 ? line : line.left(extension)).trimmed();
            // Fifteen hex digits stay below 2^60 and so fit a qint64; longer sizes are refused,
            // leading zeros or not.
            bool ok = !size.isEmpty() && size.size() <= 15;
            // Checked by hand, as toLongLong in base 16 would also take a sign or "0x".
            for (char c : size)
                ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
            if (!ok) {
                m_state = State::Failed;
                break;
            }
            m_remaining = size.toLongLong(nullptr, 16);
            m_state = m_remaining == 0 ? State::Trailer : State::Data;
            break;
        }
        case State::Data: {
            // The minimum is taken in 64 bits, before narrowing, so a chunk larger than a
            // qsizetype is not cut short.
            const qsizetype take = qsizetype(qMin<qint64>(m_remaining, data.size() - used));
            out->append(data.sliced(used, take));
            used += take;
            m_remaining -= take;
            if (m_remaining == 0)
                m_state = State::DataEnd;
            break;
        }
        case State::DataEnd:
            if (!takeLine(data, &used, &line))
                break;
            // Anything before the CRLF means the chunk was longer than its size said.
            m_state = line.isEmpty() ? State::Size : State::Failed;
            break;
        case State::Trailer:
            if (!takeLine(data, &used, &line))
                break;
            // maxLine bounds one line only; this sum bounds them all together. The trailer's
            // fields themselves are dropped.
            m_trailerSize += line.size();
            if (line.isEmpty())
                m_state = State::Done;
            else if (m_trailerSize > maxResponseHeadSize)
                m_state = State::Failed;
            break;
        case State::Done:
        case State::Failed:
            break;
        }
    }
    return used;
}
