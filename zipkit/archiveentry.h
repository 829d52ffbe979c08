#pragma once

#include <QString>
#include <QtGlobal>

#include <zip.h>

namespace ckzip {

// One entry of the archive's directory, as checked when the archive was opened.
struct Entry {
    zip_uint64_t index = 0;
    QString name; // as stored, UTF-8 decoded, directories keep their trailing '/'
    quint64 size = 0;
    quint32 crc = 0; // CRC-32 of the bytes, from the directory; 0 for a folder
    bool isDir = false;
};

// Reads entry i of an open archive and checks that it is safe to write: its name, its
// type (no links or special files), no encryption, a compression libzip can undo.
// False with errorText set when it cannot be read or is unsafe.
bool readEntry(zip_t *za, zip_uint64_t i, Entry *entry, QString *errorText);

} // namespace ckzip
