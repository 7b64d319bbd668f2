// Each run's output relayed to the journal, against a datagram socket of the test that plays
// the journal's socket.

#include "platform/linux/journal/JournalRunOutput.h"
#include "platform/posix/QtRunLoop.h"
#include "tests/support/Fakes.h"

#include <QByteArrayList>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace pellora::platform {
namespace {

// One datagram taken apart: its fields by name, and the process id that the kernel attached to it.
struct Entry {
    std::map<QByteArray, QByteArray> fields;
    pid_t sender = 0;
};

// The journal's end: a datagram socket at a path, which reads only when asked to.
class JournalSocket {
public:
    // The path has to fit sun_path together with its closing zero, which comes from the zeroed
    // address.
    explicit JournalSocket(const QByteArray& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // SO_PASSCRED makes the kernel attach the sender's process id to each datagram. It is set
        // before a relay exists, so no entry arrives without it.
        ok_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::setsockopt(socket_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
    }
    ~JournalSocket() { ::close(socket_); }
    bool ok() const { return ok_; }

    // The next entry, within `timeoutMs`.
    std::optional<Entry> receive(int timeoutMs = 1000) const {
        pollfd waiting{socket_, POLLIN, 0};
        // A timeout is the normal way for the reading loops to find that no more entries come.
        if (::poll(&waiting, 1, timeoutMs) != 1) {
            return std::nullopt;
        }
        // A datagram is taken whole in one call, and what does not fit the buffer is lost, so it
        // has to exceed the longest entry tested.
        char buffer[128 * 1024];
        char control[CMSG_SPACE(sizeof(ucred))] = {};
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t count = ::recvmsg(socket_, &message, 0);
        if (count <= 0) {
            return std::nullopt;
        }
        Entry entry;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_type == SCM_CREDENTIALS) {
                // The id comes from the kernel and not from the text, so it shows which process
                // really sent the entry.
                entry.sender = reinterpret_cast<const ucred*>(CMSG_DATA(header))->pid;
            }
        }
        // Every field of these entries is "NAME=value\n".
        for (const QByteArray& line : QByteArray(buffer, count).split('\n')) {
            const qsizetype equals = line.indexOf('=');
            // Skips the empty piece after the last line feed. The split is at the first equals
            // sign, so "MESSAGE=a=b" keeps the value "a=b".
            if (equals > 0) {
                entry.fields[line.first(equals)] = line.sliced(equals + 1);
            }
        }
        return entry;
    }

private:
    int socket_ = -1;
    bool ok_ = false;
};

// Runs the event loop until the condition holds or the time is up. The condition is tested first,
// so one that already holds needs no events, and it may do work of its own, such as reading the
// journal.
bool processUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

void writeAll(int fd, QByteArrayView bytes) {
    // The bytes must fit the pipe: the relay reads on this same thread, so nothing empties the
    // pipe during the write.
    ASSERT_EQ(::write(fd, bytes.data(), static_cast<size_t>(bytes.size())), bytes.size());
}

class JournalRunOutputTest : public ::testing::Test {
protected:
    // The relay reads on the event loop of an application object, which lives as long as the
    // test program.
    static void SetUpTestSuite() {
        // QCoreApplication keeps references to argc and argv, so they have to live as long as it
        // does.
        static int argc = 1;
        static char name[] = "platform_tests";
        static char* argv[] = {name, nullptr};
        // Another test suite of the same program may have made the application already; there can
        // be just one.
        if (QCoreApplication::instance() == nullptr) {
            new QCoreApplication(argc, argv);
        }
    }

    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("socket")));
    // Binds the socket before a test body makes its relay, so the relay finds it there.
    JournalSocket journal{path};
    testing::RecordingLog log;
    QtRunLoop loop;
};

