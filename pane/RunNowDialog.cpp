/*
 * Builds a window-modal form from an editable script box and an argument line, and joins the two
 * into one command. Each edit of the script text leads to updateRunButton, so Run is enabled only
 * while that text holds more than white space. Accepting emits runRequested and then closes the
 * dialog; cancelling emits nothing.
 */
#include "pane/RunNowDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace pellora::pane {

RunNowDialog::RunNowDialog(const QStringList& scripts, QWidget* parent)
    : QDialog(parent), script_(new QComboBox(this)), arguments_(new QLineEdit(this)) {
    setObjectName(QStringLiteral("runNowDialog"));
    setWindowTitle(qtTrId("title_RunNow"));
    setWindowModality(Qt::WindowModal);
    script_->setObjectName(QStringLiteral("runScript"));
    script_->setEditable(true);
    // A typed name stays in the edit field and is not added to the offered scripts when Return is
    // pressed.
    script_->setInsertPolicy(QComboBox::NoInsert);
    script_->addItems(scripts);
    script_->setMinimumContentsLength(30);
    // On Linux the box's own accessible name is its text; its field needs one of its own.
    script_->lineEdit()->setAccessibleName(qtTrId("name_RunScript"));
    arguments_->setObjectName(QStringLiteral("runArguments"));
    arguments_->setPlaceholderText(qtTrId("placeholder_RunArguments"));
    arguments_->setAccessibleDescription(qtTrId("placeholder_RunArguments"));

    auto* form = new QFormLayout;
    auto* scriptLabel = new QLabel(qtTrId("label_RunScript"), this);
    scriptLabel->setBuddy(script_);
    auto* argumentsLabel = new QLabel(qtTrId("label_RunArguments"), this);
    argumentsLabel->setBuddy(arguments_);
    form->addRow(scriptLabel, script_);
    form->addRow(argumentsLabel, arguments_);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    run_ = buttons->addButton(qtTrId("button_Run"), QDialogButtonBox::AcceptRole);
    run_->setObjectName(QStringLiteral("runButton"));
    run_->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        emit runRequested(command());
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(script_, &QComboBox::editTextChanged, this, &RunNowDialog::updateRunButton);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
    // The scripts were added before editTextChanged was connected, so the first state is set by
    // hand: enabled when the first script is already shown, disabled when the list is empty.
    updateRunButton();
}

QString RunNowDialog::command() const {
    const QString script = script_->currentText().trimmed();
    const QString arguments = arguments_->text().trimmed();
    // " lights.scpt " and " on " give "lights.scpt on"; with blank arguments no space is left at
    // the end.
    return arguments.isEmpty() ? script : script + u' ' + arguments;
}

void RunNowDialog::updateRunButton() {
    run_->setEnabled(!script_->currentText().trimmed().isEmpty());
}

}  // namespace pellora::pane
