#pragma once

// The runs of the service as another program of the user reaches them: asks what runs and
// what ran, stops a run, asks for a new one, and follows runs as they start and end. Every
// call returns at once; its answer comes on this thread's loop.

#include "platform/RunReport.h"
#include "platform/Subscription.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace pellora::platform {

// Why a call got no answer: nobody holds the service's name, or the service's or the bus's
// reason.
struct RunsProblem {
    bool serviceAbsent = false;
    QString text;
};

class RunsClient {
public:
    // The runs, or nothing and why not.
    using ReportsHandler =
        std::function<void(const std::optional<RunReports>& runs, const RunsProblem& problem)>;
    // Done, or why not.
    using DoneHandler = std::function<void(const std::optional<RunsProblem>& problem)>;
    // The new run's number, or 0 and why it was not run.
    using RunHandler = std::function<void(uint64_t id, const RunsProblem& problem)>;
    using ReportHandler = std::function<void(const RunReport& run)>;

    virtual ~RunsClient() = default;

    virtual void listRunning(ReportsHandler handler) = 0;
    virtual void listRecent(int most, ReportsHandler handler) = 0;
    virtual void stopRun(uint64_t id, DoneHandler handler) = 0;
    virtual void runCommand(const QString& command, RunHandler handler) = 0;
    // Tells every run that starts and every one that ends from now on, also of a service
    // started again later, until the subscription goes. A subscription may outlive the client.
    virtual Subscription follow(ReportHandler started, ReportHandler ended) = 0;
};

}  // namespace pellora::platform
