// systemd's user manager as the pane reaches it, with stand-ins for systemctl that answer as
// systemctl does: success, a refusal on standard error, silence, or no answer at all.

#include "platform/linux/systemd/SystemdUserServiceManager.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace pellora::testing {
namespace {

using platform::Status;
using platform::SystemdUserServiceManager;

// Each test gets its own fixture and with it its own temporary folder, so scripts and recorded
// arguments do not pass from one test to the next. Within a test both files keep their paths and
// are overwritten.
class ServiceManagerTest : public ::testing::Test {
protected:
    // A systemctl stand-in that records its arguments and then runs `body`.
    QString systemctl(const QByteArray& body) {
        // The path is the same on each call, so a second call in one test replaces the script of
        // the first.
        const QString path = dir.path() + QStringLiteral("/systemctl");
        QFile script(path);
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        // The arguments are written before the body runs, so they are on record even when the body
        // exits with an error. echo joins them with spaces and ends the line, which is why the
        // expected strings end in a newline.
        script.write("#!/bin/sh\necho \"$@\" >\"" + dir.path().toUtf8() + "/arguments\"\n" + body);
        // Closing flushes the buffered text, and Linux refuses to execute a file that is still
        // open for writing.
        script.close();
        script.setPermissions(script.permissions() | QFile::ExeOwner);
        return path;
    }

    // Turns the callback into a return value by running the event loop until the answer comes, for
    // at most 10 seconds. Without an answer the result is empty, so callers assert has_value()
    // before they look inside.
    std::optional<Status> request(SystemdUserServiceManager& manager) {
        std::optional<Status> answer;
        int answers = 0;
        manager.enableAndStart(QStringLiteral("de.brisel.pellora.service"),
                               [&](const Status& status) {
                                   answer = status;
                                   // Counted apart from the answer, because a second callback
                                   // would overwrite the first status without leaving a trace.
                                   ++answers;
                               });
        // The event loop has not run since the call, so a status found here would have been
        // delivered from inside enableAndStart.
        EXPECT_FALSE(answer.has_value()) << "answered before returning";
        EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
        // Nothing answers twice.
        QTest::qWait(50);
        EXPECT_EQ(answers, 1);
        return answer;
    }

    // Empty when the file cannot be opened, so a script that never ran fails the comparison with
    // the expected arguments.
    QByteArray arguments() {
        QFile file(dir.path() + QStringLiteral("/arguments"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Deletes the folder with the script and the arguments when the fixture is destroyed.
    QTemporaryDir dir;
};

TEST_F(ServiceManagerTest, AStartTheServiceManagerTakesIsASuccess) {
    SystemdUserServiceManager manager(systemctl("echo 'Created symlink.'\nexit 0\n"));
    const std::optional<Status> answer = request(manager);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok()) << answer->error().toStdString();
    EXPECT_EQ(arguments(), QByteArray("--user enable --now de.brisel.pellora.service\n"));
}

TEST_F(ServiceManagerTest, ARefusalGivesTheReasonTheServiceManagerWrote) {
    SystemdUserServiceManager manager(systemctl(
        "echo 'Failed to enable unit, unit de.brisel.pellora.service does not exist.' >&2\n"
        "exit 1\n"));
    const std::optional<Status> answer = request(manager);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok());
    // The message already ends in a full stop and gets no second one.
    EXPECT_EQ(answer->error(),
              QStringLiteral("Failed to enable unit, unit de.brisel.pellora.service does not "
                             "exist."));
}

// What systemctl says on the way stays out of the reason: it is what made the reason "Created
// symlink … Failed to connect to bus".
TEST_F(ServiceManagerTest, TheReasonIsOneSentenceWithoutTheReportsOfWhatWasDone) {
    // In the first row the "Created symlink" line is dropped and the remaining line gains a full
    // stop. In the second the "Removed" line is dropped, and the two lines left are joined by one
    // space, with the indentation of the second gone and a full stop added at the end.
    const std::pair<QByteArray, QString> rows[] = {
        {"echo 'Created symlink /home/a/.config/systemd/user/default.target.wants/"
         "de.brisel.pellora.service \342\206\222 /usr/lib/systemd/user/"
         "de.brisel.pellora.service.' >&2\necho 'Failed to connect to bus: No such file or "
         "directory' >&2\nexit 1\n",
         QStringLiteral("Failed to connect to bus: No such file or directory.")},
        {"echo 'Removed /home/a/.config/systemd/user/x.service.' >&2\n"
         "echo 'Job for de.brisel.pellora.service failed.' >&2\n"
         "echo '  See \"systemctl --user status\" for details' >&2\nexit 1\n",
         QStringLiteral("Job for de.brisel.pellora.service failed. See \"systemctl --user "
                        "status\" for details.")},
    };
    for (const auto& [body, reason] : rows) {
        // Built anew for each row, after systemctl() has put that row's script in place.
        SystemdUserServiceManager manager(systemctl(body));
        const std::optional<Status> answer = request(manager);
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->ok());
        EXPECT_EQ(answer->error(), reason);
    }
}

TEST_F(ServiceManagerTest, ASilentFailureGivesTheExitCode) {
    SystemdUserServiceManager manager(systemctl("exit 3\n"));
    const std::optional<Status> answer = request(manager);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error(), QStringLiteral("systemctl ended with exit code 3."));
}

