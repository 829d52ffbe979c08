#pragma once

// Internal to the POSIX side of the platform layer.

#include <string>

// File names are UTF-8 whatever the locale, as Qt writes them.
inline std::string utf8FileName(const std::wstring &text)
{
    std::string encoded;
    for (const wchar_t c : text) {
        const unsigned long code = static_cast<unsigned long>(c);
        if (code < 0x80) {
            encoded += char(code);
        } else if (code < 0x800) {
            encoded += char(0xC0 | (code >> 6));
            encoded += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            encoded += char(0xE0 | (code >> 12));
            encoded += char(0x80 | ((code >> 6) & 0x3F));
            encoded += char(0x80 | (code & 0x3F));
        } else {
            encoded += char(0xF0 | (code >> 18));
            encoded += char(0x80 | ((code >> 12) & 0x3F));
            encoded += char(0x80 | ((code >> 6) & 0x3F));
            encoded += char(0x80 | (code & 0x3F));
        }
    }
    return encoded;
}
