#pragma once

// The built fake Corvane (tools/fake-corvane) on a free loopback port, with the lines it
// reports on standard output.

#include <QProcess>
#include <QStringList>

namespace pellora::testing {

class FakeCorvane {
public:
    // Extra serve-mode options, e.g. {"--auth", "silent"}; it listens on `address`, a
    // loopback address; `launcher` is the command that runs it, e.g.
    // {"ip", "netns", "exec", NAME}, or nothing.
    explicit FakeCorvane(const QStringList& arguments,
                         const QString& address = QStringLiteral("127.0.0.1"),
                         const QStringList& launcher = {});
    ~FakeCorvane();
    FakeCorvane(const FakeCorvane&) = delete;
    FakeCorvane& operator=(const FakeCorvane&) = delete;

    // The port it listens on, or 0 when it did not come up.
    int port() const { return port_; }
    qint64 pid() const { return process_.processId(); }
    // Closes every open connection (SIGUSR1).
    void closeConnections();
    // Leaves every open connection unanswered and unread without closing it (SIGUSR2).
    void forgetConnections();
    int countLines(const QString& text);
    bool waitForLines(const QString& text, int count, int timeoutMs);
    bool waitForLine(const QString& text, int timeoutMs) {
        return waitForLines(text, 1, timeoutMs);
    }

private:
    void collect();

    QProcess process_;
    QByteArray pending_;
    QStringList lines_;
    int port_ = 0;
};

}  // namespace pellora::testing
