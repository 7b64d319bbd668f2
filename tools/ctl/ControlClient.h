#pragma once

// One pellora-ctl command on the control channel: posts as the settings pane does and
// prints the service's status messages in words a person reads.

#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace pellora::ctl {

enum class Command { Status, Start, Stop, Reload, Watch };

// How long a command waits for the service's answers.
inline constexpr std::chrono::seconds kAnswerTimeout{2};
// How long start and stop keep printing after the final answer, for the messages that the
// same change posts right after it.
inline constexpr std::chrono::milliseconds kSettleTime{300};

// The words a person reads for a status message, e.g. "Listener: started".
QString describeMessage(const QString& word);

class ControlClient {
public:
    using Print = std::function<void(const QString&)>;

    ControlClient(platform::RunLoop& runLoop, platform::NotificationCenter& center, Print printLine,
                  Print printError);

    // Starts the command; the run loop is told to quit with the exit code when it is done
    // (never for Watch).
    void begin(Command command);

private:
    void post(const QString& word);
    void received(const platform::Notification& notification);
    void askForStatus();
    void finish(int exitCode);
    void startDeadline(platform::Duration length, std::function<void()> onExpiry);

    platform::RunLoop& runLoop_;
    platform::NotificationCenter& center_;
    Print printLine_;
    Print printError_;
    Command command_ = Command::Status;
    bool askingForStatus_ = false;
    bool sawListener_ = false;
    bool sawLink_ = false;
    bool sawListenerAnswer_ = false;
    bool finished_ = false;
    std::shared_ptr<platform::Timer> deadline_;
    platform::Subscription serverMessages_;
};

}  // namespace pellora::ctl
