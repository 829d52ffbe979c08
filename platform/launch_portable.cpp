/*
 * Has Qt start the program as a detached process, with an empty argument list.
 */
#include "launch.h"

#include <QProcess>
#include <QString>

bool startProgram(const std::wstring &program, const std::wstring &workingDirectory)
{
    return QProcess::startDetached(QString::fromStdWString(program), {},
                                   QString::fromStdWString(workingDirectory));
}
