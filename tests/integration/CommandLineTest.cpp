// The three programs' command lines: the help and the version end the program before it does
// anything else, and a bad call is told in one line.

#include "tests/support/BusPeer.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

// The paths come from macros set at build time, which have to expand to string literals because
// QStringLiteral takes nothing else. The tests run the built programs as processes of their own
// and judge them by exit code, output, files and bus traffic.
const QString kServer = QStringLiteral(PELLORA_SERVER_PATH);
const QString kCtl = QStringLiteral(PELLORA_CTL_PATH);
const QString kPreferences = QStringLiteral(PELLORA_PREFERENCES_PATH);
const QString kTray = QStringLiteral(PELLORA_TRAY_PATH);

// The defaults stand for a run that gave no result. An exit code of -1 equals neither the 0 nor
// the 2 that the tests expect, so such a run fails its case.
struct Finished {
    int exitCode = -1;
    QString output;
    QString errors;
};

// No shell is involved, so each argument arrives exactly as listed, including the empty list and
// the LINE with a line break in it. QProcess buffers both channels, which is why they can be read
// after the end.
Finished run(const QString& program, const QStringList& arguments,
             const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // The wait also returns false when the program could not be started. The second wait collects
    // the killed process before `process` is destroyed.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(3000);
        return {};
    }
    // An exit code means something only after a normal exit. A crash, such as Qt's abort when it
    // finds no window system, is therefore reported as -1, with whatever the program had printed
    // until then.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

// Everything below `path`, folders included.
QStringList contents(const QString& path) {
    QStringList found;
    // Hidden is needed to see dot folders such as .config, and System to see entries like sockets
    // and broken links. Without them a program could leave such things behind unnoticed.
    QDirIterator it(path, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        found.append(it.next());
    }
    // QDirIterator promises no order, so two lists of an unchanged folder compare equal for
    // certain only once sorted.
    found.sort();
    return found;
}

// The environment of a program that must not get far: a session bus it could post on, and no
// window system, so that a window would end the program with an abort.
QProcessEnvironment bareEnvironment(const TestHome& home, const SessionBus& bus) {
    QProcessEnvironment environment = home.environment(bus.address());
    // Removing a variable that is not set does nothing, so this works whether or not the home's
    // environment names a platform.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return environment;
}

struct InformationCase {
    QString program;
    QStringList arguments;
    QString output;  // what standard output begins with
};

TEST(CommandLine, TheHelpAndTheVersionArePrintedAndNothingElseHappens) {
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    BusPeer observer(bus.address());
    // Signals on the bus are not kept for late listeners, so recording is set up and flushed
    // before the first program runs.
    observer.record(QStringLiteral("de.brisel.pellora.server"));
    observer.record(QStringLiteral("de.brisel.pellora.prefpane"));
    ASSERT_TRUE(observer.center().flush());

    // With "--bogus -v" the version wins over the unknown option and the exit code is 0; "--bogus"
    // alone is a bad call in the test below. The "-platform xcb" cases pass only if the text is
    // printed before a window system is needed.
    const std::vector<InformationCase> cases = {
        {kServer, {QStringLiteral("--help")}, QStringLiteral("Usage: pellora-server [options]\n")},
        {kServer, {QStringLiteral("-h")}, QStringLiteral("Usage: pellora-server [options]\n")},
        {kServer, {QStringLiteral("--version")}, QStringLiteral("pellora-server 1.4\n")},
        {kServer,
         {QStringLiteral("--bogus"), QStringLiteral("-v")},
         QStringLiteral("pellora-server 1.4\n")},
        {kPreferences,
         {QStringLiteral("--help")},
         QStringLiteral("Usage: pellora-preferences [options]\n")},
        {kPreferences,
         {QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("-v")},
         QStringLiteral("pellora-preferences 1.4\n")},
        {kTray, {QStringLiteral("--help")}, QStringLiteral("Usage: pellora-tray [options]\n")},
        {kTray,
         {QStringLiteral("-platform"), QStringLiteral("xcb"), QStringLiteral("--version")},
         QStringLiteral("pellora-tray 1.4\n")},
        {kCtl,
         {QStringLiteral("--help")},
         QStringLiteral("Usage: pellora-ctl [options] COMMAND [ARGUMENTS]\n")},
        {kCtl,
         {QStringLiteral("help")},
         QStringLiteral("Usage: pellora-ctl [options] COMMAND [ARGUMENTS]\n")},
        {kCtl, {QStringLiteral("--version")}, QStringLiteral("pellora-ctl 1.4\n")},
        {kCtl,
         {QStringLiteral("help"), QStringLiteral("send")},
         QStringLiteral("Usage: pellora-ctl send LINE...\n")},
        {kCtl,
         {QStringLiteral("send"), QStringLiteral("--help")},
         QStringLiteral("Usage: pellora-ctl send LINE...\n")},
        {kCtl,
         {QStringLiteral("stop"), QStringLiteral("-h")},
         QStringLiteral("Usage: pellora-ctl stop\n")},
        {kCtl,
         {QStringLiteral("history"), QStringLiteral("--help")},
         QStringLiteral("Usage: pellora-ctl history [N] [--script NAME] [--failed] [--since "
                        "TIME] [-f]\n")},
        {kCtl,
         {QStringLiteral("stop-run"), QStringLiteral("--help")},
         QStringLiteral("Usage: pellora-ctl stop-run ID\n")},
    };
    for (const InformationCase& c : cases) {
        const std::string call = QFileInfo(c.program).fileName().toStdString() + ' ' +
                                 c.arguments.join(' ').toStdString();
        // Each case gets a fresh home, so anything a program leaves there is blamed on the right
        // call. The listing is taken after the home is set up, so what the setup itself made does
        // not count.
        const TestHome home;
        const QStringList before = contents(home.path());

        const Finished finished = run(c.program, c.arguments, bareEnvironment(home, bus));

        EXPECT_EQ(finished.exitCode, 0) << call << '\n' << finished.errors.toStdString();
        EXPECT_TRUE(finished.output.startsWith(c.output)) << call << '\n'
                                                          << finished.output.toStdString();
        // Standard error has to be empty, so even a warning printed by Qt fails the case.
        EXPECT_TRUE(finished.errors.isEmpty()) << call << '\n' << finished.errors.toStdString();
        // No sample scripts, no state, no settings: the home is as it was.
        EXPECT_EQ(contents(home.path()), before) << call;
    }
    // Nothing was posted, and nobody took the service's name.
    ASSERT_TRUE(observer.center().flush());
    // The observer listens across the whole loop, so a failure here shows the words posted but not
    // which call posted them.
    EXPECT_TRUE(observer.received.isEmpty()) << observer.received.join(' ').toStdString();
    // This bus name ends in "Server" with a capital, unlike the sender recorded above. Bus names
    // are case-sensitive, so the two are not interchangeable.
    EXPECT_EQ(observer.center().nameHasOwner(QStringLiteral("de.brisel.pellora.Server")), false);
}

