// What a new user does with the installed programs. The programs are staged with
// `DESTDIR=... cmake --install` and run from there, in a temporary home on a private session
// bus. There is no user systemd here, so the test starts the installed pellora-server itself
// where the user unit would.

#include "common/SettingsKeys.h"
#include "tests/commands/TestClient.h"
#include "tests/support/Ports.h"
#include "tests/support/Processes.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>

namespace pellora::testing {
namespace {

QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The targets of a process's open descriptors, sorted.
QStringList descriptors(qint64 pid) {
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    QStringList targets;
    for (const QString& fd :
         fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        targets.append(QFileInfo(fds.filePath(fd)).symLinkTarget());
    }
    targets.sort();
    return targets;
}

// Processes whose environment holds `entry`, which every child of the service inherits.
QStringList processesWithEnvironment(const QByteArray& entry) {
    QStringList found;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (!pid.front().isDigit()) {
            continue;
        }
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(entry)) {
            found.append(pid);
        }
    }
    return found;
}

// The descriptors in `now` that `before` did not hold.
QStringList newDescriptors(const QStringList& before, const QStringList& now) {
    QStringList remaining = before;
    QStringList added;
    for (const QString& target : now) {
        if (!remaining.removeOne(target)) {
            added.append(target);
        }
    }
    return added;
}

struct Finished {
    int exitCode = -1;
    QString output;
};

// Runs a program to its end, at most `timeoutMs`.
Finished runToEnd(const QString& program, const QStringList& arguments,
                  const QProcessEnvironment& environment, int timeoutMs = 15000) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return {-1, QString::fromUtf8(process.readAll())};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

// The build installed into a temporary folder, the way a package build stages it.
class StagedInstall {
public:
    StagedInstall() {
        QProcess install;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DESTDIR"), dir_.path());
        install.setProcessEnvironment(environment);
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(PELLORA_CMAKE_COMMAND),
                      {QStringLiteral("--install"), QStringLiteral(PELLORA_BUILD_DIR)});
        ok_ = install.waitForFinished(60000) && install.exitStatus() == QProcess::NormalExit &&
              install.exitCode() == 0;
        log_ = QString::fromUtf8(install.readAll());
    }

    bool ok() const { return ok_; }
    const QString& log() const { return log_; }
    QString program(const QString& name) const {
        return dir_.path() + QStringLiteral(PELLORA_INSTALLED_BINDIR) + u'/' + name;
    }
    QString path(const QString& installedPath) const { return dir_.path() + installedPath; }

private:
    QTemporaryDir dir_;
    bool ok_ = false;
    QString log_;
};

TEST(InstalledPellora, ANewUsersCommandRunsTheSampleScriptAndNothingIsLeftOver) {
    const StagedInstall staged;
    ASSERT_TRUE(staged.ok()) << staged.log().toStdString();
    const TestHome home;
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    ASSERT_TRUE(bus.startKeyring(home));

    // The settings a user enters in the pane; the Corvane on loopback, where nothing answers.
    const QString scripts = home.path() + u'/' + keys::kSampleScriptsFolderName;
    const RefusingPort corvanePort;
    home.writeSettings({{QString(keys::kBplPort), 0},
                        {QString(keys::kBplRunAtStart), false},
                        {QString(keys::kBplScriptsLocation), scripts},
                        {QString(keys::kBcvHost), QStringLiteral("127.0.0.1")},
                        {QString(keys::kBcvPort), corvanePort.port()}});
    const QProcessEnvironment environment = home.environment(bus.address());
    // Every process the service starts inherits this entry, so none can hide afterwards.
    const QByteArray mark =
        "PELLORA_E2E_MARK=" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
    QProcessEnvironment serviceEnvironment = environment;
    serviceEnvironment.insert(QString::fromLatin1(mark.split('=').front()),
                              QString::fromLatin1(mark.split('=').back()));

    auto server = std::make_unique<ProgramRun>(staged.program(QStringLiteral("pellora-server")),
                                               QStringList(), serviceEnvironment);
    ASSERT_TRUE(server->started());
    const qint64 pid = server->pid();
    ASSERT_TRUE(
        server->waitForLine(QStringLiteral("Copied 2 sample scripts to ") + scripts, 10000));
    EXPECT_TRUE(QFileInfo(scripts + QStringLiteral("/hello.scpt")).isExecutable());
    ASSERT_TRUE(server->waitForLine(
        QStringLiteral("Received command from PreferencePane: BPL_GetListenerStatus"), 10000))
        << server->messages().join(u'\n').toStdString();
    const QStringList idleDescriptors = descriptors(pid);

    const Finished start = runToEnd(staged.program(QStringLiteral("pellora-ctl")),
                                    {QStringLiteral("start")}, environment);
    EXPECT_EQ(start.exitCode, 0) << start.output.toStdString();
    EXPECT_TRUE(start.output.contains(QStringLiteral("Listener: started")))
        << start.output.toStdString();
    ASSERT_TRUE(server->waitForLine(QStringLiteral("Setting new server status: started."), 5000));
    const uint16_t port = listeningPort(static_cast<pid_t>(pid));
    ASSERT_NE(port, 0);

    {
        TestClient client(QStringLiteral("127.0.0.1"), port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send("hello.scpt from-e2e\n"));
        const QString hello = home.path() + QStringLiteral("/pellora-hello.txt");
        EXPECT_TRUE(waitUntil(
            [&] { return readAll(hello).contains(QStringLiteral("Hello from Pellora: from-e2e")); },
            10000))
            << server->messages().join(u'\n').toStdString();
    }
    EXPECT_TRUE(waitUntil([&] { return childCount(pid) == 0; }, 10000))
        << childCount(pid) << " children of the service left";

    const Finished stop = runToEnd(staged.program(QStringLiteral("pellora-ctl")),
                                   {QStringLiteral("stop")}, environment);
    EXPECT_EQ(stop.exitCode, 0) << stop.output.toStdString();
    EXPECT_TRUE(stop.output.contains(QStringLiteral("Listener: stopped")))
        << stop.output.toStdString();
    // Listener, connection and Corvane link closed: the service holds nothing it did not
    // hold when it was idle.
    EXPECT_TRUE(waitUntil(
        [&] { return newDescriptors(idleDescriptors, descriptors(pid)).isEmpty(); }, 5000))
        << "left open: "
        << newDescriptors(idleDescriptors, descriptors(pid)).join(u' ').toStdString();

    server->stop();
    server.reset();
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
    EXPECT_EQ(processesWithEnvironment(mark), QStringList());
}

