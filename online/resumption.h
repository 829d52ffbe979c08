#pragma once

// What a package download needs to go on after a drop: the pieces of the HTTP exchange
// that decide whether the bytes already written can be kept. Qt Core and Network only.
#include <QByteArray>
#include <QNetworkReply>
#include <QString>

// The part of the package the temporary file holds, and what the host said of it.
struct PartialDownload
{
    QString version;      // the release the bytes belong to
    QByteArray validator; // sent as If-Range; empty: the host gave none, so no resuming
    qint64 total = -1;    // the whole package's length as the host gave it; -1: unknown
};

// The If-Range value a response offers: its ETag when that is strong (a weak one may not
// be used for ranges), else its Last-Modified date, else nothing.
QByteArray resumeValidator(const QByteArray &etag, const QByteArray &lastModified);

// Reads a Content-Range of the form "bytes FIRST-LAST/TOTAL"; false for anything else,
// including an unknown total ("*") and a range that does not fit its total.
bool parseContentRange(const QByteArray &value, qint64 *first, qint64 *last, qint64 *total);

// True for the failures a later attempt may get past: the connection dropped, refused
// or timed out on the way. HTTP errors, TLS failures and aborts are not among them.
bool isTransientNetworkError(QNetworkReply::NetworkError error);
