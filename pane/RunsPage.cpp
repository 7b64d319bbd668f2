/*
 * Two lists are fed in two ways: answers to list requests replace a list whole, while followed
 * start and end reports change single rows. Running rows carry their run's id and are found by it.
 * Recent rows carry none and are matched by position with recent_, so that container and its list
 * must change together. Changes of rows or selection end in updateButtons, which decides whether
 * the stop and output buttons have something to act on. Problems go through tell into one banner,
 * which the next successful running list hides.
 */
#include "pane/RunsPage.h"

#include "common/RunRecord.h"
#include "pane/RunNowDialog.h"
#include "ui_RunsPage.h"

#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QLocale>
#include <QMessageBox>
#include <QStyle>
#include <QUrl>

#include <string.h>

#include <algorithm>

namespace pellora::pane {

namespace {

constexpr int kIdRole = Qt::UserRole;
// The columns of the two lists.
enum RunningColumn { RunningScript, RunningArguments, RunningStarted, RunningProcess };
// The enumerators serve directly as column numbers, so reordering them moves the texts to other
// columns.
enum RecentColumn { RecentStarted, RecentScript, RecentResult, RecentRunTime };

QString startedText(int64_t startedMs) {
    return QLocale().toString(QDateTime::fromMSecsSinceEpoch(startedMs), QLocale::ShortFormat);
}

QString argumentsText(const QString& arguments) {
    return arguments == QLatin1String("()") ? QString() : arguments;
}

// sigabbrev_np gives the name without its prefix: 15 gives "TERM", shown as "SIGTERM". It returns
// null for a number that is no signal, and that becomes "?".
QString signalText(int64_t number) {
    const char* name = sigabbrev_np(static_cast<int>(number));
    return name == nullptr ? QStringLiteral("?") : QStringLiteral("SIG") + QLatin1String(name);
}

// The code means a signal number when signalled is set and an exit status otherwise, so the flag
// is tested first: code 9 with the flag is SIGKILL, without it exit status 9.
QString howItEnded(const platform::RunReport& run) {
    if (run.signalled) {
        return qtTrId("result_Signal").arg(run.code).arg(signalText(run.code));
    }
    return run.code == 0 ? qtTrId("result_Succeeded") : qtTrId("result_ExitStatus").arg(run.code);
}

}  // namespace

RunsPage::RunsPage(platform::RunsClient& runs, std::function<QString()> scriptsFolder,
                   QWidget* parent)
    : QWidget(parent),
      ui_(std::make_unique<Ui::RunsPage>()),
      runs_(runs),
      scriptsFolder_(std::move(scriptsFolder)) {
    ui_->setupUi(this);
    for (QTreeWidget* list : {ui_->runningList, ui_->recentList}) {
        // With the last section's stretch off, the spare width goes to the one column set to
        // Stretch below.
        list->header()->setStretchLastSection(false);
        list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    }
    ui_->runningList->header()->setSectionResizeMode(RunningArguments, QHeaderView::Stretch);
    ui_->recentList->header()->setSectionResizeMode(RecentScript, QHeaderView::Stretch);
    connect(ui_->runningList, &QTreeWidget::itemSelectionChanged, this, &RunsPage::updateButtons);
    connect(ui_->recentList, &QTreeWidget::itemSelectionChanged, this, &RunsPage::updateButtons);
    // Activating a row does not pass through the output button, so showSelectedOutput has to check
    // for itself whether the row qualifies.
    connect(ui_->recentList, &QTreeWidget::itemActivated, this, &RunsPage::showSelectedOutput);
    connect(ui_->stopRun, &QPushButton::clicked, this, &RunsPage::stopSelected);
    connect(ui_->showOutput, &QPushButton::clicked, this, &RunsPage::showSelectedOutput);
    connect(ui_->openScriptsFolder, &QPushButton::clicked, this, &RunsPage::openScriptsFolder);
    connect(ui_->runNow, &QPushButton::clicked, this, &RunsPage::runNow);
    ui_->runsProblem->setDismissible(true);
}

// Defined here because the unique_ptr needs the complete Ui::RunsPage to delete it, and the header
// only declares that type.
RunsPage::~RunsPage() = default;

void RunsPage::begin() {
    // Followed before the lists are asked for: a run that starts or ends meanwhile is told
    // after them.
    following_ = runs_.follow([this](const platform::RunReport& run) { runStarted(run); },
                              [this](const platform::RunReport& run) { runEnded(run); });
    refresh();
}

void RunsPage::serviceAppeared() {
    serviceAbsent_ = false;
    refresh();
}

// Only the running rows are dropped. The recent runs stay, and their output can still be shown,
// because it is held in recent_. The flag is set before updateButtons so that stopping is
// disabled.
void RunsPage::serviceGone() {
    serviceAbsent_ = true;
    ui_->runningList->clear();
    tell(qtTrId("message_RunsServiceAbsent"));
    updateButtons();
}

// The two requests are answered separately. Only the running one reports a problem, so an absent
// service is told once and not twice; if the recent one fails, its old rows stay.
void RunsPage::refresh() {
    runs_.listRunning([this](const std::optional<platform::RunReports>& runs,
                             const platform::RunsProblem& problem) {
        if (!runs) {
            noteProblem(problem);
            return;
        }
        // An answer shows that the service is there, so the absent state ends without waiting for
        // serviceAppeared.
        serviceAbsent_ = false;
        ui_->runsProblem->hide();
        showRunning(*runs);
    });
    runs_.listRecent(kShownRecent, [this](const std::optional<platform::RunReports>& runs,
                                          const platform::RunsProblem&) {
        if (runs) {
            showRecent(*runs);
        }
    });
}

void RunsPage::noteProblem(const platform::RunsProblem& problem) {
    // Absence also clears the running rows; another problem leaves them as they are and only shows
    // its text.
    if (problem.serviceAbsent) {
        serviceGone();
        return;
    }
    tell(qtTrId("message_RunsUnavailable").arg(problem.text));
}

void RunsPage::showRunning(const platform::RunReports& runs) {
    ui_->runningList->clear();
    for (const platform::RunReport& run : runs) {
        auto* item = new QTreeWidgetItem(ui_->runningList);
        fillRunning(*item, run);
    }
    updateButtons();
}

// Sets every column, so it serves both a new row and a queued row whose run has now started, where
// the process number replaces the queued text.
void RunsPage::fillRunning(QTreeWidgetItem& item, const platform::RunReport& run) {
    item.setData(RunningScript, kIdRole, QVariant::fromValue<qulonglong>(run.id));
    item.setText(RunningScript, run.script);
    item.setToolTip(RunningScript, run.script);
    item.setText(RunningArguments, argumentsText(run.arguments));
    item.setToolTip(RunningArguments, argumentsText(run.arguments));
    item.setText(RunningStarted, startedText(run.startedMs));
    item.setText(RunningProcess,
                 run.queued ? qtTrId("state_Queued") : QString::number(run.processId));
}

QTreeWidgetItem* RunsPage::runningItem(uint64_t id) const {
    for (int row = 0; row < ui_->runningList->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = ui_->runningList->topLevelItem(row);
        if (item->data(RunningScript, kIdRole).toULongLong() == id) {
            return item;
        }
    }
    return nullptr;
}

void RunsPage::showRecent(const platform::RunReports& runs) {
    ui_->recentList->clear();
    // The reports arrive with the newest last and are turned round: 1, 2, 3 become 3, 2, 1.
    // Shortening from the end afterwards therefore drops the oldest.
    recent_.assign(runs.rbegin(), runs.rend());
    if (static_cast<int>(recent_.size()) > kShownRecent) {
        recent_.resize(kShownRecent);
    }
    for (const platform::RunReport& run : recent_) {
        ui_->recentList->addTopLevelItem(recentItem(run));
    }
    updateButtons();
}

QTreeWidgetItem* RunsPage::recentItem(const platform::RunReport& run) {
    auto* item = new QTreeWidgetItem;
    item->setText(RecentStarted, startedText(run.startedMs));
    item->setText(RecentScript, run.script);
    item->setToolTip(RecentScript, argumentsText(run.arguments).isEmpty()
                                       ? run.script
                                       : run.script + u' ' + argumentsText(run.arguments));
    item->setText(RecentResult, resultOf(run));
    item->setText(RecentRunTime, runTimeOf(run.runTimeMs));
    // This is the same test that updateButtons and showSelectedOutput use, so the rows with the
    // warning icon are those whose output can be shown.
    if (runrecord::isFailedEnd(run.end, run.code)) {
        item->setIcon(RecentResult, style()->standardIcon(QStyle::SP_MessageBoxWarning));
    }
    return item;
}

void RunsPage::runStarted(const platform::RunReport& run) {
    // Looking up the id first keeps one row for each run: as following begins before listing, a
    // run can be in the list answer and also be reported as started.
    if (QTreeWidgetItem* known = runningItem(run.id)) {
        fillRunning(*known, run);  // it waited in its queue
    } else {
        fillRunning(*new QTreeWidgetItem(ui_->runningList), run);
    }
    updateButtons();
}

void RunsPage::runEnded(const platform::RunReport& run) {
    // Deleting an item takes it out of its list. If the run has no row, runningItem gives null and
    // the delete does nothing.
    delete runningItem(run.id);
    recent_.insert(recent_.begin(), run);
    ui_->recentList->insertTopLevelItem(0, recentItem(run));
    // With 50 runs kept, the new one makes 51, and the one at index 50 leaves both the container
    // and the list. takeTopLevelItem hands over ownership of the item, hence the delete.
    if (static_cast<int>(recent_.size()) > kShownRecent) {
        recent_.pop_back();
        delete ui_->recentList->takeTopLevelItem(kShownRecent);
    }
    updateButtons();
}

void RunsPage::updateButtons() {
    ui_->stopRun->setEnabled(!serviceAbsent_ && !ui_->runningList->selectedItems().isEmpty());
    // The current item can remain when nothing is selected, so both are asked; -1 stands for no
    // usable row.
    const int row =
        ui_->recentList->currentItem() != nullptr && !ui_->recentList->selectedItems().isEmpty()
            ? ui_->recentList->indexOfTopLevelItem(ui_->recentList->currentItem())
            : -1;
    ui_->showOutput->setEnabled(row >= 0 && row < static_cast<int>(recent_.size()) &&
                                runrecord::isFailedEnd(recent_[row].end, recent_[row].code));
}

void RunsPage::stopSelected() {
    const QList<QTreeWidgetItem*> selected = ui_->runningList->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    // The request names the run by id, because rows may come and go before the answer. Success
    // changes nothing here: the row leaves when runEnded is told.
    const uint64_t id = selected.front()->data(RunningScript, kIdRole).toULongLong();
    runs_.stopRun(id, [this](const std::optional<platform::RunsProblem>& problem) {
        if (problem) {
            tell(problem->serviceAbsent ? qtTrId("message_RunsServiceAbsent")
                                        : qtTrId("message_StopFailed").arg(problem->text));
        }
    });
}

void RunsPage::showSelectedOutput() {
    // With no current item the index is -1, which the check below turns away.
    const int row = ui_->recentList->indexOfTopLevelItem(ui_->recentList->currentItem());
    if (row < 0 || row >= static_cast<int>(recent_.size()) ||
        !runrecord::isFailedEnd(recent_[row].end, recent_[row].code)) {
        return;
    }
    // The reference is used only until this function returns. The box has its own copies of the
    // texts, so later changes of recent_ do not touch an open box.
    const platform::RunReport& run = recent_[row];
    auto* box = new QMessageBox(QMessageBox::Information,
                                qtTrId("title_RunOutput").arg(QFileInfo(run.script).fileName()),
                                run.script + u'\n' + resultOf(run), QMessageBox::Close, window());
    box->setObjectName(QStringLiteral("runOutput"));
    box->setInformativeText(run.output.isEmpty() ? qtTrId("message_NoOutputKept") : run.output);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // open() returns at once, so the box has to delete itself when it is closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

void RunsPage::openScriptsFolder() {
    // The folder is asked for at each click and not kept, so the answer is the current one. A
    // missing folder is told apart from one that cannot be opened.
    const QString folder = scriptsFolder_();
    if (!QDir(folder).exists()) {
        tell(qtTrId("message_FolderMissing").arg(folder));
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
        tell(qtTrId("message_FolderNotOpened").arg(folder));
    }
}

void RunsPage::runNow() {
    auto* dialog = new RunNowDialog(scriptsIn(scriptsFolder_()), window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &RunNowDialog::runRequested, this, [this](const QString& command) {
        runs_.runCommand(command, [this](uint64_t id, const platform::RunsProblem& problem) {
            // An id of 0 means that no run was accepted, and only then is the problem read.
            if (id == 0) {
                tell(problem.serviceAbsent ? qtTrId("message_RunsServiceAbsent")
                                           : qtTrId("message_RunRefused").arg(problem.text));
                return;
            }
            // A run that waits in its script's queue is told when it starts; it is listed now.
            refresh();
        });
    });
    dialog->open();
}

void RunsPage::tell(const QString& problem) {
    ui_->runsProblem->setText(problem);
    ui_->runsProblem->show();
}

// The end word is looked at before the code. A stopped run with a start error never began, so it
// has no exit to describe; one stopped by signal 15 gets howItEnded's text set into the stopped
// message. An end word not matched here falls through to howItEnded alone.
QString RunsPage::resultOf(const platform::RunReport& run) {
    if (run.end == QLatin1String(runrecord::kEndStopped)) {
        return run.startError.isEmpty() ? qtTrId("result_Stopped").arg(howItEnded(run))
                                        : qtTrId("result_StoppedInQueue");
    }
    if (run.end == QLatin1String(runrecord::kEndTimedOut)) {
        return qtTrId("result_TimedOut").arg(howItEnded(run));
    }
    if (run.end == QLatin1String(runrecord::kEndStillRunning)) {
        return qtTrId("result_StillRunning");
    }
    if (run.end == QLatin1String(runrecord::kEndNotStarted)) {
        return qtTrId("result_NotStarted").arg(run.startError);
    }
    return howItEnded(run);
}

QString RunsPage::runTimeOf(int64_t milliseconds) {
    // 9999 is shown as whole milliseconds, 10000 as 10.0 seconds and 12345 as 12.3 seconds, with
    // the separators of the locale.
    if (milliseconds < 10000) {
        return qtTrId("runTime_Milliseconds").arg(QLocale().toString(qlonglong(milliseconds)));
    }
    return qtTrId("runTime_Seconds")
        .arg(QLocale().toString(static_cast<double>(milliseconds) / 1000.0, 'f', 1));
}

QStringList RunsPage::scriptsIn(const QString& folder, int most) {
    QStringList found;
    const QDir top(folder);
    QDirIterator entries(folder, QDir::Files | QDir::Readable, QDirIterator::Subdirectories);
    // The limit counts scripts found, not files visited, and ends the walk before sorting. With
    // more than `most` scripts, the ones met first are kept, not the first by name.
    while (entries.hasNext() && found.size() < most) {
        const QString path = entries.next();
        const QString name = entries.fileName();
        if (name.endsWith(QLatin1String(".scpt")) || name.endsWith(QLatin1String(".applescript"))) {
            found.append(top.relativeFilePath(path));
        }
    }
    found.sort(Qt::CaseInsensitive);
    return found;
}

}  // namespace pellora::pane
