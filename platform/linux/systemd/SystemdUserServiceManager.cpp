/*
 * Runs one systemctl process for each request and hands the outcome to a callback instead of
 * waiting for it. The requests differ in their arguments and in what they make of the output;
 * runSystemctl() owns the process, its deadline and the single answer. What a failed run wrote to
 * standard error becomes one sentence in failureSentence(), and a unit's state is read from
 * standard output by parseState(). Answers come from Qt signals, so the thread needs a running
 * event loop.
 */
#include "platform/linux/systemd/SystemdUserServiceManager.h"

#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace pellora::platform {

namespace {

// What systemctl wrote on a failure, as one sentence: its reports of what it did on the way
// ("Created symlink …", "Removed …") are left out, and what remains ends in a full stop.
QString failureSentence(const QString& written) {
    // "Created symlink a.\nUnit x not found\n" gives "Unit x not found."; output of nothing but
    // such reports gives an empty string, on which runSystemctl() falls back to the exit code.
    QStringList said;
    for (const QString& line : written.split(QLatin1Char('\n'))) {
        const QString text = line.trimmed();
        if (!text.isEmpty() && !text.startsWith(QLatin1String("Created symlink")) &&
            !text.startsWith(QLatin1String("Removed "))) {
            said.append(text);
        }
    }
    QString sentence = said.join(QLatin1Char(' '));
    if (!sentence.isEmpty() && !sentence.endsWith(QLatin1Char('.'))) {
        sentence.append(QLatin1Char('.'));
    }
    return sentence;
}

}  // namespace

SystemdUserServiceManager::SystemdUserServiceManager(QString systemctl,
                                                     std::chrono::milliseconds timeout)
    : systemctl_(std::move(systemctl)), timeout_(timeout) {}

void SystemdUserServiceManager::enableAndStart(const QString& unit, Completion completion) {
    runSystemctl(
        {QStringLiteral("--user"), QStringLiteral("enable"), QStringLiteral("--now"), unit},
        [completion = std::move(completion)](const Status& status, const QByteArray&) {
            completion(status);
        });
}

void SystemdUserServiceManager::readState(const QString& unit, StateAnswer answer) {
    runSystemctl(
        {QStringLiteral("--user"), QStringLiteral("show"),
         QStringLiteral("--property=ActiveState,SubState,Result,StatusText,NRestarts"), unit},
        [answer = std::move(answer)](const Status& status, const QByteArray& output) {
            // Output is parsed only after a success; a failure comes with a default-constructed
            // state, so the status has to be looked at first.
            answer(status, status.ok() ? parseState(output) : UnitState{});
        });
}

void SystemdUserServiceManager::resetFailed(const QString& unit, Completion completion) {
    runSystemctl({QStringLiteral("--user"), QStringLiteral("reset-failed"), unit},
                 [completion = std::move(completion)](const Status& status, const QByteArray&) {
                     completion(status);
                 });
}

UnitState SystemdUserServiceManager::parseState(const QByteArray& shown) {
    UnitState state;
    for (const QByteArray& line : shown.split('\n')) {
        const qsizetype equals = line.indexOf('=');
        // Skips the empty piece after the last line feed and lines without a name. Only the first
        // '=' splits, so "StatusText=a=b" keeps "a=b".
        if (equals <= 0) {
            continue;
        }
        const QByteArray name = line.first(equals);
        const QString value = QString::fromUtf8(line.sliced(equals + 1));
        if (name == "ActiveState") {
            state.activeState = value;
        } else if (name == "SubState") {
            state.subState = value;
        } else if (name == "Result") {
            state.result = value;
        } else if (name == "StatusText") {
            state.statusText = value;
        } else if (name == "NRestarts") {
            // Text that is not a number gives 0.
            state.restarts = value.toUInt();
        }
    }
    return state;
}

void SystemdUserServiceManager::runSystemctl(
    const QStringList& arguments, std::function<void(const Status&, const QByteArray&)> done) {
    auto* process = new QProcess(this);
    // A child of the process object, so it is deleted with it and cannot fire afterwards.
    auto* deadline = new QTimer(process);
    // Whichever comes first, the end of systemctl, an error or the deadline, answers; later
    // ones do not. The process object goes once the program has ended.
    auto pending =
        std::make_shared<std::function<void(const Status&, const QByteArray&)>>(std::move(done));
    const auto answer = [pending](const Status& status, const QByteArray& output) {
        if (*pending) {
            // Emptied before the call, as a moved-from std::function may still hold a target: a
            // later signal, or one raised while the completion runs, then finds nothing to call.
            const auto completion = std::move(*pending);
            *pending = nullptr;
            completion(status, output);
        }
    };
    connect(process, &QProcess::finished, this,
            [process, answer](int exitCode, QProcess::ExitStatus exitStatus) {
                // Deletion waits for the event loop, so the output can still be read below.
                process->deleteLater();
                if (exitStatus == QProcess::NormalExit && exitCode == 0) {
                    answer(Status::success(), process->readAllStandardOutput());
                    return;
                }
                const QString said =
                    failureSentence(QString::fromLocal8Bit(process->readAllStandardError()));
                answer(Status::failure(
                           !said.isEmpty() ? said
                           : exitStatus == QProcess::NormalExit
                               ? QStringLiteral("systemctl ended with exit code %1.").arg(exitCode)
                               : QStringLiteral("systemctl ended abnormally.")),
                       {});
            });
    connect(process, &QProcess::errorOccurred, this, [process, answer](QProcess::ProcessError e) {
        // Only a failed start is not followed by finished(); a crash is, and gets its answer
        // there.
        if (e == QProcess::FailedToStart) {
            process->deleteLater();
            answer(Status::failure(process->errorString()), {});
        }
    });
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [process, answer, timeout = timeout_] {
        answer(Status::failure(QStringLiteral("systemctl did not finish within %1 s.")
                                   .arg(std::chrono::duration<double>(timeout).count())),
               {});
        // The kill leads to finished(), which releases the process; the answer given there is
        // dropped, as the deadline has already used it up.
        process->kill();
    });
    // A read of standard input meets end of file at once instead of waiting on a pipe that nobody
    // writes to.
    process->setStandardInputFile(QProcess::nullDevice());
    process->start(systemctl_, arguments);
    deadline->start(timeout_);
}

}  // namespace pellora::platform