TEST_F(JournalRunOutputTest, EveryLineOfARunIsAnEntryNamedByTheRunWithItsPriority) {
    ASSERT_TRUE(journal.ok());
    JournalRunOutput output(loop, log, true, path.constData());
    ASSERT_TRUE(output.keepsNames());
    {
        // Both destinations close at the end of the block, which is what lets the relay see the
        // end of each pipe.
        const OutputDestination first = output.openFor("lamp.scpt#1");
        const OutputDestination second = output.openFor("door.scpt#2");
        ASSERT_GE(first.descriptor(), 0);
        // The "<3>" prefix sets the priority of its own line and is cut off; lines without one get
        // 6. The last line lacks a line feed and is sent when the pipe ends.
        writeAll(first.descriptor(), "on\n<3>the lamp is broken\nno line feed");
        writeAll(second.descriptor(), "open\n");
    }
    // Both runs ended, their output sent.
    ASSERT_TRUE(processUntil([&output] { return output.openRuns() == 0; }));
    std::map<QByteArray, std::vector<std::pair<QByteArray, QByteArray>>> byRun;
    // Ends after 200 ms without an entry. Entries are grouped by run because the order between two
    // runs is not settled, only the order within each.
    while (const auto entry = journal.receive(200)) {
        byRun[entry->fields.at("SYSLOG_IDENTIFIER")].emplace_back(entry->fields.at("PRIORITY"),
                                                                  entry->fields.at("MESSAGE"));
        // Before a handover, this process itself is the sender.
        EXPECT_EQ(entry->sender, getpid());
    }
    using Lines = std::vector<std::pair<QByteArray, QByteArray>>;
    EXPECT_EQ(byRun["lamp.scpt#1"],
              (Lines{{"6", "on"}, {"3", "the lamp is broken"}, {"6", "no line feed"}}));
    EXPECT_EQ(byRun["door.scpt#2"], (Lines{{"6", "open"}}));
    EXPECT_EQ(byRun.size(), 2u);
    EXPECT_TRUE(log.lines.isEmpty());
}

// Counts from 1 and ends each line with a line feed, so a shorter result is the exact beginning of
// a longer one.
QByteArray numberedLines(int count) {
    QByteArray lines;
    for (int line = 1; line <= count; ++line) {
        lines += "line " + QByteArray::number(line) + "\n";
    }
    return lines;
}

TEST_F(JournalRunOutputTest, TheFirstLinesOfARunAreKeptUntilItsEndTakesThemOnce) {
    ASSERT_TRUE(journal.ok());
    JournalRunOutput output(loop, log, true, path.constData());
    // Has to be at least kFirstPartBytes long, since first() may not ask for more than there is.
    const QByteArray longLine(10 * 1024, 'y');
    struct Case {
        const char* name;
        QByteArray written;
        QByteArray firstPart;
    };
    // The four ways a first part can end: with the output itself, where a missing line feed stays
    // missing; at the line limit; at the byte limit, in the middle of a line; and with nothing
    // written at all.
    const std::vector<Case> cases{
        {"few.scpt#1", "one\ntwo without a line feed", "one\ntwo without a line feed"},
        {"many.scpt#2", numberedLines(30), numberedLines(JournalRunOutput::kFirstPartLines)},
        {"long.scpt#3", longLine + "\nmore\n", longLine.first(JournalRunOutput::kFirstPartBytes)},
        {"silent.scpt#4", "", ""},
    };
    for (const Case& run : cases) {
        // Closed at the end of each round, so the run's pipe has ended before the next run opens.
        const OutputDestination destination = output.openFor(run.name);
        writeAll(destination.descriptor(), run.written);
    }
    // Every pipe has ended and been read: the first parts wait for the runs' ends. The journal
    // still gets every line.
    int many = 0;
    ASSERT_TRUE(processUntil([&] {
        // Reads along while waiting: a socket queues a limited number of datagrams, and a run
        // stays open while its entries cannot be sent.
        while (const auto entry = journal.receive(0)) {
            many += entry->fields.at("SYSLOG_IDENTIFIER") == "many.scpt#2" ? 1 : 0;
        }
        return output.openRuns() == 0;
    }));
    for (const Case& run : cases) {
        EXPECT_EQ(output.takeFirstPart(run.name), run.firstPart) << run.name;
        // The second call has to come back empty, as taking a first part also forgets it.
        EXPECT_EQ(output.takeFirstPart(run.name), QByteArray()) << run.name;
    }
    // Picks up entries that were sent last and still lie in the socket.
    while (const auto entry = journal.receive(200)) {
        many += entry->fields.at("SYSLOG_IDENTIFIER") == "many.scpt#2" ? 1 : 0;
    }
    // The limit on the first part shortens what is kept, not what the journal gets.
    EXPECT_EQ(many, 30);
}

