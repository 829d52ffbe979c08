#pragma once

#include "onlineseams.h"
#include "releaseseams.h"
#include "stickseams.h"

#include <QString>

#include <functional>

// Everything the installation takes from the outside world, each subsystem's part in its
// own folder. The program uses system(); tests hand in their own volumes, registry answer,
// launcher and download host.
struct InstallerSeams : StickSeams, OnlineSeams, ReleaseSeams
{
    // Starts program in workingDirectory; false when it could not be started.
    std::function<bool(const QString &program, const QString &workingDirectory)> launch;
    // Every written file is read back from the stick before success; off only where a
    // benchmark measures what the reading costs.
    bool readBack = true;
    // How many files the extraction writes at once: 1, one after the other in the package's
    // order, is what flash prefers; more only where a benchmark compares.
    int writers = 1;

    static InstallerSeams system();
};
