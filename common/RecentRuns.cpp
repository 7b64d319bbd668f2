#include "common/RecentRuns.h"

#include "common/RunRecord.h"
#include "common/Settings.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace pellora::recentruns {

namespace {

const QString kStarted = QStringLiteral("started");
const QString kScript = QStringLiteral("script");
const QString kArguments = QStringLiteral("arguments");
const QString kArgumentCount = QStringLiteral("argumentCount");
const QString kSocket = QStringLiteral("socket");
const QString kEnd = QStringLiteral("end");
const QString kCode = QStringLiteral("code");
const QString kSignalled = QStringLiteral("signalled");
const QString kStartError = QStringLiteral("startError");
const QString kRunTimeMs = QStringLiteral("runTimeMs");

// `text` in at most `longest` bytes of UTF-8, cut at a character and marked when cut.
QString cut(const QString& text, qsizetype longest) {
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= longest) {
        return text;
    }
    const QByteArray mark = QStringLiteral("…").toUtf8();
    qsizetype end = longest - mark.size();
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) {
        --end;
    }
    bytes.truncate(end);
    return QString::fromUtf8(bytes + mark);
}

}  // namespace

QString filePath() {
    return settings::stateFolder() + QStringLiteral("/recent-runs.jsonl");
}

QByteArray encode(const Run& run) {
    QJsonObject object{
        {kStarted,
         QDateTime::fromMSecsSinceEpoch(run.startedMs, Qt::UTC).toString(Qt::ISODateWithMs)},
        {kScript, cut(run.script, kLongestScript)},
        {kArguments, cut(run.arguments, kLongestArguments)},
        {kArgumentCount, static_cast<qint64>(run.argumentCount)},
        {kSocket, static_cast<qint64>(run.socket)},
        {kEnd, run.end},
        {kCode, static_cast<qint64>(run.code)},
        {kRunTimeMs, static_cast<qint64>(run.runTimeMs)},
    };
    if (!run.startError.isEmpty()) {
        object.insert(kStartError, run.startError);
    }
    if (run.signalled) {
        object.insert(kSignalled, true);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<Run> decode(QByteArrayView line) {
    if (line.endsWith('\n')) {
        line.chop(1);
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const QDateTime started =
        QDateTime::fromString(object.value(kStarted).toString(), Qt::ISODateWithMs);
    const QJsonValue script = object.value(kScript);
    const QJsonValue end = object.value(kEnd);
    const QJsonValue runTime = object.value(kRunTimeMs);
    if (!started.isValid() || !script.isString() || script.toString().isEmpty() ||
        !end.isString() || !runTime.isDouble()) {
        return std::nullopt;
    }
    Run run;
    run.startedMs = started.toMSecsSinceEpoch();
    run.script = script.toString();
    run.arguments = object.value(kArguments).toString(QStringLiteral("()"));
    run.argumentCount = object.value(kArgumentCount).toInteger();
    run.socket = object.value(kSocket).toInteger();
    run.end = end.toString();
    run.code = object.value(kCode).toInteger();
    // Records written before the field was: a killed run's code is its signal.
    run.signalled =
        object.value(kSignalled).toBool() || run.end == QLatin1String(runrecord::kEndKilled);
    run.startError = object.value(kStartError).toString();
    run.runTimeMs = runTime.toInteger();
    return run;
}

}  // namespace pellora::recentruns