TEST_F(ServiceManagerTest, AMissingSystemctlIsAFailureInTheSystemsWords) {
    // Nothing creates this file, so the program cannot be started at all. The wording then comes
    // from the system, so the test only asks for some text.
    SystemdUserServiceManager manager(dir.path() + QStringLiteral("/no-systemctl"));
    const std::optional<Status> answer = request(manager);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok());
    EXPECT_FALSE(answer->error().isEmpty());
}

TEST_F(ServiceManagerTest, AServiceManagerThatHangsEndsTheRequest) {
    // exec turns the shell into sleep, so the process the manager started is the one that hangs,
    // not a parent of it. The limit of 300 ms lies far below both the 30 s sleep and the 10 s that
    // request() waits.
    SystemdUserServiceManager manager(systemctl("exec sleep 30\n"), std::chrono::milliseconds(300));
    const std::optional<Status> answer = request(manager);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error(), QStringLiteral("systemctl did not finish within 0.3 s."));
}

// Keeps both callback arguments together, so that one optional tells whether the answer came.
struct StateAnswer {
    Status status = Status::success();
    platform::UnitState state;
};

// The counterpart of request() for readState, with the same wait of at most 10 seconds and an
// empty result when nothing comes.
std::optional<StateAnswer> askState(SystemdUserServiceManager& manager) {
    std::optional<StateAnswer> answer;
    manager.readState(QStringLiteral("de.brisel.pellora.service"),
                      [&](const Status& status, const platform::UnitState& state) {
                          // Checked before the assignment, since afterwards the optional is always
                          // filled.
                          EXPECT_FALSE(answer.has_value()) << "answered twice";
                          answer = StateAnswer{status, state};
                      });
    EXPECT_FALSE(answer.has_value()) << "answered before returning";
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
    return answer;
}

TEST_F(ServiceManagerTest, AServiceThatFailedTooOftenShowsAsFailedWithItsReason) {
    // NRestarts comes first here although it is asked for last, so the values have to be found by
    // name and not by position.
    SystemdUserServiceManager manager(
        systemctl("printf 'NRestarts=4\\nActiveState=failed\\nSubState=failed\\n"
                  "Result=start-limit-hit\\nStatusText=Listener: started; Corvane link: "
                  "connected\\n'\n"));
    const std::optional<StateAnswer> answer = askState(manager);
    ASSERT_TRUE(answer.has_value());
    // Asking succeeded even though the unit failed: the status speaks of the query, the state of
    // the unit.
    ASSERT_TRUE(answer->status.ok()) << answer->status.error().toStdString();
    EXPECT_TRUE(answer->state.failed());
    EXPECT_EQ(answer->state.activeState, QStringLiteral("failed"));
    EXPECT_EQ(answer->state.subState, QStringLiteral("failed"));
    EXPECT_EQ(answer->state.result, QStringLiteral("start-limit-hit"));
    EXPECT_EQ(answer->state.statusText,
              QStringLiteral("Listener: started; Corvane link: connected"));
    EXPECT_EQ(answer->state.restarts, 4U);
    EXPECT_EQ(arguments(), QByteArray("--user show --property=ActiveState,SubState,Result,"
                                      "StatusText,NRestarts de.brisel.pellora.service\n"));
}

TEST_F(ServiceManagerTest, ForgettingAFailureAsksForTheUnitAndGivesARefusalsReason) {
    struct Case {
        QByteArray body;
        bool ok;
    };
    for (const Case& answer :
         {Case{"exit 0\n", true}, Case{"echo 'Failed to reset failed state: Access denied' >&2\n"
                                       "exit 1\n",
                                       false}}) {
        SystemdUserServiceManager manager(systemctl(answer.body));
        // Declared inside the loop, so each case starts without an answer.
        std::optional<Status> reset;
        manager.resetFailed(QStringLiteral("de.brisel.pellora.service"),
                            [&](const Status& status) { reset = status; });
        EXPECT_FALSE(reset.has_value()) << "answered before returning";
        ASSERT_TRUE(QTest::qWaitFor([&] { return reset.has_value(); }, 10000));
        EXPECT_EQ(reset->ok(), answer.ok);
        if (!answer.ok) {
            EXPECT_TRUE(reset->error().contains(QStringLiteral("Access denied")))
                << reset->error().toStdString();
        }
        EXPECT_EQ(arguments(), QByteArray("--user reset-failed de.brisel.pellora.service\n"));
    }
}

TEST_F(ServiceManagerTest, ARunningServiceIsNotFailed) {
    // No StatusText line is printed, and the answer is still a success.
    SystemdUserServiceManager manager(systemctl(
        "printf 'ActiveState=active\\nSubState=running\\nResult=success\\nNRestarts=0\\n'\n"));
    const std::optional<StateAnswer> answer = askState(manager);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->status.ok());
    EXPECT_FALSE(answer->state.failed());
    EXPECT_EQ(answer->state.subState, QStringLiteral("running"));
}

TEST_F(ServiceManagerTest, AStateTheServiceManagerCannotTellIsItsReason) {
    SystemdUserServiceManager manager(
        systemctl("echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n"));
    const std::optional<StateAnswer> answer = askState(manager);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->status.ok());
    EXPECT_EQ(answer->status.error(), QStringLiteral("Failed to connect to bus: No medium found."));
    // A query that failed says nothing about the unit, so the state passed along with it must not
    // read as a failed service.
    EXPECT_FALSE(answer->state.failed());
}

}  // namespace
}  // namespace pellora::testing
