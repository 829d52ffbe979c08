/*
 * Both searches get a root through the caller's StickSeams and build the Stick in one helper,
 * which reads the volume's identity at that moment.
 */
#include "drivesearch.h"

#include <QDebug>

namespace {

Stick stickAt(const StickSeams &seams, const QString &root)
{
    // Without a volumeIdentity function the identity stays an empty string.
    return Stick(root, seams.volumeIdentity ? seams.volumeIdentity(root) : QString(), seams.volumeIdentity);
}

} // namespace

Stick labelledStick(const StickSeams &seams)
{
    QString found;
    const QList<Volume> volumes = seams.volumes();
    for (const Volume &volume : volumes) {
        qDebug() << volume.path;
        qDebug() << volume.path << volume.displayName << volume.name << volume.fileSystemType << volume.readOnly;
        if (volume.name.startsWith(QLatin1String("TAVO"), Qt::CaseInsensitive)) {
            qDebug() << "Found it!";
            // No break, so a later match replaces this one, even with an empty root, which ends as
            // a null Stick.
            found = volume.installRoot;
        }
    }
    return found.isEmpty() ? Stick() : stickAt(seams, found);
}

Stick registryStick(const StickSeams &seams)
{
    char buffer[3] = {'A', ':', '\0'};
    // True means nothing was found; the buffer is then not read.
    if (seams.registryFallback(buffer))
        return Stick();
    return stickAt(seams, QString::fromLatin1(buffer, 2));
}