TEST_F(JournalRunOutputTest, ARunThatHasJustEndedHasTheLinesItsPipeStillHolds) {
    ASSERT_TRUE(journal.ok());
    JournalRunOutput output(loop, log, true, path.constData());
    OutputDestination destination = output.openFor("quick.scpt#1");
    // Written, and not read yet: the run's end comes before its pipe is looked at.
    writeAll(destination.descriptor(), "error: the lamp is gone\nsecond\n");
    // No events have run since the write, so takeFirstPart() has to read the pipe itself instead
    // of relying on the loop.
    EXPECT_EQ(output.takeFirstPart("quick.scpt#1"), "error: the lamp is gone\nsecond\n");
    // What comes after it is taken goes to the journal only.
    writeAll(destination.descriptor(), "after\n");
    // Closes the last write end; until then the run would stay open.
    destination = OutputDestination();
    ASSERT_TRUE(processUntil([&output] { return output.openRuns() == 0; }));
    EXPECT_EQ(output.takeFirstPart("quick.scpt#1"), QByteArray());
    QByteArrayList messages;
    while (const auto entry = journal.receive(200)) {
        messages.append(entry->fields.at("MESSAGE"));
    }
    // The lines that takeFirstPart() read early still reach the journal, once each and in order.
    EXPECT_EQ(messages, (QByteArrayList{"error: the lamp is gone", "second", "after"}));
}

TEST_F(JournalRunOutputTest, FirstPartsNobodyTakesAreBounded) {
    ASSERT_TRUE(journal.ok());
    JournalRunOutput output(loop, log, true, path.constData());
    // Ten runs more than are kept, so runs 1 to 10 have to go and run 11 is the oldest one left.
    const int runs = static_cast<int>(JournalRunOutput::kFirstPartsAfterTheEnd) + 10;
    for (int run = 1; run <= runs; ++run) {
        {
            const OutputDestination destination =
                output.openFor("run.scpt#" + QByteArray::number(run));
            writeAll(destination.descriptor(), "said " + QByteArray::number(run) + "\n");
        }
        // Ending the runs one after another fixes their age, on which the choice of what to drop
        // depends.
        ASSERT_TRUE(processUntil([&] { return output.openRuns() == 0; }));
        // Takes the run's single entry, so the socket's queue stays empty however many runs there
        // are.
        ASSERT_TRUE(journal.receive());
    }
    // The oldest went; the newest are there.
    for (const int run : {1, 10}) {
        // Runs 1 and 10 are the two ends of the dropped range; 11 and the last run, below, are
        // those of the kept one.
        EXPECT_EQ(output.takeFirstPart("run.scpt#" + QByteArray::number(run)), QByteArray());
    }
    for (const int run : {11, runs}) {
        EXPECT_EQ(output.takeFirstPart("run.scpt#" + QByteArray::number(run)),
                  "said " + QByteArray::number(run) + "\n");
    }
}

TEST_F(JournalRunOutputTest, ALineLongerThanTheJournalTakesComesInParts) {
    ASSERT_TRUE(journal.ok());
    JournalRunOutput output(loop, log, true, path.constData());
    // Ten bytes too long, so the second part is short and easy to tell from the first.
    const QByteArray line(JournalRunOutput::kLongestLine + 10, 'x');
    std::thread writer;
    {
        const OutputDestination run = output.openFor("long.scpt#1");
        // More than a pipe holds: written as the relay reads.
        writer = std::thread([fd = ::dup(run.descriptor()), &line] {
            // Blocks until the relay has made room. The thread writes to a duplicate of its own,
            // because the block closes the original at once; the pipe ends when both are closed.
            const ssize_t written = ::write(fd, line.constData(), static_cast<size_t>(line.size()));
            EXPECT_EQ(written, line.size());
            ::close(fd);
        });
    }
    // Has to come before join(): without the event loop, nobody would read the pipe and the writer
    // would never finish.
    ASSERT_TRUE(processUntil([&output] { return output.openRuns() == 0; }));
    writer.join();
    const auto first = journal.receive();
    const auto second = journal.receive();
    ASSERT_TRUE(first && second);
    // The split loses nothing and adds nothing: kLongestLine bytes and then the ten left over.
    EXPECT_EQ(first->fields.at("MESSAGE").size(), JournalRunOutput::kLongestLine);
    EXPECT_EQ(second->fields.at("MESSAGE"), QByteArray(10, 'x'));
}

