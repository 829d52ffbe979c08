#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

#include <optional>

// The head of an HTTP/1.1 response as the package's own connection reads it, and how its
// body ends.
struct HttpResponseHead
{
    enum class Framing {
        None,       // no body: 100, 204, 304
        Length,     // Content-Length bytes
        Chunked,    // Transfer-Encoding: chunked
        UntilClose, // neither: the body ends with the connection
    };

    int status = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headers; // names as sent, values trimmed
    Framing framing = Framing::UntilClose;
    qint64 length = -1;

    // The values of every header of that name (case-insensitive), joined by ", ".
    QByteArray header(QByteArrayView name) const;
};

// The most a head may take, status line and headers together.
inline constexpr qsizetype maxResponseHeadSize = 64 * 1024;

// head runs from the status line up to and including the blank line. Nothing for a head
// that is not HTTP/1.x, whose body could be read more than one way (Content-Lengths that
// disagree, Transfer-Encoding other than one header of just chunked, or beside a
// Content-Length), whose body is coded (a Content-Encoding but identity), or that is an
// interim head other than 100 Continue; why then says what, when given.
std::optional<HttpResponseHead> parseResponseHead(QByteArrayView head, QByteArray *why = nullptr);

// Where the head in data ends (just past its blank line), or -1 while it has not ended.
qsizetype responseHeadEnd(QByteArrayView data);

// Takes a chunked body apart as its bytes arrive, in pieces of any size.
class ChunkedDecoder
{
public:
    // Appends the body bytes in data to out; returns how much of data it used, which is
    // less than all of it only once the body has ended or turned out malformed.
    qsizetype feed(QByteArrayView data, QByteArray *out);
    bool done() const { return m_state == State::Done; }
    bool failed() const { return m_state == State::Failed; }

private:
    enum class State { Size, Data, DataEnd, Trailer, Done, Failed };
    bool takeLine(QByteArrayView data, qsizetype *used, QByteArray *line);

    State m_state = State::Size;
    qint64 m_remaining = 0;
    QByteArray m_line;
    qsizetype m_trailerSize = 0;
};
