#include "pendingfile.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#endif

namespace ckzip {

namespace {

// Puts from in place of to in one step, an existing file included; Qt does this only
// inside QSaveFile, which also flushes every file to the disk.
bool replaceFile(const QString &from, const QString &to, QString *error)
{
#ifdef _WIN32
    const QString nativeFrom = QDir::toNativeSeparators(from);
    const QString nativeTo = QDir::toNativeSeparators(to);
    const auto wideFrom = reinterpret_cast<LPCWSTR>(nativeFrom.utf16());
    const auto wideTo = reinterpret_cast<LPCWSTR>(nativeTo.utf16());
    if (MoveFileExW(wideFrom, wideTo, MOVEFILE_REPLACE_EXISTING))
        return true;
    DWORD failure = GetLastError();
    // A read-only target cannot be replaced; older installations often carry such files.
    const DWORD attributes = GetFileAttributesW(wideTo);
    if (failure == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES
        && (attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (SetFileAttributesW(wideTo, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY))) {
            if (MoveFileExW(wideFrom, wideTo, MOVEFILE_REPLACE_EXISTING))
                return true;
            failure = GetLastError();
            SetFileAttributesW(wideTo, attributes);
        }
    }
    *error = qt_error_string(int(failure));
#else
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *error = qt_error_string(errno);
#endif
    return false;
}

} // namespace

PendingFile::PendingFile(const QString &target)
    : target(target)
{
}

PendingFile::~PendingFile()
{
    file.close();
    if (created && !committed)
        QFile::remove(file.fileName());
}

bool PendingFile::open()
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const quint32 suffix = QRandomGenerator::global()->generate();
        file.setFileName(target + QStringLiteral(".ck%1").arg(suffix, 8, 16, QLatin1Char('0')));
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            created = true;
            return true;
        }
        if (!QFileInfo::exists(file.fileName()))
            break; // not a clash of names: the folder cannot be written
    }
    return false;
}

bool PendingFile::commit(QString *error)
{
    file.close();
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return false;
    }
    if (!replaceFile(file.fileName(), target, error))
        return false;
    committed = true;
    return true;
}

} // namespace ckzip
