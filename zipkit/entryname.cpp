/*
 * Decides whether an archive entry's name may be used as a path below the destination, by Windows'
 * rules for file names. unsafeReason checks the whole name first, then each part between slashes,
 * and returns the first reason found.
 */
#include "entryname.h"

#include <QStringList>

namespace ckzip {

namespace {

bool isReservedDeviceName(const QString &part)
{
    // Windows opens these as devices whatever the folder or extension.
    QString base = part.section(QLatin1Char('.'), 0, 0);
    // Spaces before the dot do not hide a device: "aux .txt" is cut to "aux " and then to "aux".
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    base = base.toUpper();
    static const QStringList plain = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                      QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (plain.contains(base))
        return true;
    // Exactly four characters, so "COM1" is reserved but "COM10" is not.
    if (base.size() == 4 && (base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT")))) {
        // Windows counts the superscript digits as digits here too.
        const QChar digit = base.at(3);
        return (digit >= QLatin1Char('0') && digit <= QLatin1Char('9')) || digit == QChar(0x00b9)
            || digit == QChar(0x00b2) || digit == QChar(0x00b3);
    }
    return false;
}

} // namespace

QString unsafeReason(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("an empty name");
    // Windows takes a backslash as a separator, so "..\x" would pass the split at '/' below as one
    // harmless-looking part.
    if (name.contains(QLatin1Char('\\')))
        return QStringLiteral("a backslash");
    if (name.startsWith(QLatin1Char('/')))
        return QStringLiteral("an absolute path");
    // Comes before the general colon test only to give the more exact reason for names such as
    // "C:x".
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter())
        return QStringLiteral("a drive letter");
    for (const QChar c : name) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f)
            return QStringLiteral("a control character");
        if (c == QLatin1Char(':'))
            return QStringLiteral("a colon (an alternate data stream on Windows)");
        if (QStringLiteral("<>\"|?*").contains(c))
            return QStringLiteral("a character Windows does not allow in file names");
    }
    QStringList parts = name.split(QLatin1Char('/'));
    // Removes just one empty part: "a/b/" leaves "a" and "b", while "a//" keeps an empty part and
    // is refused below.
    if (parts.size() > 1 && parts.last().isEmpty())
        parts.removeLast(); // a folder entry "x/"
    for (const QString &part : std::as_const(parts)) {
        if (part.isEmpty())
            return QStringLiteral("an empty path part");
        if (part == QLatin1String(".."))
            return QStringLiteral("a \"..\" part");
        if (part == QLatin1String("."))
            return QStringLiteral("a \".\" part");
        // Windows drops trailing dots and spaces, so "x." would land on "x".
        if (part.endsWith(QLatin1Char('.')) || part.endsWith(QLatin1Char(' ')))
            return QStringLiteral("a part ending in a dot or a space");
        // Asked of folders too, so "nul.d/readme" is refused for its first part.
        if (isReservedDeviceName(part))
            return QStringLiteral("a reserved Windows device name");
    }
    return QString();
}

} // namespace ckzip
