/*
 * Feeds literal bytes to the two parsers a connection needs, with no socket involved. heads()
 * gives whole response heads to parseResponseHead, headEnd() first finds where the head stops with
 * responseHeadEnd, and chunked() runs bodies through ChunkedDecoder. For heads and chunked, the
 * slot ending in _data fills a table and QTest calls the slot of the plain name once for each row,
 * so column names and types must agree between the two. Each decoding run makes its own decoder,
 * so nothing carries over from one row or split to the next.
 */
#include "httpresponse.h"

#include <QTest>

using Framing = HttpResponseHead::Framing;
// QTest keeps table cells by meta-type, so the enum has to be known there before it can be a
// column.
Q_DECLARE_METATYPE(HttpResponseHead::Framing)

// The package's connection reads heads and chunked bodies itself: what it takes from them
// decides which bytes are the package's.
class tst_HttpResponse : public QObject
{
    Q_OBJECT

private slots:
    void heads_data();
    void heads();
    void headEnd();
    void chunked_data();
    void chunked();
};

void tst_HttpResponse::heads_data()
{
    QTest::addColumn<QByteArray>("head");
    // Where this is false, heads() stops after checking the refusal, and the three columns that
    // follow are not compared.
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("status");
    QTest::addColumn<Framing>("framing");
    // -1 means that no length applies: the body is chunked, runs until the close, or does not
    // exist.
    QTest::addColumn<qint64>("length");

    QTest::newRow("length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n") << true << 200
                            << Framing::Length << qint64(1234);
    // The length is that of the part sent, 99 - 90 + 1 = 10, not the 100 of the whole. The
    // lower-case header name must be found too.
    QTest::newRow("range") << QByteArray("HTTP/1.1 206 Partial Content\r\ncontent-length: 10\r\n"
                                         "Content-Range: bytes 90-99/100\r\n\r\n")
                           << true << 206 << Framing::Length << qint64(10);
    QTest::newRow("http/1.0 until close") << QByteArray("HTTP/1.0 200 OK\r\nServer: x\r\n\r\n") << true << 200
                                          << Framing::UntilClose << qint64(-1);
    QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") << true << 200
                             << Framing::Chunked << qint64(-1);
    QTest::newRow("chunked in capitals") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n")
                                         << true << 200 << Framing::Chunked << qint64(-1);
    QTest::newRow("same length twice") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n")
                                       << true << 200 << Framing::Length << qint64(7);
    // A 204 never has a body, so the 9 is ignored and the length stays -1. Waiting for those bytes
    // would hang the reader.
    QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n") << true << 204
                                << Framing::None << qint64(-1);
    QTest::newRow("100 continue") << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") << true << 100 << Framing::None
                                  << qint64(-1);
    QTest::newRow("identity content coding")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Length: 3\r\n\r\n") << true << 200
            << Framing::Length << qint64(3);
    // Neither a reason nor the space before it is required. A length of 0 is still
    // Framing::Length, unlike the 204 above.
    QTest::newRow("no reason") << QByteArray("HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n") << true << 404
                               << Framing::Length << qint64(0);

    // The status, framing and length given here only fill the row.
    const auto bad = [](const char *name, const QByteArray &head) {
        QTest::newRow(name) << head << false << 0 << Framing::None << qint64(-1);
    };
    // Compare "same length twice" above: repeating 7 is accepted, while 7 and then 8 leaves the
    // end of the body open.
    bad("lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 8\r\n\r\n");
    bad("negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n");
    bad("length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n");
    // About 1e20, while a qint64 ends near 9.2e18. A parser that let it wrap would accept a wrong
    // length.
    bad("length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n");
    bad("gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n");
    // Framing that two readers could take two ways is refused, not guessed at.
    bad("chunked beside a length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n");
    bad("chunked before a length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n");
    // The empty second header must neither replace the first nor be dropped as if it were not
    // there.
    bad("chunked, then an empty Transfer-Encoding",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding:\r\n\r\n");
    bad("chunked, then an empty Transfer-Encoding, with a length",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: \r\n\r\n");
    bad("chunked in two headers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n");
    bad("chunked, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n");
    bad("empty Transfer-Encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n\r\n");
    bad("chunked with a parameter", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;x=1\r\n\r\n");
    // The body would not be the package's bytes.
    bad("gzip content", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\n");
    bad("br content", "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n\r\n");
    bad("identity, then gzip in another header",
        "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\n");
    bad("empty Content-Encoding", "HTTP/1.1 200 OK\r\nContent-Encoding:\r\nContent-Length: 3\r\n\r\n");
    // Only 100 is an interim head to skip; after any other 1xx the bytes are no HTTP/1.1 reply.
    bad("101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n");
    bad("102", "HTTP/1.1 102 Processing\r\n\r\n");
    bad("103", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
    bad("199", "HTTP/1.1 199 Misc\r\n\r\n");
    bad("folded line", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 1\r\n\r\n");
    // The head does end in an empty line, so it is the lone LF after the status line that must be
    // refused.
    bad("bare LF", "HTTP/1.1 200 OK\nContent-Length: 1\r\n\r\n");
    bad("space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 1\r\n\r\n");
    bad("not HTTP", "ICY 200 OK\r\n\r\n");
    bad("HTTP/2 text", "HTTP/2 200\r\n\r\n");
    bad("status not three digits", "HTTP/1.1 20 OK\r\n\r\n");
    bad("head not ended", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n");
    // The filler alone is as long as the limit, so the lines around it push the head over,
    // whatever the constant is set to.
    bad("too long", "HTTP/1.1 200 OK\r\nX: " + QByteArray(maxResponseHeadSize, 'a') + "\r\n\r\n");
}

void tst_HttpResponse::heads()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, valid);
    QByteArray why;
    const std::optional<HttpResponseHead> parsed = parseResponseHead(head, &why);
    QCOMPARE(parsed.has_value(), valid);
    // A refused head says why, for the log.
    QCOMPARE(why.isEmpty(), valid);
    if (!valid)
        return;
    // QTEST compares with the row's cell of that name, so these columns need no QFETCH.
    QTEST(parsed->status, "status");
    QTEST(parsed->framing, "framing");
    QTEST(parsed->length, "length");
}

void tst_HttpResponse::headEnd()
{
    const QByteArray response = "HTTP/1.1 200 OK\r\nETag: \"a\"\r\nX-A: 1\r\nx-a: 2\r\n\r\nbody";
    // The end is the index just past the empty line, so the body starts exactly there.
    const qsizetype end = responseHeadEnd(response);
    QCOMPARE(response.mid(end), QByteArray("body"));
    // With the last LF missing the head is incomplete, and -1 says that more bytes are needed.
    QCOMPARE(responseHeadEnd(response.left(end - 1)), qsizetype(-1));
    const std::optional<HttpResponseHead> head = parseResponseHead(QByteArrayView(response).first(end));
    QVERIFY(head);
    QCOMPARE(head->header("etag"), QByteArray("\"a\""));
    // Headers whose names differ only in case are one header, their values joined with a comma and
    // a space in the order they came.
    QCOMPARE(head->header("X-A"), QByteArray("1, 2"));
    QCOMPARE(head->header("Missing"), QByteArray());
}

void tst_HttpResponse::chunked_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<bool>("ends");
    // When both this and ends are false, the decoder is still waiting for more bytes, as in the
    // "cut short" row.
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("two chunks") << QByteArray("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n") << true << false
                                << QByteArray("hello world");
    // A is hexadecimal for 10. The extension after the semicolon and the trailer line after the
    // last chunk must not get into the body.
    QTest::newRow("upper-case size, extension, trailer")
            << QByteArray("A;name=value\r\n0123456789\r\n0\r\nX-Sum: 1\r\n\r\n") << true << false
            << QByteArray("0123456789");
    // The 4 data bytes are themselves two CRLFs, so the decoder has to count bytes and not look
    // for a line end.
    QTest::newRow("CRLF inside the data") << QByteArray("4\r\n\r\n\r\n\r\n0\r\n\r\n") << true << false
                                          << QByteArray("\r\n\r\n");
    QTest::newRow("bytes after the end are not the body") << QByteArray("1\r\nx\r\n0\r\n\r\nGARBAGE") << true << false
                                                          << QByteArray("x");
    QTest::newRow("cut short") << QByteArray("5\r\nhel") << false << false << QByteArray("hel");
    QTest::newRow("size not hex") << QByteArray("5g\r\nhello\r\n0\r\n\r\n") << false << true << QByteArray();
    QTest::newRow("negative size") << QByteArray("-5\r\nhello\r\n0\r\n\r\n") << false << true << QByteArray();
    QTest::newRow("empty size") << QByteArray("\r\nhello\r\n0\r\n\r\n") << false << true << QByteArray();
    // After "hel" a CRLF is due, but "lo" comes.
    QTest::newRow("data longer than its size") << QByteArray("3\r\nhello\r\n0\r\n\r\n") << false << true
                                               << QByteArray("hel");
    // Sixteen hex digits, 2 to the power of 60: it would fit in 64 bits and is refused all the
    // same.
    QTest::newRow("huge size") << QByteArray("1000000000000000\r\n") << false << true << QByteArray();
}

// Every row is fed whole and in every split into two pieces, and byte by byte: the body
// must not depend on how the network cut it.
void tst_HttpResponse::chunked()
{
    QFETCH(QByteArray, wire);
    QFETCH(bool, ends);
    QFETCH(bool, fails);
    QFETCH(QByteArray, body);
    // The one empty list means no cut, the wire fed whole. For the 6 bytes of "cut short" there
    // are 7 runs: 1 whole, 5 in two pieces, 1 byte by byte.
    QList<QList<qsizetype>> cuts{{}};
    for (qsizetype at = 1; at < wire.size(); ++at)
        cuts.append(QList<qsizetype>{at});
    QList<qsizetype> everyByte;
    for (qsizetype at = 1; at < wire.size(); ++at)
        everyByte.append(at);
    cuts.append(everyByte);
    for (const QList<qsizetype> &cut : std::as_const(cuts)) {
        ChunkedDecoder decoder;
        QByteArray out;
        qsizetype from = 0;
        // Each entry is where a piece stops, so the wire's size is added to make the last piece
        // reach the end.
        QList<qsizetype> ends_ = cut;
        ends_.append(wire.size());
        for (qsizetype to : std::as_const(ends_)) {
            const QByteArrayView piece = QByteArrayView(wire).sliced(from, to - from);
            const qsizetype used = decoder.feed(piece, &out);
            // Bytes may be left unused only once the decoder has ended or failed; otherwise a
            // caller would lose them. The message gives the cut where it happened.
            QVERIFY2(used == piece.size() || decoder.done() || decoder.failed(), qPrintable(QString::number(to)));
            from = to;
            if (decoder.done() || decoder.failed())
                break;
        }
        QCOMPARE(decoder.done(), ends);
        QCOMPARE(decoder.failed(), fails);
        // After a failure only the failure counts; what was already put out is not compared.
        if (!fails)
            QCOMPARE(out, body);
    }
}

QTEST_MAIN(tst_HttpResponse)
#include "tst_httpresponse.moc"