TEST_F(JournalRunOutputTest, AJournalThatTakesNoMoreForNowLosesNothingAndHoldsUpNobody) {
    ASSERT_TRUE(journal.ok());
    JournalRunOutput output(loop, log, true, path.constData());
    constexpr int kLines = 200;
    {
        const OutputDestination run = output.openFor("chatty.scpt#1");
        QByteArray lines;
        for (int i = 0; i < kLines; ++i) {
            lines += "line " + QByteArray::number(i) + '\n';
        }
        writeAll(run.descriptor(), lines);
    }
    // The journal reads nothing for a while: the relay neither waits nor drops.
    QDeadlineTimer busy(300);
    // Events keep running, so the relay has every chance to send, while no test code empties the
    // socket.
    while (!busy.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // The writer is gone, but the run counts as open while lines of it wait to be sent.
    EXPECT_EQ(output.openRuns(), 1u);
    int received = 0;
    QDeadlineTimer deadline(10000);
    while (received < kLines && !deadline.hasExpired()) {
        // Sending and reading take turns on one thread: each emptying of the socket makes room for
        // the relay's next entries.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        while (const auto entry = journal.receive(0)) {
            // The number of entries received so far is also the number in the next line, so a
            // lost, doubled or misplaced line shows at once.
            EXPECT_EQ(entry->fields.at("MESSAGE"), "line " + QByteArray::number(received));
            ++received;
        }
    }
    EXPECT_EQ(received, kLines);
    EXPECT_TRUE(processUntil([&output] { return output.openRuns() == 0; }));
}

TEST_F(JournalRunOutputTest, AfterTheHandOverAProcessOfItsOwnSendsWhatTheRunsWriteOn) {
    ASSERT_TRUE(journal.ok());
    JournalRunOutput output(loop, log, true, path.constData());
    // Not const, because the test has to close it later, after the handover.
    OutputDestination run = output.openFor("long.scpt#7");
    writeAll(run.descriptor(), "before\n");
    std::optional<Entry> before;
    ASSERT_TRUE(processUntil([&] {
        // Does not wait: the entry is sent by the event loop, which stands still while this
        // condition runs.
        before = journal.receive(0);
        return before.has_value();
    }));
    EXPECT_EQ(before->fields.at("MESSAGE"), "before");
    EXPECT_EQ(before->sender, getpid());

    output.handOver();
    // The run is still being written to, but it is no longer this process's to relay.
    EXPECT_EQ(output.openRuns(), 0u);
    ASSERT_EQ(log.lines.size(), 1);
    bool known = false;
    // The fourth word of the log line is the id of the process that took over; sections count from
    // 0.
    const pid_t taker = log.lines[0].section(u' ', 3, 3).toInt(&known);
    ASSERT_TRUE(known) << log.lines[0].toStdString();
    // No events are processed from here on, so this process cannot be the one that relays the
    // line.
    writeAll(run.descriptor(), "after the service\n");
    // Closes the write end, so that the process that took over sees the end of the run and can
    // finish.
    run = OutputDestination();
    const auto after = journal.receive(5000);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->fields.at("MESSAGE"), "after the service");
    EXPECT_EQ(after->fields.at("SYSLOG_IDENTIFIER"), "long.scpt#7");
    EXPECT_EQ(after->sender, taker);
    // Once the run has ended, the process that took over ends.
    int status = -1;
    // Waits without a time limit, and works because that process is a child of this one.
    ASSERT_EQ(::waitpid(taker, &status, 0), taker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(JournalRunOutputTest, OffTheJournalEveryRunWritesWhereTheServiceWrites) {
    // The socket is there and could be reached; the flag alone turns the relay off, and silently,
    // as this is not an error.
    JournalRunOutput offJournal(loop, log, false, path.constData());
    EXPECT_FALSE(offJournal.keepsNames());
    // A descriptor of -1 stands for no pipe: the run keeps the output of the service.
    EXPECT_EQ(offJournal.openFor("a.scpt#1").descriptor(), -1);
    EXPECT_TRUE(log.lines.isEmpty());

    // Nothing is bound at this path, so the relay is asked for but cannot work.
    const QByteArray nobody = QFile::encodeName(dir.filePath(QStringLiteral("nobody")));
    JournalRunOutput unreachable(loop, log, true, nobody.constData());
    EXPECT_FALSE(unreachable.keepsNames());
    EXPECT_EQ(unreachable.openFor("a.scpt#1").descriptor(), -1);
    // The first relay logged nothing, so this one line comes from the second. Runs still start
    // without the journal; the line tells why their names are missing.
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(
        log.lines[0].startsWith(QStringLiteral("Script output: the journal cannot be "
                                               "reached")));
}

}  // namespace
}  // namespace pellora::platform
