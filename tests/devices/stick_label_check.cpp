// What the installer sees of a mounted volume: Qt's list of mounted volumes and the
// installer's own drive search. Prints what it found; exit 1 when it is not as expected.
//
//   stick_label_check MOUNT_POINT LABEL            the volume is there, labelled, ready, writable
//   stick_label_check --absent MOUNT_POINT LABEL   no volume there has that label any more

#include "drivesearch.h"

#include <QCoreApplication>
#include <QDir>
#include <QStorageInfo>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool absent = !args.isEmpty() && args.first() == QLatin1String("--absent");
    if (absent)
        args.removeFirst();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: stick_label_check [--absent] MOUNT_POINT LABEL\n");
        return 2;
    }
    const QString root = QDir(args.at(0)).canonicalPath();
    const QString label = args.at(1);

    int failures = 0;
    const auto expect = [&failures](bool ok, const char *what) {
        std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
        failures += ok ? 0 : 1;
    };
    bool listed = false;
    bool labelled = false;
    for (const QStorageInfo &storage : QStorageInfo::mountedVolumes()) {
        if (storage.name() == label)
            labelled = true;
        if (QDir(storage.rootPath()).canonicalPath() != root)
            continue;
        listed = true;
        std::printf("volume %s: device %s, type %s, label \"%s\", ready %d, read-only %d\n",
                    qPrintable(storage.rootPath()), storage.device().constData(), storage.fileSystemType().constData(),
                    qPrintable(storage.name()), storage.isReady(), storage.isReadOnly());
        if (!absent) {
            expect(storage.name() == label, "Qt reads the volume's label");
            expect(storage.isValid() && storage.isReady(), "the volume is ready");
            expect(!storage.isReadOnly(), "the volume is writable");
        }
    }
    StickSeams seams;
    seams.volumes = StickSeams::systemVolumes;
    const Stick stick = labelledStick(seams);
    if (absent) {
        expect(!labelled, "no mounted volume has the label");
        expect(stick.root() != root, "the drive search does not take the mount point");
    } else {
        expect(listed, "Qt lists the mounted volume");
        expect(stick.root() == root, "the installer's drive search takes it as the stick");
    }
    return failures == 0 ? 0 : 1;
}
