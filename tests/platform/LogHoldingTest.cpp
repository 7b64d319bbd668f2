// The log made on a thread with an event loop holds its lines back while the loop is busy:
// what it must still guarantee about when and how they reach standard error.

#include "platform/linux/journal/SystemLog.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <thread>

namespace pellora::platform {
namespace {

void makeApplication() {
    static int argc = 1;
    static char name[] = "platform_tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) {
        new QCoreApplication(argc, argv);
    }
}

// Standard error goes into a pipe while a test runs.
class HeldLog : public ::testing::Test {
protected:
    void SetUp() override {
        makeApplication();
        ::unsetenv("JOURNAL_STREAM");
        ASSERT_EQ(::pipe2(stream, O_CLOEXEC), 0);
        savedStderr = ::dup(STDERR_FILENO);
        ::dup2(stream[1], STDERR_FILENO);
    }

    void TearDown() override {
        ::dup2(savedStderr, STDERR_FILENO);
        ::close(savedStderr);
        ::close(stream[0]);
        ::close(stream[1]);
    }

    // Whatever the stream holds now.
    QByteArray available() {
        QByteArray content;
        pollfd readable{stream[0], POLLIN, 0};
        char chunk[4096];
        while (::poll(&readable, 1, 0) == 1) {
            const ssize_t got = ::read(stream[0], chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            content.append(chunk, got);
        }
        return content;
    }

    // Reads until the stream holds `count` lines, or nothing more comes for ten seconds.
    QByteArray readLines(int count) {
        QByteArray content;
        pollfd readable{stream[0], POLLIN, 0};
        char chunk[4096];
        while (content.count('\n') < count && ::poll(&readable, 1, 10000) == 1) {
            const ssize_t got = ::read(stream[0], chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            content.append(chunk, got);
        }
        return content;
    }

    int stream[2] = {-1, -1};
    int savedStderr = -1;
};

QByteArray lineText(int number) {
    return "line " + QByteArray::number(number) + " of a busy pass, long enough to need room";
}

// More than PIPE_BUF bytes in one pass: every line whole, in order, once the loop waits.
TEST_F(HeldLog, LinesOfABusyPassAreOutWholeAndInOrderBeforeTheLoopWaits) {
    constexpr int kLines = 200;
    SystemLog log(QStringLiteral("pellora-server"));
    QEventLoop loop;
    QByteArray received;
    std::thread reader;
    QTimer::singleShot(0, [&] {
        for (int i = 0; i < kLines; ++i) {
            log.write(QString::fromLatin1(lineText(i)));
        }
        // Nothing else is due: the loop waits next, and the reader ends it.
        reader = std::thread([&] {
            received = readLines(kLines);
            QMetaObject::invokeMethod(
                &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        });
    });
    loop.exec();
    reader.join();
    const QList<QByteArray> lines = received.split('\n');
    ASSERT_EQ(lines.size(), kLines + 1) << received.constData();
    for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(lines[i].endsWith("] " + lineText(i))) << lines[i].constData();
    }
    EXPECT_EQ(lines.last(), QByteArray());
}

TEST_F(HeldLog, ALineOfAnotherThreadIsOutAtOnceAfterTheLinesHeldBeforeIt) {
    SystemLog log(QStringLiteral("pellora-server"));
    log.write(QStringLiteral("first, from the loop's thread"));
    std::thread([&log] { log.write(QStringLiteral("second, from another thread")); }).join();
    const QByteArray content = available();
    const qsizetype first = content.indexOf("] first, from the loop's thread\n");
    const qsizetype second = content.indexOf("] second, from another thread\n");
    EXPECT_GE(first, 0) << content.constData();
    EXPECT_GT(second, first) << content.constData();
}

QByteArray timestampNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm localTime{};
    localtime_r(&now.tv_sec, &localTime);
    return SystemLog::formatTimestamp(localTime, now.tv_nsec / 1000000);
}

// Lines written in different seconds and threads: each with its own time and ids.
TEST_F(HeldLog, ALineCarriesTheTimeItWasWrittenTheNameAndTheIdsOfItsThread) {
    SystemLog log(QStringLiteral("pellora-server"));
    const auto writeAndRead = [&] {
        const QByteArray before = timestampNow();
        log.write(QStringLiteral("100% done %s"));
        const QByteArray after = timestampNow();
        log.flush();
        const QByteArray line = available();
        const QByteArray timestamp = line.left(before.size());
        EXPECT_GE(timestamp, before);
        EXPECT_LE(timestamp, after);
        return line.mid(before.size());
    };
    const QByteArray ids = '[' + QByteArray::number(getpid()) + ':';
    EXPECT_EQ(writeAndRead(),
              " pellora-server" + ids + QByteArray::number(gettid()) + "] 100% done %s\n");
    // Into the next second.
    const QByteArray second = timestampNow().left(19);
    while (timestampNow().left(19) == second) {
        std::this_thread::yield();
    }
    EXPECT_EQ(writeAndRead(),
              " pellora-server" + ids + QByteArray::number(gettid()) + "] 100% done %s\n");
    std::thread([&] {
        EXPECT_EQ(writeAndRead(),
                  " pellora-server" + ids + QByteArray::number(gettid()) + "] 100% done %s\n");
    }).join();
}

// A caller may hand a line over as a string or as its UTF-8 bytes: the line is the same.
TEST_F(HeldLog, ATextAsAStringOrAsItsUtf8BytesMakesTheSameLine) {
    SystemLog log(QStringLiteral("pellora-server"));
    const QString texts[] = {QString(), QStringLiteral("caf\u00e9 \u20ac \U0001F3E0 100% %s"),
                             QString(5000, u'x')};
    const qsizetype timestampSize = timestampNow().size();
    for (const QString& text : texts) {
        log.writeEntry(text, LogPriority::Notice, {});
        log.flush();
        const QByteArray asString = readLines(1).mid(timestampSize);
        const QByteArray bytes = text.toUtf8();
        log.writeUtf8(bytes, LogPriority::Notice, {});
        log.flush();
        const QByteArray asBytes = readLines(1).mid(timestampSize);
        EXPECT_TRUE(asString.endsWith("] " + bytes + '\n')) << asString.left(80).constData();
        EXPECT_EQ(asBytes, asString);
    }
}

TEST_F(HeldLog, FlushAndTheLogsEndWriteOutWhatIsHeld) {
    {
        SystemLog log(QStringLiteral("pellora-server"));
        log.write(QStringLiteral("before a blocking call"));
        log.flush();
        EXPECT_TRUE(available().endsWith("] before a blocking call\n"));
        log.write(QStringLiteral("the last line"));
    }
    EXPECT_TRUE(available().endsWith("] the last line\n"));
}

// The lines held when the process dies of an abort, a termination or a crash reach standard
// error, and the process still dies of it.
TEST(HeldLogDeath, LinesHeldAtACrashAreOutBeforeTheProcessDies) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> crash;
    };
    const Case cases[] = {
        {"abort", [] { std::abort(); }},
        {"terminate", [] { std::terminate(); }},
        {"segmentation fault", [] { ::raise(SIGSEGV); }},
        {"bus error", [] { ::raise(SIGBUS); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                makeApplication();
                ::unsetenv("JOURNAL_STREAM");
                SystemLog log(QStringLiteral("pellora-server"));
                log.write(QStringLiteral("held when the process died"));
                c.crash();
            },
            "\\] held when the process died\n");
    }
}

}  // namespace
}  // namespace pellora::platform
