#pragma once

#include <QString>

// The name the extraction writes a file under before it is put in place: the file's own name,
// ".ck" and 8 lower-case hex digits. Shared by the kit, which makes such names, and by the
// undo of an interrupted installation, which deletes those beside a file it deletes and no other.
namespace pendingname {

constexpr qsizetype suffixLength = 11;

inline QString of(const QString &target, quint32 number)
{
    return target + QStringLiteral(".ck%1").arg(number, 8, 16, QLatin1Char('0'));
}

// name is one the kit makes for the file fileName in the same folder.
inline bool isOf(const QString &name, const QString &fileName)
{
    if (name.size() != fileName.size() + suffixLength || !name.startsWith(fileName)
        || QStringView(name).mid(fileName.size(), 3) != QLatin1String(".ck"))
        return false;
    for (qsizetype i = fileName.size() + 3; i < name.size(); ++i) {
        const char16_t c = name.at(i).unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

} // namespace pendingname
