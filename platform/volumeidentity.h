#pragma once

#include <string>

// Opaque text naming the mounted volume that holds root, so that a stick swapped for
// another under the same drive letter or mount point is told apart; empty when it cannot
// be learnt or root does not exist. root is a drive ("E:", "E:/") or any folder on the
// volume. Two folders on one volume give the same text.
std::string volumeIdentity(const std::wstring &root);
