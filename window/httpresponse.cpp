/*
 * Turns the raw bytes of an HTTP/1.x response into a checked head and a decoded body.
 * responseHeadEnd finds where the head stops, parseResponseHead accepts exactly those bytes and
 * settles how the body is delimited, and for a chunked body ChunkedDecoder::feed takes the bytes
 * that follow. The head must arrive whole, while the decoder keeps its state, a partial line and
 * the bytes left in a chunk between calls, so the body may be cut anywhere. Malformed input ends
 * in nullopt or the Failed state.
 */
#include "httpresponse.h"

#include <utility>

namespace {

constexpr qsizetype maxLine = 8 * 1024;

// Stricter than Qt's number parsing, which would also take a sign or surrounding spaces: "+5" is
// refused here.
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

// A space is no token character, so both "Content-Length : 5" and a folded line that starts with a
// space fail this test.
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

} // namespace

// Repeated fields are joined in the order received. An absent field and one with an empty value
// both give an empty result.
QByteArray HttpResponseHead::header(QByteArrayView name) const
{
    QByteArray joined;
    // Tracks a match separately from the text, so an empty first value still gets its separator:
    // "" and "x" give ", x".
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

qsizetype responseHeadEnd(QByteArrayView data)
{
    const qsizetype at = data.indexOf(QByteArrayView("\r\n\r\n"));
    // The offset is just past the blank line, which is the head size parseResponseHead expects:
    // "HTTP/1.1 200 OK" and its blank line give 15 + 4 = 19.
    return at < 0 ? -1 : at + 4;
}

std::optional<HttpResponseHead> parseResponseHead(QByteArrayView head)
{
    if (head.size() > maxResponseHeadSize || !head.endsWith(QByteArrayView("\r\n\r\n")))
        return std::nullopt;
    HttpResponseHead result;
    QList<QByteArray> lines;
    const QByteArrayView body = head.first(head.size() - 4);
    // With <=, a trailing CRLF or an empty body still yields an empty line, which the checks below
    // then refuse instead of silently dropping it.
    for (qsizetype at = 0; at <= body.size();) {
        qsizetype end = body.indexOf(QByteArrayView("\r\n"), at);
        if (end < 0)
            end = body.size();
        lines.append(body.sliced(at, end - at).toByteArray());
        at = end + 2;
    }
    bool first = true;
    bool chunked = false;
    bool otherCoding = false;
    std::optional<qint64> length;
    for (const QByteArray &line : std::as_const(lines)) {
        // A bare CR or LF inside a line is no line end anyone else would agree on.
        if (line.contains('\r') || line.contains('\n'))
            return std::nullopt;
        if (first) {
            first = false;
            // "HTTP/1.1 206 Partial Content"
            if (!(line.startsWith("HTTP/1.1 ") || line.startsWith("HTTP/1.0 ")) || line.size() < 12)
                return std::nullopt;
            // The size check above guarantees these three bytes. "HTTP/1.1 200" without a reason
            // passes, "HTTP/1.1 2000" does not.
            const QByteArrayView code = QByteArrayView(line).sliced(9, 3);
            if (!isDigits(code) || (line.size() > 12 && line.at(12) != ' '))
                return std::nullopt;
            result.status = code.toByteArray().toInt();
            if (result.status < 100)
                return std::nullopt;
            result.reason = line.mid(13);
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return std::nullopt; // folded or broken lines included
        const QByteArray name = line.left(colon);
        const QByteArray value = line.mid(colon + 1).trimmed();
        result.headers.append({name, value});
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            if (!isDigits(value))
                return std::nullopt;
            const qint64 n = value.toLongLong();
            // A repeated Content-Length is accepted only when the numbers agree. "5, 5" in one
            // field has already failed isDigits.
            if (length && *length != n)
                return std::nullopt;
            length = n;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            for (const QByteArray &coding : value.split(',')) {
                const QByteArray c = coding.trimmed().toLower();
                // Holds the verdict on the last coding read, while otherCoding remembers any
                // earlier one: "gzip, chunked" sets both and is refused below.
                chunked = c == "chunked";
                otherCoding = otherCoding || (!c.isEmpty() && !chunked);
            }
        }
    }
    // These statuses have no body whatever the headers say, so this comes before the codings are
    // judged. A malformed Content-Length has still been refused in the loop.
    if (result.status / 100 == 1 || result.status == 204 || result.status == 304) {
        result.framing = HttpResponseHead::Framing::None;
        return result;
    }
    // Only the identity of the body is asked for, so a coding besides chunked is refused:
    // its bytes would not be the package's.
    if (otherCoding)
        return std::nullopt;
    // Chunked takes precedence over Content-Length, and result.length is then not set from the
    // header.
    if (chunked) {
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
    // Looks for LF alone because a piece may end between CR and LF; the pair is checked once the
    // line is whole.
    const qsizetype end = data.sliced(*used).indexOf('\n');
    const qsizetype take = end < 0 ? data.size() - *used : end + 1;
    m_line += data.sliced(*used, take);
    *used += take;
    // The limit counts the CRLF and applies to unfinished lines too, so a line that never ends
    // cannot grow m_line across calls.
    if (m_line.size() > maxLine) {
        m_state = State::Failed;
        return false;
    }
    // Not a failure: all of data is used up and m_line waits for the next piece.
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

// Appends to out and returns the bytes consumed, which is less than data.size() when the body ends
// or fails early. "4", "abcd", "0" and an empty line, each with CRLF, go through Size, Data,
// DataEnd, Size and Trailer to Done: 3 + 6 + 3 + 2 = 14 bytes.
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
            // Fifteen hex digits are 60 bits, so the conversion below cannot overflow a qint64;
            // "1a2b" gives 6699.
            bool ok = !size.isEmpty() && size.size() <= 15;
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
            // Compared as qint64 before narrowing, so a huge chunk size is not cut short. With 10
            // bytes due and 6 at hand, 6 are passed on and 4 wait for the next call.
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
            // Only a bare CRLF may follow the data; anything else means the chunk was longer than
            // its stated size.
            m_state = line.isEmpty() ? State::Size : State::Failed;
            break;
        case State::Trailer:
            if (!takeLine(data, &used, &line))
                break;
            // Trailer fields are dropped, but their total is bounded, since many short lines would
            // each pass the limit in takeLine.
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