// The sample scripts are a welcome, given once: a user who removed the folder does not find
// it again at the service's next start.
TEST(InstalledPellora, TheSampleScriptsFolderIsMadeOnceAndNeverAgain) {
    const StagedInstall staged;
    ASSERT_TRUE(staged.ok()) << staged.log().toStdString();
    const TestHome home;
    const QString scripts = home.path() + u'/' + keys::kSampleScriptsFolderName;
    const QProcessEnvironment environment = home.environment();
    const QString idle = QStringLiteral(
        "Received command from PreferencePane: "
        "BPL_GetListenerStatus");
    {
        ProgramRun first(staged.program(QStringLiteral("pellora-server")), {}, environment);
        ASSERT_TRUE(first.waitForLine(idle, 10000)) << first.messages().join(u'\n').toStdString();
        EXPECT_TRUE(
            first.messages().contains(QStringLiteral("Copied 2 sample scripts to ") + scripts));
        EXPECT_EQ(first.stop(), 0);
    }
    ASSERT_TRUE(QDir(scripts).removeRecursively());

    ProgramRun second(staged.program(QStringLiteral("pellora-server")), {}, environment);
    ASSERT_TRUE(second.waitForLine(idle, 10000)) << second.messages().join(u'\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(scripts));
    EXPECT_TRUE(second.messages().filter(QStringLiteral("sample scripts")).isEmpty())
        << second.messages().join(u'\n').toStdString();
    EXPECT_TRUE(QFileInfo::exists(home.path() +
                                  QStringLiteral("/.local/state/pellora/sample-scripts-provided")));
    EXPECT_EQ(second.stop(), 0);
}

// The preferences host finds its pane next to itself, installed and in the build tree, and on
// its first start gives the new user the sample scripts.
TEST(InstalledPellora, PreferencesFindTheirPaneAndGiveTheSampleScripts) {
    const StagedInstall staged;
    ASSERT_TRUE(staged.ok()) << staged.log().toStdString();
    for (const QString& host : {staged.program(QStringLiteral("pellora-preferences")),
                                QStringLiteral(PELLORA_HOST_BUILD_PATH)}) {
        SCOPED_TRACE(host.toStdString());
        const TestHome home;
        SessionBus bus;
        ASSERT_TRUE(bus.isRunning());
        QProcessEnvironment environment = home.environment(bus.address());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // No service answers and no user systemd runs: the pane's request to start the
        // service shows that it was loaded, and the start itself fails harmlessly.
        ProgramRun preferences(host, {}, environment);
        ASSERT_TRUE(preferences.started());
        EXPECT_TRUE(preferences.waitForLine(QStringLiteral("Copied 2 sample scripts to ") +
                                                home.path() + u'/' + keys::kSampleScriptsFolderName,
                                            10000))
            << preferences.messages().join(u'\n').toStdString();
        EXPECT_TRUE(preferences.waitForLine(
            QStringLiteral("Brisel Pellora service not running, try to start..."), 10000))
            << preferences.messages().join(u'\n').toStdString();
        preferences.stop();
    }
}

// The installed user unit, pointed at the staged service, is one systemd accepts.
TEST(InstalledPellora, TheUserUnitVerifies) {
    const StagedInstall staged;
    ASSERT_TRUE(staged.ok()) << staged.log().toStdString();
    const QString unitPath =
        staged.path(QStringLiteral(PELLORA_INSTALLED_UNITDIR "/de.brisel.pellora.service"));
    QString unit = readAll(unitPath);
    ASSERT_TRUE(
        unit.contains(QStringLiteral("ExecStart=" PELLORA_INSTALLED_BINDIR "/pellora-server\n")))
        << unit.toStdString();
    EXPECT_TRUE(unit.contains(QStringLiteral("Restart=on-failure\n")));
    EXPECT_TRUE(unit.contains(QStringLiteral("WantedBy=default.target\n")));
    unit.replace(
        QRegularExpression(QStringLiteral("^ExecStart=.*$"), QRegularExpression::MultilineOption),
        QStringLiteral("ExecStart=") + staged.program(QStringLiteral("pellora-server")));

    QTemporaryDir dir;
    const QString copy = dir.path() + QStringLiteral("/de.brisel.pellora.service");
    {
        QFile file(copy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(unit.toUtf8());
    }
    QDir().mkpath(dir.path() + QStringLiteral("/run"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path() + QStringLiteral("/run"));
    const Finished verify =
        runToEnd(QStringLiteral("systemd-analyze"),
                 {QStringLiteral("--user"), QStringLiteral("verify"), copy}, environment);
    EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();
    EXPECT_EQ(verify.output, QString());
}

}  // namespace
}  // namespace pellora::testing
