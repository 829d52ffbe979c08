#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What one path on the stick is, looked at without following it: the stick is outside
// input, and a link, a junction or a mount point on it may lead to anyone's files.
enum class PathKind {
    Missing, // nothing of that name
    File,    // a regular file
    Folder,  // a real folder
    Link,    // a symbolic link, a junction, a mount point or any other reparse point
    Other,   // a device, a FIFO, a socket
    Unknown, // it could not be asked
};

struct PathInfo
{
    PathKind kind = PathKind::Unknown;
    // The volume it lies on (the device number; the volume serial number on Windows), for
    // telling a folder on the stick from one mounted on it. 0 when unknown.
    std::uint64_t volume = 0;
};

// The last part of path is looked at itself, never what it leads to. On Windows the path is
// opened with FILE_FLAG_OPEN_REPARSE_POINT and the handle's own attributes are read.
PathInfo pathInfo(const std::wstring &path);

enum class ReadResult {
    Read,       // content holds the whole file
    Missing,    // nothing there
    NotRegular, // a link, a folder, a device, a FIFO: not opened as data
    TooLarge,   // longer than limit, whatever size the file system reported
    Failed,     // could not be opened or read
};

// Reads the regular file at path, opened without following a link and without waiting on a
// FIFO, checked after opening, and never more than limit bytes of it.
ReadResult readRegularFile(const std::wstring &path, std::size_t limit, std::string *content);

// The longest name one part of a path may have on the volume holding path: UTF-16 units on
// Windows, bytes elsewhere. 0 when it cannot be learnt.
std::size_t maxNameLength(const std::wstring &path);
