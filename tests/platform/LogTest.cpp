/*
 * Checks how a log line and a journal entry are put together, and where SystemLog sends them. The
 * plain tests call its static formatting functions and read entries back through a small parser.
 * One fixture puts a file on standard error and can bind a datagram socket as the journal, so a
 * test sees which of the two a line reached; the other puts a pipe there and reads the lines back.
 * Both set up JOURNAL_STREAM and standard error before a test makes its log. These belong to the
 * whole process, so such tests can't run side by side in one process.
 */
#include "platform/linux/journal/SystemLog.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

namespace pellora::platform {
namespace {

// std::tm counts years from 1900 and months from 0, so 2026 and 1 are stored as 126 and 0. Fields
// not given here stay zero.
std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

TEST(SystemLog, TimestampPadsEveryFieldToItsWidth) {
    struct Case {
        std::tm localTime;
        long milliseconds;
        const char* expected;
    };
    const Case cases[] = {
        {localTime(2026, 1, 2, 3, 4, 5), 7, "2026-01-02 03:04:05.007"},
        {localTime(1999, 12, 31, 23, 59, 59), 999, "1999-12-31 23:59:59.999"},
        {localTime(2030, 7, 1, 0, 0, 0), 0, "2030-07-01 00:00:00.000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SystemLog::formatTimestamp(c.localTime, c.milliseconds), QByteArray(c.expected));
    }
}

}  // namespace
}  // namespace pellora::platform

namespace pellora::platform {
namespace {

// Reads one entry of the journal's native protocol into its fields.
std::map<QByteArray, QByteArray> parseJournalEntry(const QByteArray& entry) {
    std::map<QByteArray, QByteArray> fields;
    qsizetype at = 0;
    while (at < entry.size()) {
        const qsizetype lineEnd = entry.indexOf('\n', at);
        if (lineEnd < 0) {
            ADD_FAILURE() << "unterminated field";
            break;
        }
        const QByteArray line = entry.mid(at, lineEnd - at);
        // A line with an equals sign is a complete text field. Only the first sign splits it, so a
        // value may hold more of them.
        const qsizetype equals = line.indexOf('=');
        if (equals >= 0) {
            fields[line.left(equals)] = line.mid(equals + 1);
            at = lineEnd + 1;
            continue;
        }
        // Without an equals sign the line is just the name; an eight-byte little-endian length,
        // the value and a line feed follow. ARGUMENTS with the 7-byte value of the next test, if
        // it stood at 0, would give lineEnd 9, length bytes 10 to 17, the value at 18 to 24, its
        // line feed at 25 and the next field at 26.
        uint64_t length = 0;
        for (int byte = 0; byte < 8; ++byte) {
            // Where char is signed, a length byte of 0x80 or more would be sign-extended and set
            // all the higher bits; the cast to unsigned char prevents that.
            length |= static_cast<uint64_t>(static_cast<unsigned char>(entry[lineEnd + 1 + byte]))
                      << (8 * byte);
        }
        const qsizetype valueAt = lineEnd + 9;
        fields[line] = entry.mid(valueAt, static_cast<qsizetype>(length));
        EXPECT_EQ(entry[valueAt + static_cast<qsizetype>(length)], '\n');
        at = valueAt + static_cast<qsizetype>(length) + 1;
    }
    return fields;
}

TEST(SystemLog, JournalEntryCarriesPriorityIdentifierTextAndFields) {
    const auto fields = parseJournalEntry(SystemLog::formatJournalEntry(
        "pellora-server", 77, LogPriority::Error, "Launching applescript task...",
        {{"SCRIPT", "/s/a b.scpt"}, {"ARGUMENTS", "(\"x\ny\")"}, {"EMPTY", ""}}));
    // EMPTY is not expected because a field with an empty value is left out of the entry.
    // ARGUMENTS has a line feed in its value, so it has to come in the form with a length. The map
    // doesn't show the order of the fields.
    EXPECT_EQ(fields, (std::map<QByteArray, QByteArray>{
                          {"PRIORITY", "3"},
                          {"SYSLOG_IDENTIFIER", "pellora-server"},
                          {"TID", "77"},
                          {"MESSAGE", "Launching applescript task..."},
                          {"SCRIPT", "/s/a b.scpt"},
                          {"ARGUMENTS", "(\"x\ny\")"},
                      }));
}

// Entries are put together in a buffer each thread keeps: a short entry after a long one is
// exactly itself, with none of the long one's bytes after it.
TEST(SystemLog, EntryInAReusedBufferHoldsOnlyItsOwnFields) {
    // The header is made once and used for both entries below, which is why each of them shows the
    // identifier and thread id 12.
    const QByteArray header = SystemLog::journalHeader("pellora-server", 12);
    QByteArray buffer;
    // The returned size says where the entry ends, not the size of the buffer, which may still
    // hold older bytes.
    const qsizetype longSize = SystemLog::composeJournalEntry(
        buffer, header, LogPriority::Warning, "Script /s/long name.scpt ended with status 3.",
        {{"SCRIPT", "/s/long name.scpt"}, {"ARGUMENTS", "(\"a\nb\")"}, {"EXIT_STATUS", "3"}});
    EXPECT_EQ(
        parseJournalEntry(buffer.left(longSize)),
        parseJournalEntry(SystemLog::formatJournalEntry(
            "pellora-server", 12, LogPriority::Warning,
            "Script /s/long name.scpt ended with status 3.",
            {{"SCRIPT", "/s/long name.scpt"}, {"ARGUMENTS", "(\"a\nb\")"}, {"EXIT_STATUS", "3"}})));
    const qsizetype shortSize =
        SystemLog::composeJournalEntry(buffer, header, LogPriority::Notice, "Done.", {});
    // If the second entry were not the shorter one, no old bytes would lie behind it and the next
    // check would prove nothing.
    ASSERT_LT(shortSize, longSize);
    EXPECT_EQ(parseJournalEntry(buffer.left(shortSize)),
              (std::map<QByteArray, QByteArray>{{"PRIORITY", "5"},
                                                {"SYSLOG_IDENTIFIER", "pellora-server"},
                                                {"TID", "12"},
                                                {"MESSAGE", "Done."}}));
}

// The log as the service manager starts it: standard error is the journal's stream (a file
// here, named by JOURNAL_STREAM) and a datagram socket stands in for the journal's own.
class JournalLog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        streamFile = ::open(dir.filePath("stream").toLocal8Bit().constData(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(streamFile, 0);
        savedStderr = ::dup(STDERR_FILENO);
        ::dup2(streamFile, STDERR_FILENO);
        // JOURNAL_STREAM names the stream by device and inode in decimal: device 2049 and inode 77
        // give 2049:77. The numbers are taken from the open file, so they are the same as fstat
        // reports for standard error.
        struct stat info {};
        ::fstat(streamFile, &info);
        const QByteArray stream = QByteArray::number(static_cast<qulonglong>(info.st_dev)) + ':' +
                                  QByteArray::number(static_cast<qulonglong>(info.st_ino));
        ::setenv("JOURNAL_STREAM", stream.constData(), 1);
        // Only the path is chosen here; no socket exists at it until a test calls listen().
        socketPath = dir.filePath("journal").toLocal8Bit();
    }

    void TearDown() override {
        ::dup2(savedStderr, STDERR_FILENO);
        ::close(savedStderr);
        ::close(streamFile);
        ::unsetenv("JOURNAL_STREAM");
        if (journal >= 0) {
            ::close(journal);
        }
    }

    void listen() {
        journal = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.constData());
        ASSERT_EQ(::bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Datagrams of up to 1 MiB fit; larger entries come as a memory file.
        const int size = 1 << 20;
        ::setsockopt(journal, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    // The next entry, whether it came as a datagram or as a passed memory file.
    QByteArray receive() {
        QByteArray data(1 << 20, '\0');
        char control[CMSG_SPACE(sizeof(int))] = {};
        iovec part{data.data(), static_cast<size_t>(data.size())};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Doesn't wait: when nothing was sent, the empty result parses to no fields and at() in
        // the tests throws, instead of the test hanging.
        const ssize_t length = ::recvmsg(journal, &message, MSG_DONTWAIT);
        if (length < 0) {
            return {};
        }
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
            int file = -1;
            std::memcpy(&file, CMSG_DATA(header), sizeof file);
            QByteArray content;
            char chunk[65536];
            ssize_t got = 0;
            // A passed descriptor shares its file offset with the sender's, which may stand at the
            // end after writing. So pread is given the offset itself, the number of bytes read so
            // far: 0 first, then 65536 after a full chunk.
            while ((got = ::pread(file, chunk, sizeof chunk, content.size())) > 0) {
                content.append(chunk, got);
            }
            ::close(file);
            return content;
        }
        data.truncate(length);
        return data;
    }

    // Opens the file anew, so reading doesn't move the offset the log writes at. Unlike reading a
    // pipe, this uses nothing up: each call gives all that was written since SetUp.
    QByteArray streamContent() {
        QFile file(dir.filePath("stream"));
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    QTemporaryDir dir;
    int streamFile = -1;
    int savedStderr = -1;
    int journal = -1;
    QByteArray socketPath;
};

TEST_F(JournalLog, LinesGoToTheJournalWithTheirFieldsAndNotToTheStream) {
    listen();
    SystemLog log(QStringLiteral("pellora-server"), socketPath.constData());
    EXPECT_TRUE(log.keepsFields());
    log.write(QStringLiteral("Setting new server status: started."));
    log.writeEntry(QStringLiteral("Script /s/run.scpt ended with status 3 after 12 ms."),
                   LogPriority::Warning, {{"SCRIPT", "/s/run.scpt"}, {"EXIT_STATUS", "3"}});

    // Datagrams on a local socket stay apart and in order, so one receive() gives one entry, the
    // earliest first.
    const auto first = parseJournalEntry(receive());
    EXPECT_EQ(first.at("MESSAGE"), "Setting new server status: started.");
    EXPECT_EQ(first.at("PRIORITY"), "5");
    EXPECT_EQ(first.at("SYSLOG_IDENTIFIER"), "pellora-server");
    const auto second = parseJournalEntry(receive());
    EXPECT_EQ(second.at("MESSAGE"), "Script /s/run.scpt ended with status 3 after 12 ms.");
    EXPECT_EQ(second.at("PRIORITY"), "4");
    EXPECT_EQ(second.at("SCRIPT"), "/s/run.scpt");
    EXPECT_EQ(second.at("EXIT_STATUS"), "3");
    // Standard error stands for the journal's stream too, so a line found here as well would be
    // logged twice.
    EXPECT_EQ(streamContent(), QByteArray());
}

TEST_F(JournalLog, EntryTooLargeForADatagramComesAsAMemoryFile) {
    listen();
    SystemLog log(QStringLiteral("pellora-server"), socketPath.constData());
    // 3 << 20 is 3,145,728 characters. With the 23 before them the message is about three times
    // the size of receive()'s buffer, so it can't arrive whole as a datagram.
    const QString text = QStringLiteral("Socket 1 sent command: ") + QString(3 << 20, u'x');
    log.write(text);
    const auto entry = parseJournalEntry(receive());
    EXPECT_EQ(entry.at("MESSAGE"), text.toUtf8());
    EXPECT_EQ(streamContent(), QByteArray());
}

TEST_F(JournalLog, WithoutTheJournalsSocketLinesStayOnTheStream) {
    SystemLog log(QStringLiteral("pellora-server"), socketPath.constData());
    EXPECT_FALSE(log.keepsFields());
    log.writeEntry(QStringLiteral("Could not start listener..."), LogPriority::Error, {});
    EXPECT_TRUE(streamContent().endsWith("] Could not start listener...\n"))
        << streamContent().constData();
}

// The entry's message is one line, its control characters escaped as on standard error; the
// fields keep their bytes, which the journal stores as they are.
TEST_F(JournalLog, TheMessageIsOneLineAndTheFieldsKeepTheirBytes) {
    listen();
    SystemLog log(QStringLiteral("pellora-server"), socketPath.constData());
    log.writeUtf8("Socket 3 sent command: a\nb\r\tc", LogPriority::Notice,
                  {{"SCRIPT", "/s/x\ny.scpt"}});
    const auto entry = parseJournalEntry(receive());
    EXPECT_EQ(entry.at("MESSAGE"), "Socket 3 sent command: a\\nb\\r\\tc");
    EXPECT_EQ(entry.at("SCRIPT"), "/s/x\ny.scpt");
}

// A journal started again after the log was made is found again under its name.
TEST_F(JournalLog, JournalStartedAgainIsReachedAgain) {
    listen();
    SystemLog log(QStringLiteral("pellora-server"), socketPath.constData());
    log.write(QStringLiteral("one"));
    // Read before the socket is closed, since entries still queued are lost with it.
    EXPECT_EQ(parseJournalEntry(receive()).at("MESSAGE"), "one");
    ::close(journal);
    ::unlink(socketPath.constData());
    // Binding fails on a path that exists, so the old socket's file had to be unlinked first. The
    // log is not made again: its next write must reach the new socket by itself.
    listen();
    log.write(QStringLiteral("two"));
    EXPECT_EQ(parseJournalEntry(receive()).at("MESSAGE"), "two");
    EXPECT_EQ(streamContent(), QByteArray());
}

}  // namespace
}  // namespace pellora::platform

namespace pellora::platform {
namespace {

// Standard error goes into a pipe while a test runs.
class StderrLog : public ::testing::Test {
protected:
    void SetUp() override {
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

    // Whatever the stream holds now, without waiting.
    QByteArray available() {
        QByteArray content;
        pollfd readable{stream[0], POLLIN, 0};
        char chunk[4096];
        // The test holds the write end open too, so a read on the empty pipe would block for good;
        // the zero timeout ends the loop instead.
        while (::poll(&readable, 1, 0) == 1) {
            const ssize_t got = ::read(stream[0], chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            content.append(chunk, got);
        }
        return content;
    }

    // One thread both writes and reads, so what is logged between two reads has to fit the pipe's
    // buffer, 64 KiB by default on Linux, or the write would block.
    int stream[2] = {-1, -1};
    int savedStderr = -1;
};

QByteArray timestampNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm localTime{};
    localtime_r(&now.tv_sec, &localTime);
    return SystemLog::formatTimestamp(localTime, now.tv_nsec / 1000000);
}

// Lines written in different seconds and threads: each with its own time and ids, and the text
// as it is, nothing in it interpreted.
TEST_F(StderrLog, ALineCarriesTheTimeItWasWrittenTheNameAndTheIdsOfItsThread) {
    SystemLog log(QStringLiteral("pellora-server"));
    const auto writeAndRead = [&] {
        const QByteArray before = timestampNow();
        log.write(QStringLiteral("100% done %s %@ %d"));
        const QByteArray after = timestampNow();
        const QByteArray line = available();
        const QByteArray timestamp = line.left(before.size());
        // Timestamps are all 23 characters wide with the largest unit first, so comparing their
        // bytes compares the times.
        EXPECT_GE(timestamp, before);
        EXPECT_LE(timestamp, after);
        return line.mid(before.size());
    };
    const QByteArray ids = '[' + QByteArray::number(getpid()) + ':';
    EXPECT_EQ(writeAndRead(),
              " pellora-server" + ids + QByteArray::number(gettid()) + "] 100% done %s %@ %d\n");
    // Into the next second.
    const QByteArray second = timestampNow().left(19);
    // The first 19 characters end with the seconds, so this spins until the second changes.
    while (timestampNow().left(19) == second) {
        std::this_thread::yield();
    }
    EXPECT_EQ(writeAndRead(),
              " pellora-server" + ids + QByteArray::number(gettid()) + "] 100% done %s %@ %d\n");
    std::thread([&] {
        EXPECT_EQ(writeAndRead(), " pellora-server" + ids + QByteArray::number(gettid()) +
                                      "] 100% done %s %@ %d\n");
    }).join();
}

// Each line is on the stream when its write returns, whole, in the order written, also on a
// thread with an event loop that is busy.
TEST_F(StderrLog, EveryLineIsWrittenWhenItIsLogged) {
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does,
    // here to the end of the process.
    static int argc = 1;
    static char name[] = "platform_tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) {
        new QCoreApplication(argc, argv);
    }
    SystemLog log(QStringLiteral("pellora-server"));
    QByteArray seen;
    // Control never goes back to an event loop in here, so a line that waited for one would be
    // missing from the next available().
    for (int i = 0; i < 100; ++i) {
        const QByteArray text =
            "line " + QByteArray::number(i) + " of a pass" + QByteArray(40, '.');
        log.write(QString::fromLatin1(text));
        seen += available();
        EXPECT_TRUE(seen.endsWith("] " + text + '\n')) << i;
    }
    EXPECT_EQ(seen.count('\n'), 100);
}

// A caller may hand a line over as a string or as its UTF-8 bytes: the line is the same.
TEST_F(StderrLog, ATextAsAStringOrAsItsUtf8BytesMakesTheSameLine) {
    SystemLog log(QStringLiteral("pellora-server"));
    // The null string gives a line with no text after the bracket and space. The accented letter,
    // the euro sign and the emoji take 2, 3 and 4 bytes in UTF-8. The last text is longer than one
    // 4096-byte read.
    const QString texts[] = {QString(), QStringLiteral("caf\u00e9 \u20ac \U0001F3E0 100% %s"),
                             QString(5000, u'x')};
    const qsizetype timestampSize = timestampNow().size();
    for (const QString& text : texts) {
        log.writeEntry(text, LogPriority::Notice, {});
        const QByteArray asString = available().mid(timestampSize);
        const QByteArray bytes = text.toUtf8();
        log.writeUtf8(bytes, LogPriority::Notice, {});
        const QByteArray asBytes = available().mid(timestampSize);
        EXPECT_TRUE(asString.endsWith("] " + bytes + '\n')) << asString.left(80).constData();
        EXPECT_EQ(asBytes, asString);
    }
}

struct EscapeCase {
    const char* name;
    QByteArray text;
    QByteArray written;
};

class ControlCharacters : public StderrLog, public ::testing::WithParamInterface<EscapeCase> {};

// A text with control characters is one line all the same: each is written as its C escape, so
// that no text can end its line early or make one that looks like another event's.
TEST_P(ControlCharacters, AreWrittenEscapedOnTheirLine) {
    SystemLog log(QStringLiteral("pellora-server"));
    log.writeUtf8(GetParam().text, LogPriority::Notice, {});
    const QByteArray line = available();
    EXPECT_EQ(line.count('\n'), 1) << line.constData();
    EXPECT_TRUE(line.endsWith("] " + GetParam().written + '\n')) << line.constData();
}

// OtherControls gives its size, 6, because the text holds a zero byte that would otherwise end it,
// and its literal is split because \x01 would take the b after it as another hex digit.
// NothingElse shows what stays as it is: bytes above 0x7f, 0x7f itself, and a backslash, which is
// not doubled.
INSTANTIATE_TEST_SUITE_P(
    SystemLog, ControlCharacters,
    ::testing::Values(
        EscapeCase{"LineFeed", "Socket 3 sent command: a\nb", "Socket 3 sent command: a\\nb"},
        EscapeCase{"CarriageReturnAndTab", "x\r\ty", "x\\r\\ty"},
        EscapeCase{"OtherControls",
                   QByteArray("a\x01"
                              "b\x1f\0"
                              "c",
                              6),
                   "a\\x01b\\x1f\\x00c"},
        EscapeCase{"ForgedEvent",
                   "ok\n2026-12-18 10:20:30.123 pellora-server[1:1] Setting new server status: "
                   "started.",
                   "ok\\n2026-12-18 10:20:30.123 pellora-server[1:1] Setting new server status: "
                   "started."},
        EscapeCase{"NothingElse", "caf\xc3\xa9 \x7f \\n %s", "caf\xc3\xa9 \x7f \\n %s"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

// A process killed right after it logged a line, with no chance to write anything more, has
// that line on its standard error: nothing logged waits for a later write.
TEST_F(StderrLog, ALineLoggedJustBeforeSigkillIsKept) {
    // The child inherits the pipe as its standard error, so the parent can still read what it
    // wrote after it has died.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static int argc = 1;
        static char name[] = "killed";
        static char* argv[] = {name, nullptr};
        // A thread with a busy event loop, as the service's.
        QCoreApplication app(argc, argv);
        SystemLog log(QStringLiteral("pellora-server"));
        log.write(QStringLiteral("the last line before the kill"));
        ::raise(SIGKILL);
        // Reached only if the signal did not kill the child. It must not run on into the other
        // tests, and WIFSIGNALED then fails in the parent.
        _exit(0);
    }
    int status = 0;
    // Waiting first makes sure that all the child wrote is in the pipe, since available() doesn't
    // wait.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(available().endsWith("] the last line before the kill\n"));
}

}  // namespace
}  // namespace pellora::platform
