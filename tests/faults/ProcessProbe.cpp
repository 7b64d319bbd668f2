/*
 * Answers each question from Linux's /proc at the moment of the call and keeps no state about a
 * process, so two results can describe different moments. The numeric results are -1 when the
 * process's entry cannot be read, while the list of children just leaves such a process out.
 */
#include "tests/faults/ProcessProbe.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <unistd.h>

namespace pellora::testing {

namespace {

// The fields of /proc/PID/stat after the command name, which may hold spaces.
QStringList statFields(pid_t pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QString text = QString::fromLatin1(file.readAll());
    // The name may itself hold a ')', so the last one counts: in "7 (a) b) S 1" the fields start
    // at "S", two characters past it.
    const qsizetype end = text.lastIndexOf(QLatin1Char(')'));
    if (end < 0) {
        return {};
    }
    return text.mid(end + 2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

}  // namespace

int openDescriptors(pid_t pid) {
    const QDir dir(QStringLiteral("/proc/%1/fd").arg(pid));
    if (!dir.exists()) {
        return -1;
    }
    // QDir::System keeps descriptors on pipes, sockets and devices in the count.
    return static_cast<int>(
        dir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

QList<pid_t> childrenOf(pid_t pid) {
    QList<pid_t> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        const pid_t candidate = static_cast<pid_t>(entry.toInt(&numeric));
        if (!numeric) {
            continue;
        }
        // Field 4 of stat is the parent; after the name it is the second field.
        const QStringList fields = statFields(candidate);
        // A process that ended since the listing gives no fields and is passed over.
        if (fields.size() > 1 && fields[1].toInt() == pid) {
            children.append(candidate);
        }
    }
    return children;
}

long long residentKb(pid_t pid) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    static const QRegularExpression rss(QStringLiteral("^VmRSS:\\s+(\\d+) kB"),
                                        QRegularExpression::MultilineOption);
    const auto match = rss.match(QString::fromLatin1(file.readAll()));
    // A zombie has a status file without a VmRSS line and gives -1 too.
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

}  // namespace pellora::testing
