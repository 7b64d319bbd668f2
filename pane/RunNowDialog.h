#pragma once

// "Run now…": a script of the scripts folder and its arguments, put together as the command line
// the service takes ("lights.scpt on"), which the service handles as one sent to its listener.

#include <QDialog>
#include <QStringList>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace pellora::pane {

class RunNowDialog final : public QDialog {
    Q_OBJECT

public:
    // `scripts` are offered, relative to the scripts folder; another name may be typed.
    RunNowDialog(const QStringList& scripts, QWidget* parent = nullptr);

    // The command line of what is chosen now: the script, a space and the arguments.
    QString command() const;

signals:
    void runRequested(const QString& command);

private:
    void updateRunButton();

    QComboBox* script_;
    QLineEdit* arguments_;
    QPushButton* run_;
};

}  // namespace pellora::pane
