// What the service tells the service manager: a status line for every assignment of either
// status, in order, and ready once the start-up decision is made.

#include "server/core/ServiceReport.h"

#include "platform/ServiceNotifier.h"
#include "server/core/ServerHandler.h"
#include "tests/support/Fakes.h"
#include "tests/support/ManualRunLoop.h"

#include <gtest/gtest.h>

namespace pellora::server {
namespace {

using namespace std::chrono_literals;

// Keeps all three kinds of call in one list, so that a test can compare their order as well as
// their text.
class RecordingNotifier final : public platform::ServiceNotifier {
public:
    void ready(const QString& status) override { told.append(QStringLiteral("ready ") + status); }
    void status(const QString& status) override { told.append(status); }
    void stopping() override { told.append(QStringLiteral("stopping")); }

    QStringList told;
};

// A listener whose binding succeeds or fails, and no keepalive.
class Listener final : public ListenerControl {
public:
    explicit Listener(ServerHandler& handler, bool binds) : handler_(handler), binds_(binds) {}
    void allocateListener() override {
        // On failure only Stopping is assigned here; the Stopped line that the third case expects
        // has to come from the handler.
        handler_.setServerStatus(binds_ ? ServerStatus::Started : ServerStatus::Stopping);
    }
    void releaseListener() override {}

private:
    ServerHandler& handler_;
    bool binds_;
};

const QString kIdle = QStringLiteral("Listener: offline; Corvane link: disconnected");

struct StartCase {
    bool runAtStart;
    bool binds;
    QStringList told;
};

TEST(ServiceReport, EachAssignmentIsToldInOrderAndReadyComesWithTheStartUpDecision) {
    // The first case expects four equal idle lines before ready: an assignment that leaves a
    // status as it was is told too, so merging repeats would fail here. In the third case ready
    // still comes, with the listener stopped.
    const std::vector<StartCase> cases = {
        {false, true, {kIdle, kIdle, kIdle, kIdle, QStringLiteral("ready ") + kIdle}},
        {true,
         true,
         {QStringLiteral("Listener: starting; Corvane link: disconnected"),
          QStringLiteral("Listener: started; Corvane link: disconnected"),
          QStringLiteral("ready Listener: started; Corvane link: disconnected")}},
        {true,
         false,
         {QStringLiteral("Listener: starting; Corvane link: disconnected"),
          QStringLiteral("Listener: stopping; Corvane link: disconnected"),
          QStringLiteral("Listener: stopped; Corvane link: disconnected"),
          QStringLiteral("ready Listener: stopped; Corvane link: disconnected")}},
    };
    for (const StartCase& c : cases) {
        platform::ManualRunLoop loop;
        testing::RecordingLog log;
        testing::MemoryDomainStore domains;
        domains.domains[QStringLiteral("de.brisel.pellora.prefpane")] = {
            {QStringLiteral("BPL_RunAtStart"), c.runAtStart},
            {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")}};
        ServerHandler handler({loop, log, domains, nullptr, nullptr});
        Listener listener(handler, c.binds);
        const platform::Subscription enrolment = handler.enrolListener(listener);
        RecordingNotifier notifier;
        // Made before the start-up runs, so that it hears the first assignment. As the last local
        // it is also destroyed first, while the handler and the notifier still exist.
        ServiceReport report(handler, notifier);

        // As the service does it: 2 s after its start, from its run loop.
        loop.callLater(2s, [&] {
            handler.startServerHandler();
            // Comes after the start call because the ready line carries the status as it stands
            // then: in the second case that must be started, no longer offline.
            report.startupDone();
        });
        loop.advance(2s);

        // On failure the two flags are printed run together: truefalse is the case that starts at
        // once but does not bind.
        EXPECT_EQ(notifier.told, c.told) << c.runAtStart << c.binds;
    }
}

TEST(ServiceReport, LinkChangesAndTheEndAreToldAndNothingAfterTheReportWent) {
    platform::ManualRunLoop loop;
    testing::RecordingLog log;
    testing::MemoryDomainStore domains;
    ServerHandler handler({loop, log, domains, nullptr, nullptr});
    RecordingNotifier notifier;
    {
        // The inner block ends the report before the link is set to Lost. The exact comparison
        // with three entries then shows that this last change no longer reaches the notifier.
        ServiceReport report(handler, notifier);
        handler.setCorvaneStatus(LinkStatus::Connected);
        handler.setCorvaneStatus(LinkStatus::Authorized);
        report.stopping();
    }
    handler.setCorvaneStatus(LinkStatus::Lost);
    EXPECT_EQ(notifier.told,
              (QStringList{QStringLiteral("Listener: offline; Corvane link: connected"),
                           QStringLiteral("Listener: offline; Corvane link: authorized"),
                           QStringLiteral("stopping")}));
}

TEST(ServiceReport, EveryValueHasItsWords) {
    struct Row {
        // Plain numbers, so that a row can hold a value whatever the enums name. Server 3 and -1
        // both read as offline; link 0 and 16 both read as disconnected, while 5 reads as unknown.
        int32_t server;
        int32_t link;
        const char* line;
    };
    const Row rows[] = {
        {1, 0, "Listener: starting; Corvane link: disconnected"},
        {2, 2, "Listener: started; Corvane link: connected"},
        {4, 4, "Listener: stopping; Corvane link: authorized"},
        {8, 8, "Listener: stopped; Corvane link: unauthorized"},
        {3, 16, "Listener: offline; Corvane link: disconnected"},
        {-1, 5, "Listener: offline; Corvane link: unknown"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ServiceReport::describe(ServerStatus{row.server}, LinkStatus{row.link}),
                  QString::fromLatin1(row.line));
    }
}

}  // namespace
}  // namespace pellora::server