struct BadCall {
    QString program;
    QStringList arguments;
    QString line;  // the one line on standard error
};

TEST(CommandLine, ABadCallIsToldInOneLine) {
    // No service runs on this bus. "status extra" must therefore be refused for its argument
    // before pellora-ctl looks for the service, or it would end with 1 and say that pellora-server
    // is not running.
    SessionBus bus;
    ASSERT_TRUE(bus.isRunning());
    // Commands are case-sensitive, so "STATUS" is unknown. In "send --" the dashes only end the
    // options and count as no LINE, which gives the same message as a bare "send". For "-platform
    // offscreen x" just the "x" is reported, as Qt's own option and its value are not leftover
    // arguments.
    const std::vector<BadCall> cases = {
        {kServer,
         {QStringLiteral("--bogus")},
         QStringLiteral("pellora-server: Unknown option 'bogus'. See 'pellora-server --help'.")},
        {kServer,
         {QStringLiteral("now")},
         QStringLiteral("pellora-server: takes no arguments, but was given \"now\". See "
                        "'pellora-server --help'.")},
        {kPreferences,
         {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("x")},
         QStringLiteral("pellora-preferences: takes no arguments, but was given \"x\". See "
                        "'pellora-preferences --help'.")},
        {kCtl, {}, QStringLiteral("pellora-ctl: no command given. See 'pellora-ctl help'.")},
        {kCtl,
         {QStringLiteral("STATUS")},
         QStringLiteral("pellora-ctl: unknown command \"STATUS\". See 'pellora-ctl help'.")},
        {kCtl,
         {QStringLiteral("-x"), QStringLiteral("status")},
         QStringLiteral("pellora-ctl: Unknown option 'x'. See 'pellora-ctl --help'.")},
        {kCtl,
         {QStringLiteral("status"), QStringLiteral("extra")},
         QStringLiteral("pellora-ctl: status takes no arguments, but was given \"extra\". See "
                        "'pellora-ctl help status'.")},
        {kCtl,
         {QStringLiteral("send")},
         QStringLiteral("pellora-ctl: send needs at least one LINE. See 'pellora-ctl help send'.")},
        {kCtl,
         {QStringLiteral("send"), QStringLiteral("a.scpt\nb.scpt")},
         QStringLiteral("pellora-ctl: a LINE may not hold a line break; give each command as its "
                        "own LINE. See 'pellora-ctl help send'.")},
        {kCtl,
         {QStringLiteral("history"), QStringLiteral("0")},
         QStringLiteral("pellora-ctl: N must be a whole number from 1 up: 0. See "
                        "'pellora-ctl help history'.")},
        {kCtl,
         {QStringLiteral("history"), QStringLiteral("--since")},
         QStringLiteral("pellora-ctl: --since needs a value. See 'pellora-ctl help history'.")},
        {kCtl,
         {QStringLiteral("send"), QStringLiteral("--")},
         QStringLiteral("pellora-ctl: send needs at least one LINE. See 'pellora-ctl help send'.")},
        {kCtl,
         {QStringLiteral("help"), QStringLiteral("nothing")},
         QStringLiteral("pellora-ctl: no help for \"nothing\"; help takes one COMMAND. See "
                        "'pellora-ctl help'.")},
    };
    for (const BadCall& c : cases) {
        const std::string call = QFileInfo(c.program).fileName().toStdString() + ' ' +
                                 c.arguments.join(' ').toStdString();
        const TestHome home;
        const QStringList before = contents(home.path());
        // The home's environment is used unchanged here. The preferences case picks its platform
        // on the command line, and offscreen needs no display.
        QProcessEnvironment environment = home.environment(bus.address());
        const Finished finished = run(c.program, c.arguments, environment);
        // 2 is kept for bad calls, apart from the 1 that pellora-ctl returns when it cannot reach
        // the service.
        EXPECT_EQ(finished.exitCode, 2) << call;
        // The whole of standard error is compared, with a single newline at its end, so a usage
        // text or a warning after the line fails the case.
        EXPECT_EQ(finished.errors, c.line + u'\n') << call;
        EXPECT_TRUE(finished.output.isEmpty()) << call << '\n' << finished.output.toStdString();
        EXPECT_EQ(contents(home.path()), before) << call;
    }
}

}  // namespace
}  // namespace pellora::testing
