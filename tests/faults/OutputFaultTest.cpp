// Whoever reads the service's standard error goes away, as `pellora-server 2>&1 | head -n 2`
// does: the service writes on into the broken pipe and goes on serving.

#include "tests/faults/FaultService.h"

#include <QDeadlineTimer>
#include <QProcess>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

// Reads from `fd` until `lines` line feeds have come, at most `timeoutMs`.
bool readLines(int fd, int lines, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    int seen = 0;
    while (seen < lines && !deadline.hasExpired()) {
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(deadline.remainingTime())) <= 0) {
            continue;
        }
        char buffer[512];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) {
            return false;
        }
        seen += static_cast<int>(std::count(buffer, buffer + count, '\n'));
    }
    return seen >= lines;
}

TEST(OutputFaults, TheServiceServesOnWhenTheReaderOfItsStandardErrorGoes) {
    FaultService service;
    ASSERT_TRUE(service.bus.isRunning());
    service.home.writeSettings(idleSettings());
    int stderrPipe[2];
    ASSERT_EQ(::pipe2(stderrPipe, O_CLOEXEC), 0);

    QProcess server;
    server.setProcessEnvironment(service.home.environment(service.bus.address()));
    server.setStandardOutputFile(QProcess::nullDevice());
    const int writeEnd = stderrPipe[1];
    server.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
    server.start(QStringLiteral(PELLORA_SERVER_PATH), {});
    ASSERT_TRUE(server.waitForStarted(5000));
    ::close(stderrPipe[1]);
    // Two lines read, and the reader is gone while the service has more to write.
    EXPECT_TRUE(readLines(stderrPipe[0], 2, 10000));
    ::close(stderrPipe[0]);

    // Every answer is logged as well: each one writes into the broken pipe again.
    for (int i = 0; i < 3; ++i) {
        const CtlResult status = service.ctl({QStringLiteral("status")});
        EXPECT_EQ(status.exitCode, 0) << status.errors.toStdString();
        EXPECT_EQ(status.output, kIdleStatus);
    }
    ASSERT_EQ(server.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(server.processId()), SIGTERM);
    ASSERT_TRUE(server.waitForFinished(10000));
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0);
}

}  // namespace
}  // namespace pellora::testing
