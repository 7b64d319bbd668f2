/*
 * Converts run reports to the named-value maps sent over D-Bus and back. Both directions share the
 * keys below and must agree on each value's exact type, since reading does no conversion. The list
 * functions apply the single-run ones in order, and registerRunTypes() must have run before a list
 * of maps is sent or read.
 */
#include "platform/linux/bus/RunDictionary.h"

#include <QDBusMetaType>

namespace pellora::platform {

namespace {

const QString kId = QStringLiteral("id");
const QString kScript = QStringLiteral("script");
const QString kArguments = QStringLiteral("arguments");
const QString kStarted = QStringLiteral("started");
const QString kPid = QStringLiteral("pid");
const QString kQueued = QStringLiteral("queued");
const QString kEnd = QStringLiteral("end");
const QString kCode = QStringLiteral("code");
const QString kSignalled = QStringLiteral("signalled");
const QString kStartError = QStringLiteral("startError");
const QString kRunTime = QStringLiteral("runTime");
const QString kOutput = QStringLiteral("output");

// Compares the stored type exactly instead of letting QVariant convert. A pid stored as a 32-bit
// int 42 therefore reads as 0, the same as a missing key, and a text "42" does too.
template <typename Value>
Value valueOf(const QVariantMap& dictionary, const QString& key) {
    const QVariant value = dictionary.value(key);
    return value.metaType() == QMetaType::fromType<Value>() ? value.value<Value>() : Value{};
}

}  // namespace

QVariantMap dictionaryOf(const RunReport& run) {
    // The integer types are spelled out so that each value carries the very type reportOf asks
    // for, whatever the field's own type is.
    QVariantMap dictionary{
        {kId, QVariant::fromValue<qulonglong>(run.id)},
        {kScript, run.script},
        {kArguments, run.arguments},
        {kStarted, QVariant::fromValue<qlonglong>(run.startedMs)},
        {kPid, QVariant::fromValue<qlonglong>(run.processId)},
        {kQueued, run.queued},
    };
    // An empty end marks a run that has not ended. Its code, runTime and the other results are
    // left out, even if set, and read back as zero, false or empty.
    if (!run.end.isEmpty()) {
        dictionary.insert(kEnd, run.end);
        dictionary.insert(kCode, QVariant::fromValue<qlonglong>(run.code));
        dictionary.insert(kSignalled, run.signalled);
        dictionary.insert(kStartError, run.startError);
        dictionary.insert(kRunTime, QVariant::fromValue<qlonglong>(run.runTimeMs));
        dictionary.insert(kOutput, run.output);
    }
    return dictionary;
}

// Never fails: an empty map gives a report with id 0 and empty texts, so a caller who must tell a
// missing run from a real one has to check for that.
RunReport reportOf(const QVariantMap& dictionary) {
    RunReport run;
    run.id = valueOf<qulonglong>(dictionary, kId);
    run.script = valueOf<QString>(dictionary, kScript);
    run.arguments = valueOf<QString>(dictionary, kArguments);
    run.startedMs = valueOf<qlonglong>(dictionary, kStarted);
    run.processId = valueOf<qlonglong>(dictionary, kPid);
    run.queued = valueOf<bool>(dictionary, kQueued);
    run.end = valueOf<QString>(dictionary, kEnd);
    run.code = valueOf<qlonglong>(dictionary, kCode);
    run.signalled = valueOf<bool>(dictionary, kSignalled);
    run.startError = valueOf<QString>(dictionary, kStartError);
    run.runTimeMs = valueOf<qlonglong>(dictionary, kRunTime);
    run.output = valueOf<QString>(dictionary, kOutput);
    return run;
}

QList<QVariantMap> dictionariesOf(const RunReports& runs) {
    QList<QVariantMap> dictionaries;
    dictionaries.reserve(static_cast<qsizetype>(runs.size()));
    for (const RunReport& run : runs) {
        dictionaries.append(dictionaryOf(run));
    }
    return dictionaries;
}

RunReports reportsOf(const QList<QVariantMap>& dictionaries) {
    RunReports runs;
    runs.reserve(static_cast<size_t>(dictionaries.size()));
    for (const QVariantMap& dictionary : dictionaries) {
        runs.push_back(reportOf(dictionary));
    }
    return runs;
}

void registerRunTypes() {
    // Qt D-Bus knows a single QVariantMap by itself, but not a list of them.
    qDBusRegisterMetaType<QList<QVariantMap>>();
}

}  // namespace pellora::platform
