/*
 * Shows the installer's window on the real machine's seams and runs the event loop; the inner
 * block destroys the window, then the application, before endProcess receives the exit code.
 */
#include "mainwindow.h"
#include "processend.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    int status = 0;
    {
        QApplication app(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("Halverd"));
        QCoreApplication::setOrganizationDomain(QStringLiteral(TAVO_ORGANIZATION_DOMAIN));
        QCoreApplication::setApplicationName(QStringLiteral("TAVO USB online installer"));

        // The real seams: the machine's volumes, registry, network and launcher.
        MainWindow window(InstallerSeams::system());
        window.show();
        status = app.exec();
    }
    return endProcess(status);
}
