#pragma once

#include "installation.h"

#include <QMainWindow>
#include <QString>

QT_BEGIN_NAMESPACE
namespace Ui {
class MainWindow;
}
QT_END_NAMESPACE

// The installer's one window: a view over the installation, and the user's words for
// what it reports.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    using Stage = Installation::Stage;

    explicit MainWindow(QWidget *parent = nullptr);
    explicit MainWindow(InstallerSeams seams, QWidget *parent = nullptr);
    ~MainWindow() override;

    Stage stage() const { return installation->stage(); }
    // The drive the installation goes to, as the drive search found it.
    QString installLocation() const { return installation->installRoot(); }
    static bool isLegalMove(Stage from, Stage to) { return Installation::isLegalMove(from, to); }
    // The user's words for what keeps the stick at root from taking the package.
    static QString problemText(const StickProblem &problem, const QString &root);

signals:
    void quit();
    void stageChanged(MainWindow::Stage stage);

private slots:
    void on_pushButton_clicked();
    // Shows the running stage's progress.
    void ckupdate();
    void downloadProgress(qint64 read, qint64 total);

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    bool findDrive();
    void requestCancel();
    void showStage(Stage stage);
    void showStatus(const Installation::Status &status);
    // The words for status.
    QString textOf(const Installation::Status &status) const;

    Ui::MainWindow *ui = nullptr;
    Installation *installation = nullptr;
    // A close came while a stage ran: that stage is cancelled, nothing new starts, and the
    // window closes once the stage has ended.
    bool closeRequested = false;
};
