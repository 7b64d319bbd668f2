/*
 * Reads the children of a process from /proc and offers two ways to wait: blocking until a child
 * ends, or checking a condition repeatedly. The /proc readers take a snapshot, and a thread or
 * child that vanishes while they read is skipped.
 */
#include "tests/support/Processes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace pellora::testing {

std::vector<pid_t> childrenOf(qint64 pid) {
    std::vector<pid_t> children;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    // The kernel lists children under the thread that created them, so every thread's list is
    // needed.
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile list(tasks + u'/' + task + QStringLiteral("/children"));
        if (!list.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray& child : list.readAll().split(' ')) {
            // The list ends with a space, so "12 34 " splits into 12, 34 and an empty part.
            if (!child.trimmed().isEmpty()) {
                children.push_back(static_cast<pid_t>(child.trimmed().toInt()));
            }
        }
    }
    return children;
}

std::vector<pid_t> ownChildren() {
    return childrenOf(getpid());
}

int childCount(qint64 pid) {
    return static_cast<int>(childrenOf(pid).size());
}

int ownChildCount() {
    return childCount(getpid());
}

QString ownChildStates() {
    QString states;
    for (const pid_t child : ownChildren()) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray text = stat.readAll();
            // The command name stands in parentheses and may itself contain spaces or a
            // parenthesis, so the state is looked for after the last one.
            states += QChar::fromLatin1(text.mid(text.lastIndexOf(')') + 2, 1).at(0));
        }
    }
    return states;
}

bool waitForEnd(pid_t pid) {
    siginfo_t info{};
    int result = 0;
    // WNOWAIT leaves the child a zombie, so its owner can still collect the status. There is no
    // time limit.
    while ((result = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 &&
           errno == EINTR) {
    }
    return result == 0;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // Tested only after the condition failed, so a timeout of 0 still checks once.
        if (deadline.hasExpired()) {
            return false;
        }
        if (QCoreApplication::instance() != nullptr) {
            QEventLoop loop;
            QTimer::singleShot(10, &loop, &QEventLoop::quit);
            loop.exec();
        } else {
            QThread::msleep(10);
        }
    }
    return true;
}

}  // namespace pellora::testing
