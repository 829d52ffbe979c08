#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Halverd"));
    QCoreApplication::setOrganizationDomain(QStringLiteral(TAVO_ORGANIZATION_DOMAIN));
    QCoreApplication::setApplicationName(QStringLiteral("TAVO USB online installer"));

    MainWindow window;
    window.show();
    return app.exec();
}
