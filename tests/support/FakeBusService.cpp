/*
 * Runs a Python script as a child process and trades newline-ended lines with it over its standard
 * streams. Output is split only inside takeLines(), so a caller that waits for a report alternates
 * that call with waitForOutput() or an event loop.
 */
#include "tests/support/FakeBusService.h"

#include "tests/support/SessionBus.h"

namespace pellora::testing {

FakeBusService::FakeBusService(const QString& script, const QString& address,
                               const QString& service) {
    process_.setProgram(QStringLiteral("/usr/bin/python3"));
    process_.setArguments({QStringLiteral(PELLORA_SOURCE_DIR "/tests/support/") + script, address});
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    // The bus name is waited for only once the process has started.
    running_ = process_.waitForStarted(5000) && waitForBusName(address, service, 10000);
}

FakeBusService::~FakeBusService() {
    stopProcess(process_);
}

void FakeBusService::send(const QByteArray& line) {
    process_.write(line + '\n');
    process_.waitForBytesWritten(1000);
}

QList<QByteArray> FakeBusService::takeLines() {
    pending_ += process_.readAllStandardOutput();
    QList<QByteArray> lines;
    qsizetype end = 0;
    // An unfinished last line stays in pending_ for the next call: "a\nb" yields "a" and keeps
    // "b".
    while ((end = pending_.indexOf('\n')) >= 0) {
        lines.append(pending_.left(end));
        pending_.remove(0, end + 1);
    }
    return lines;
}

}  // namespace pellora::testing
