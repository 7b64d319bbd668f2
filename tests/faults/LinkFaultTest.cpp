// A Corvane that refuses, stays silent, closes right after the key, sends garbage or answers
// late. The service logs it, never claims an authorized link it does not have, keeps
// answering on the control channel, and after a stop holds no more descriptors than before.

#include "tests/faults/FaultService.h"
#include "tests/faults/ProcessProbe.h"
#include "tests/support/FakeCorvane.h"
#include "tests/support/Ports.h"

#include <optional>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

// Runs one test body over a table of Corvane behaviours, each pairing a fake Corvane's arguments
// with the log lines the service must write. A case points a fresh service at the fake, or at a
// refusing port, then sends start and stop through pellora-ctl. The service's log paces the test:
// it waits for the last expected line before checking the sequence. The descriptor count and the
// log position must be taken before the start, as they are what the later checks compare against.
const QString kAuthorized = QStringLiteral("Setting new CV status: authenticated.");
const QString kAuthTimeout =
    QStringLiteral("Remote host did not proper answer our authentication request.");
// A key left unanswered: the link is shown as not accepting it.
const QString kUnauthorized = QStringLiteral("Setting new CV status: unauthenticated.");

struct CorvaneFault {
    const char* name;
    // An empty list is not the same as nothing: it would still launch a fake Corvane, just without
    // arguments.
    std::optional<QStringList> corvane;  // nothing: no Corvane listens at all
    // Must not be empty: the last entry is also the line the test waits for, so it has to be the
    // one that ends the case.
    QStringList expectedLines;           // in this order, within one keepalive tick
    bool authorized;
};

const CorvaneFault kFaults[] = {
    {"NobodyListens",
     std::nullopt,
     {QStringLiteral("Could not connect to Corvane: error 32. Will try again..."),
      QStringLiteral("Setting new CV status: disconnected.")},
     false},
    {"RefusesTheKey",
     QStringList{QStringLiteral("--auth"), QStringLiteral("refuse")},
     {QStringLiteral("Setting new CV status: connected."), QStringLiteral("Try to authenticate..."),
      kAuthTimeout, kUnauthorized},
     false},
    {"Silent",
     QStringList{QStringLiteral("--auth"), QStringLiteral("silent")},
     {QStringLiteral("Try to authenticate..."), kAuthTimeout, kUnauthorized},
     false},
    {"ClosesAfterTheKey",
     QStringList{QStringLiteral("--auth"), QStringLiteral("close")},
     {QStringLiteral("Setting new CV status: connected."), QStringLiteral("Try to authenticate..."),
      QStringLiteral("Setting new CV status: disconnected.")},
     false},
    {"SendsGarbage",
     QStringList{QStringLiteral("--auth"), QStringLiteral("garbage")},
     {QStringLiteral("Try to authenticate..."), kAuthTimeout, kUnauthorized},
     false},
    // An answer after its time limit still counts while no new request was made.
    {"AnswersLate",
     QStringList{QStringLiteral("--answer-delay"), QStringLiteral("6.5")},
     {QStringLiteral("Try to authenticate..."), kAuthTimeout, kUnauthorized,
      QStringLiteral("Corvane did accept authentication request."), kAuthorized},
     true},
};

void PrintTo(const CorvaneFault& fault, std::ostream* out) {
    *out << fault.name;
}

class CorvaneFaults : public ::testing::TestWithParam<CorvaneFault> {};

TEST_P(CorvaneFaults, TheServiceCopesAndLeavesNothingBehind) {
    const CorvaneFault& fault = GetParam();
    std::unique_ptr<FakeCorvane> corvane;
    // Declared before the service, as the fake is, so both outlive it when the test unwinds.
    const RefusingPort refusing;
    int corvanePort = refusing.port();
    if (fault.corvane) {
        corvane = std::make_unique<FakeCorvane>(*fault.corvane);
        ASSERT_GT(corvane->port(), 0);
        corvanePort = corvane->port();
    }
    FaultService service;
    ASSERT_TRUE(service.bus.isRunning());
    QVariantMap settings = idleSettings();
    settings.insert(QStringLiteral("BCV_Port"), corvanePort);
    settings.insert(QStringLiteral("BCV_GatewayKey"), QStringLiteral("fault-key"));
    service.home.writeSettings(settings);
    ASSERT_TRUE(service.start());
    const int descriptors = openDescriptors(service.pid());

    const qsizetype startedAt = service.server->messages().size();
    // The idle start already logs "disconnected" twice, so a case ending in that line waits for at
    // least a third one. Waiting for the first would return at once on old output.
    const int seenBefore =
        static_cast<int>(service.server->messages().filter(fault.expectedLines.last()).size());
    service.ctl({QStringLiteral("start")});
    ASSERT_TRUE(service.server->waitForLines(fault.expectedLines.last(), seenBefore + 1, 15000))
        << service.server->messages().join('\n').toStdString();
    const QStringList messages = service.server->messages();
    qsizetype at = startedAt;
    for (const QString& line : fault.expectedLines) {
        // Other lines may stand in between. The position never moves back, so a line logged before
        // its predecessor does not count.
        while (at < messages.size() && !messages[at].contains(line)) {
            ++at;
        }
        ASSERT_LT(at, messages.size()) << "missing in order: " << line.toStdString() << "\n"
                                       << messages.join('\n').toStdString();
    }
    // Matches a whole log line, unlike filter, which finds text within one. With false, the line
    // may appear nowhere, not even before the start.
    EXPECT_EQ(messages.contains(kAuthorized), fault.authorized);
    EXPECT_TRUE(messages.filter(QStringLiteral("fault-key")).isEmpty());

    const CtlResult stop = service.ctl({QStringLiteral("stop")});
    EXPECT_EQ(stop.exitCode, 0) << stop.errors.toStdString();
    // Descriptors are counted only after this line, so the link's keepalive has ended by then.
    EXPECT_TRUE(service.server->waitForLine(
        QStringLiteral("Corvane keepalive-timer no longer needed, stopping..."), 5000));
    EXPECT_LE(openDescriptors(service.pid()), descriptors);
    EXPECT_TRUE(childrenOf(service.pid()).isEmpty());
    EXPECT_TRUE(service.terminate());
}

// The names become test name suffixes, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Faults, CorvaneFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellora::testing
