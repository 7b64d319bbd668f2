#pragma once

// The pane's Runs tab: the runs of scripts going on (with Stop) and the last runs (how each
// ended and its run time; what a failed run wrote, on demand), kept up to date as runs start
// and end; the scripts folder, and a run of one of its scripts now. It shows the service's
// runs and changes no setting, so it needs no unlock: a stop or a run is what any program of
// the user may ask of the service.

#include "platform/RunReport.h"
#include "platform/RunsClient.h"
#include "platform/Subscription.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QTreeWidgetItem;

namespace Ui {
class RunsPage;
}

namespace pellora::pane {

class RunsPage final : public QWidget {
    Q_OBJECT

public:
    // The last runs the tab shows.
    static constexpr int kShownRecent = 50;

    // `scriptsFolder` gives the folder the service runs scripts from.
    RunsPage(platform::RunsClient& runs, std::function<QString()> scriptsFolder,
             QWidget* parent = nullptr);
    ~RunsPage() override;

    // Follows the runs and asks for those going on and the last ones.
    void begin();
    // The service runs (again): what it runs is asked for anew.
    void serviceAppeared();
    // The service has gone: nothing it runs can be seen until it is back.
    void serviceGone();

    // How a run ended, and its run time, in words of the window's language.
    static QString resultOf(const platform::RunReport& run);
    static QString runTimeOf(int64_t milliseconds);
    // The scripts in `folder` and its subfolders, relative to it, sorted; at most `most`.
    static QStringList scriptsIn(const QString& folder, int most = 500);

private:
    void refresh();
    void showRunning(const platform::RunReports& runs);
    void showRecent(const platform::RunReports& runs);
    void runStarted(const platform::RunReport& run);
    void runEnded(const platform::RunReport& run);
    QTreeWidgetItem* runningItem(uint64_t id) const;
    void fillRunning(QTreeWidgetItem& item, const platform::RunReport& run);
    QTreeWidgetItem* recentItem(const platform::RunReport& run);
    void updateButtons();
    void stopSelected();
    void showSelectedOutput();
    void openScriptsFolder();
    void runNow();
    void tell(const QString& problem);
    void noteProblem(const platform::RunsProblem& problem);

    std::unique_ptr<Ui::RunsPage> ui_;
    platform::RunsClient& runs_;
    std::function<QString()> scriptsFolder_;
    platform::RunReports recent_;  // as the list shows them, newest first
    bool serviceAbsent_ = false;
    platform::Subscription following_;
};

}  // namespace pellora::pane
