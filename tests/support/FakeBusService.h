#pragma once

// One of the stand-in bus services beside this file (fake-*.py) run on a private bus: started
// with the bus's address, told commands a line each on its standard input, its reports read a
// line each from its standard output.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>

namespace pellora::testing {

class FakeBusService {
public:
    // Starts tests/support/`script` on the bus at `address` and waits until it owns
    // `service`; see running().
    FakeBusService(const QString& script, const QString& address, const QString& service);
    ~FakeBusService();
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    bool running() const { return running_; }
    bool ended() const { return process_.state() == QProcess::NotRunning; }

    // Writes `line` and its newline to the stand-in's standard input.
    void send(const QByteArray& line);
    // The whole lines reported since the last call, without their newlines.
    QList<QByteArray> takeLines();
    // Waits for more output, at most `timeoutMs`.
    void waitForOutput(int timeoutMs) { process_.waitForReadyRead(timeoutMs); }

private:
    QProcess process_;
    QByteArray pending_;
    bool running_ = false;
};

}  // namespace pellora::testing
