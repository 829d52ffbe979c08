#pragma once

// Marks the open file fileDescriptor (a C runtime descriptor, as QFile::handle() gives) as
// sparse, so that bytes written far into it do not make the file system write zeros up to
// them first, as NTFS does for a file that is not sparse; true when done. Elsewhere the
// file systems leave holes unwritten anyway, and this does nothing.
bool makeFileSparse(int fileDescriptor);
