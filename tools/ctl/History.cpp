#include "tools/ctl/History.h"

#include "common/RunRecord.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <string.h>

#include <cstdio>

namespace pellora::ctl {

namespace {

// journalctl gives a field as a string, or as an array of bytes when it is not text.
QString field(const QJsonObject& entry, const char* name) {
    const QJsonValue value = entry.value(QLatin1String(name));
    return value.isString() ? value.toString() : QString();
}

QString describeEnd(const QJsonObject& entry) {
    const QString end = field(entry, runrecord::kRunEnd);
    if (end == QLatin1String(runrecord::kEndExited)) {
        return QStringLiteral("status ") + field(entry, runrecord::kExitStatus);
    }
    if (end == QLatin1String(runrecord::kEndKilled)) {
        const QString number = field(entry, runrecord::kSignal);
        const char* name = sigabbrev_np(number.toInt());
        return name == nullptr
                   ? QStringLiteral("signal ") + number
                   : QStringLiteral("signal %1 (SIG%2)").arg(number, QLatin1String(name));
    }
    if (end == QLatin1String(runrecord::kEndStillRunning)) {
        return QStringLiteral("still running at stop");
    }
    if (end == QLatin1String(runrecord::kEndNotStarted)) {
        return QStringLiteral("not started (%1)").arg(field(entry, runrecord::kStartError));
    }
    return end.isEmpty() ? QStringLiteral("?") : end;
}

void writeLine(FILE* stream, const QString& text) {
    std::fputs(text.toUtf8().append('\n').constData(), stream);
}

const char* const kWhereToLook =
    "pellora-ctl: no run of a script could be read from the journal.\n"
    "pellora-server records every run as a line of its log, such as\n"
    "  Script /path/to/x.scpt ended with status 0 after 12 ms.\n"
    "Started by systemd, it logs to the journal (journalctl --user -u de.brisel.pellora);\n"
    "started by hand, to its standard error, and to syslog where a syslog daemon runs.\n";

}  // namespace

QStringList describeRunRecords(const QByteArray& journalJson) {
    QStringList lines;
    for (const QByteArray& line : journalJson.split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (field(entry, runrecord::kMessageIdField) != QLatin1String(runrecord::kMessageId)) {
            continue;
        }
        bool known = false;
        const qint64 microseconds = field(entry, "__REALTIME_TIMESTAMP").toLongLong(&known);
        const QString time = known ? QDateTime::fromMSecsSinceEpoch(microseconds / 1000)
                                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                   : QStringLiteral("?");
        const QString arguments = field(entry, runrecord::kArguments);
        const QString runTime = field(entry, runrecord::kRunTimeMs);
        lines.append(
            QStringLiteral("%1  %2%3  %4  %5 ms")
                .arg(time, field(entry, runrecord::kScript),
                     arguments == QLatin1String("()") || arguments.isEmpty() ? QString()
                                                                             : u' ' + arguments,
                     describeEnd(entry), runTime.isEmpty() ? QStringLiteral("?") : runTime));
    }
    return lines;
}

QStringList journalArguments(int count) {
    return {QStringLiteral("--user"),
            QStringLiteral("--unit=") + QLatin1String(runrecord::kServiceUnit),
            QLatin1String(runrecord::kMessageIdField) + u'=' + QLatin1String(runrecord::kMessageId),
            QStringLiteral("--lines=%1").arg(count),
            QStringLiteral("--output=json"),
            QStringLiteral("--no-pager"),
            QStringLiteral("--quiet")};
}

int printHistory(int count) {
    const QString journalctl = QStandardPaths::findExecutable(QStringLiteral("journalctl"));
    QStringList lines;
    if (!journalctl.isEmpty()) {
        QProcess reader;
        reader.setStandardErrorFile(QProcess::nullDevice());
        reader.start(journalctl, journalArguments(count));
        if (reader.waitForFinished(10000) && reader.exitStatus() == QProcess::NormalExit &&
            reader.exitCode() == 0) {
            lines = describeRunRecords(reader.readAllStandardOutput());
        } else {
            reader.kill();
            reader.waitForFinished(1000);
        }
    }
    if (lines.isEmpty()) {
        std::fputs(kWhereToLook, stderr);
        return 1;
    }
    for (const QString& line : lines) {
        writeLine(stdout, line);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace pellora::ctl
