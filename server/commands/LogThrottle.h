#pragma once

// Keeps a kind of log line that outsiders can cause at will from flooding the log: a few per
// second are written, the rest are counted and told in one summary line a second later.

#include <QString>

#include <memory>

namespace pellora::platform {
class Log;
class RunLoop;
class Timer;
}  // namespace pellora::platform

namespace pellora::server {

class LogThrottle {
public:
    // `summary` is the text of the summary line, with %1 for the number left out.
    LogThrottle(platform::RunLoop& runLoop, platform::Log& log, int perSecond, QString summary);
    ~LogThrottle();
    LogThrottle(const LogThrottle&) = delete;
    LogThrottle& operator=(const LogThrottle&) = delete;

    // One more event: true when its lines may be written, false when it is only counted.
    bool admit();

private:
    void endWindow();

    platform::RunLoop& runLoop_;
    platform::Log& log_;
    int perSecond_;
    QString summary_;
    int admitted_ = 0;
    long long leftOut_ = 0;
    // Runs while a one-second window is open; the first event after it opens the next.
    std::shared_ptr<platform::Timer> window_;
};

}  // namespace pellora::server
