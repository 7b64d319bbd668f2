#pragma once

// A run as the runs interface carries it: a dictionary of named values
// (de.brisel.pellora.Runs.xml lists the names).

#include "platform/RunReport.h"

#include <QList>
#include <QString>
#include <QVariantMap>

namespace pellora::platform {

inline const QString kRunsObjectPath = QStringLiteral("/de/brisel/pellora/Runs");
inline const QString kRunsInterface = QStringLiteral("de.brisel.pellora.Runs");
inline const QString kRunsNoSuchRun = QStringLiteral("de.brisel.pellora.Runs.Error.NoSuchRun");
inline const QString kRunsRefused = QStringLiteral("de.brisel.pellora.Runs.Error.Refused");

QVariantMap dictionaryOf(const RunReport& run);
// Values of another type than the contract's read as absent.
RunReport reportOf(const QVariantMap& dictionary);
QList<QVariantMap> dictionariesOf(const RunReports& runs);
RunReports reportsOf(const QList<QVariantMap>& dictionaries);

// Registers the dictionary list with Qt D-Bus; once per process is enough, more do no harm.
void registerRunTypes();

}  // namespace pellora::platform
