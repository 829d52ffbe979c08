/*
 * Gathers in one struct the real system functions and the values built into the program, which the
 * installation then reaches through that struct alone. readBack is not set here, so it keeps its
 * default of true.
 */
#include "installerseams.h"

#include "buildconstants.h"
#include "launch.h"
#include "registrylookup.h"
#include "releasesignature.h"

InstallerSeams InstallerSeams::system()
{
    InstallerSeams seams;
    seams.volumes = &StickSeams::systemVolumes;
    seams.registryFallback = [](char *buffer) { return registryDriveFallback(buffer); };
    seams.driveSpace = &StickSeams::systemDriveSpace;
    seams.volumeIdentity = &StickSeams::systemVolumeIdentity;
    seams.proxyFor = &OnlineSeams::systemProxyFor;
    seams.launch = [](const QString &program, const QString &workingDirectory) {
        return startProgram(program.toStdWString(), workingDirectory.toStdWString());
    };
    seams.downloadHost = QString::fromUtf8(BuildConstants::downloadHost);
    // When the text holds no certificate the list is empty, and DownloadHost then leaves Qt's TLS
    // set-up as it is.
    seams.caCertificates = QSslCertificate::fromData(QByteArray(BuildConstants::extraCaPem), QSsl::Pem);
    // Empty when not compiled in; CMake has checked that each is the base64 of 32 bytes.
    seams.packagePublicKeys = parsePublicKeys(QByteArray(BuildConstants::packagePublicKeys));
    return seams;
}
