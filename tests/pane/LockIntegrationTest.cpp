// The administrator lock against a real polkitd on a private system bus.

#include "panehost/AuthorizationView.h"
#include "panehost/Translations.h"
#include "platform/linux/polkit/PolkitAuthority.h"
#include "tests/pane/RecordingLockDelegate.h"
#include "tests/pane/SystemBus.h"

#include <QApplication>
#include <QDBusConnection>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTest>
#include <QToolButton>
#include <QTranslator>
#include <QUuid>

#include <gtest/gtest.h>

#include <unistd.h>

namespace pellora::testing {
namespace {

using panehost::AuthorizationView;
using platform::PolkitAuthority;

// Puts the lock view on top of the real polkit authority and checks what a click leads to:
// unlocked, refused, or a problem text in English or German. The fixture gives each test its own
// bus and delegate; polkitd runs on that bus only where a test starts it, so its absence can be
// tested too. Answers arrive through the event loop, so every click is followed by a bounded wait.
// What an ordinary user sees is tested by running lock-probe as a separate process, since the
// tests with polkitd run as root themselves.
const QString kUnlockAction = QStringLiteral("de.brisel.pellora.prefpane.unlock");
const QString kPolicyFile =
    QStringLiteral(PELLORA_SOURCE_DIR) +
    QStringLiteral("/packaging/polkit/de.brisel.pellora.prefpane.unlock.policy");

// One connection per test, to the test's own bus.
class BusConnection {
public:
    explicit BusConnection(const QString& address)
        : name_(QUuid::createUuid().toString()),
          connection_(QDBusConnection::connectToBus(address, name_)) {}
    // Qt closes the connection once the last reference to it has gone; connection_ still holds one
    // here, so the real end comes when the members are destroyed. Tests declare the authority and
    // the view after this object, so they go first.
    ~BusConnection() { QDBusConnection::disconnectFromBus(name_); }
    const QDBusConnection& get() const { return connection_; }

private:
    // Has to stay above connection_: members are initialised in the order of declaration, and
    // connectToBus already reads this name.
    QString name_;
    QDBusConnection connection_;
};

// The host's German texts for the life of a test, as the host installs them.
class InGerman {
public:
    InGerman() {
        if (panehost::loadHostTranslations(texts_, QLocale(QLocale::German))) {
            // The application keeps only a pointer to texts_ and does not own it, so the
            // destructor has to remove it before the member goes.
            QCoreApplication::installTranslator(&texts_);
        } else {
            // A fatal ASSERT cannot be used in a constructor, so the failure is recorded and the
            // test runs on with English texts.
            ADD_FAILURE() << "no German texts for the host";
        }
    }
    ~InGerman() { QCoreApplication::removeTranslator(&texts_); }

private:
    QTranslator texts_;
};

// Tests that need a bus of their own and root. GoogleTest builds a new fixture object for each
// test, so no bus and no delegate call is carried over from one to the next. The bus is a member
// and is therefore constructed before SetUp decides whether to skip.
class LockAgainstPolkit : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "polkitd on a private system bus needs root";
        }
        // Only this path counts: a polkitd installed elsewhere makes the tests skip as well.
        if (!QFile::exists(QStringLiteral("/usr/lib/polkit-1/polkitd"))) {
            GTEST_SKIP() << "polkitd is not installed";
        }
        // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on the
        // bus.
        ASSERT_TRUE(bus.isRunning());
    }

    // Clicks the lock and waits, bounded, until the view has its answer.
    void clickAndWait(AuthorizationView& view) {
        QTest::mouseClick(view.lockButton(), Qt::LeftButton);
        // qWaitFor runs the event loop, without which the reply from the bus could not be
        // delivered. It returns at once when the state is not Asking, so the same helper serves
        // for the click that locks again.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return view.state() != AuthorizationView::State::Asking; }, 20000));
    }

    SystemBus bus;
    RecordingLockDelegate delegate;
};

TEST_F(LockAgainstPolkit, RootUnlocksWithTheInstalledActionAndLocksAgain) {
    InstalledPolkitAction action(kPolicyFile);
    ASSERT_TRUE(action.installed());
    ASSERT_TRUE(bus.startPolkit());
    BusConnection connection(bus.address());
    PolkitAuthority authority(connection.get());
    AuthorizationView view(authority, delegate);
    view.setRight(kUnlockAction);
    view.show();

    clickAndWait(view);
    EXPECT_TRUE(view.isUnlocked()) << view.problem().toStdString();
    EXPECT_EQ(view.problem(), QString());
    EXPECT_EQ(delegate.calls, QStringList{"authorize"});

    clickAndWait(view);
    EXPECT_FALSE(view.isUnlocked());
    EXPECT_EQ(delegate.calls, (QStringList{"authorize", "deauthorize"}));
}

TEST_F(LockAgainstPolkit, AnActionThatIsNotInstalledIsReportedInPlainWords) {
    ASSERT_TRUE(bus.startPolkit());
    BusConnection connection(bus.address());
    PolkitAuthority authority(connection.get());
    AuthorizationView view(authority, delegate);
    // A name of its own, so that no installed copy of the real action can interfere.
    view.setRight(QStringLiteral("de.brisel.pellora.test.never-installed-%1")
                      .arg(QUuid::createUuid().toString(QUuid::Id128)));
    view.show();

    clickAndWait(view);
    EXPECT_FALSE(view.isUnlocked());
    EXPECT_TRUE(view.problem().contains(QStringLiteral("not installed")))
        << view.problem().toStdString();
    EXPECT_TRUE(delegate.calls.isEmpty());
    // A failed question must not disable the button, or the user could not try again once the
    // action is installed.
    EXPECT_TRUE(view.lockButton()->isEnabled());
}

TEST_F(LockAgainstPolkit, AnActionThatIsNotInstalledIsReportedInGermanToo) {
    // Installed before the view exists and, being declared first, removed after it has gone, so
    // the view's whole life falls under the German texts.
    InGerman german;
    ASSERT_TRUE(bus.startPolkit());
    BusConnection connection(bus.address());
    PolkitAuthority authority(connection.get());
    AuthorizationView view(authority, delegate);
    // Kept in a variable because the expected text below quotes the random name in full.
    const QString action = QStringLiteral("de.brisel.pellora.test.never-installed-%1")
                               .arg(QUuid::createUuid().toString(QUuid::Id128));
    view.setRight(action);

    clickAndWait(view);
    EXPECT_FALSE(view.isUnlocked());
    EXPECT_EQ(view.problem(),
              QStringLiteral("Das Schloss bleibt verschlossen. Das Administratorschloss ist auf "
                             "diesem Computer nicht installiert: polkit kennt die Aktion %1 nicht.")
                  .arg(action));
}

TEST_F(LockAgainstPolkit, PolkitMissingFromTheBusIsReportedInPlainWords) {
    // The bus runs but startPolkit() is not called, so the connection works and only polkit is
    // missing. That is a different fault from an unreachable bus, which the LockWithoutSystemBus
    // tests cover.
    BusConnection connection(bus.address());
    PolkitAuthority authority(connection.get());
    AuthorizationView view(authority, delegate);
    view.setRight(kUnlockAction);

    clickAndWait(view);
    EXPECT_FALSE(view.isUnlocked());
    EXPECT_TRUE(view.problem().contains(QStringLiteral("polkit")));
    EXPECT_TRUE(view.problem().contains(QStringLiteral("cannot be reached")));
    EXPECT_TRUE(delegate.calls.isEmpty());
}

// What lock-probe printed, without the prefixes. Both strings are empty if it did not finish in
// time, which then fails the comparison with "locked".
struct ProbeAnswer {
    QString state;
    QString problem;
};

// Runs lock-probe as user nobody, who is no administrator and has no agent.
ProbeAnswer probeAsNobody(const QString& systemBus, const QStringList& options = {}) {
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The probe asks for the ordinary system bus; this variable makes Qt connect it to the test's
    // private one.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), systemBus);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The inherited values belong to the user running the tests, so the probe gets no usable home
    // and no runtime directory from them.
    environment.insert(QStringLiteral("HOME"), QStringLiteral("/nonexistent"));
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    probe.setProcessEnvironment(environment);
    // setpriv replaces itself with the probe, so the process that QProcess watches and kills is
    // the probe itself. Clearing the groups matters, since the new user would otherwise keep the
    // supplementary groups of root.
    probe.start(QStringLiteral("setpriv"),
                QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                            QStringLiteral("--clear-groups"), QStringLiteral(LOCK_PROBE_PATH)} +
                    options);
    // The probe waits up to 60 seconds for its answer, so this limit of 30 comes first and a
    // question left open ends here, not as "state asking". The second wait reaps the killed
    // process before the QProcess is destroyed.
    if (!probe.waitForFinished(30000)) {
        probe.kill();
        probe.waitForFinished(5000);
        return {};
    }
    ProbeAnswer answer;
    for (const QString& line : QString::fromUtf8(probe.readAllStandardOutput()).split(u'\n')) {
        if (line.startsWith(QStringLiteral("state "))) {
            // "state " has 6 characters and "problem " 8, so "state locked" gives "locked". The
            // pid line matches neither prefix and is passed over.
            answer.state = line.mid(6);
        } else if (line.startsWith(QStringLiteral("problem "))) {
            answer.problem = line.mid(8);
        }
    }
    return answer;
}

// polkit answers "not authorized, but a challenge would do": authentication is needed and no
// agent is there to ask for the password. The lock says that, and what to do.
TEST_F(LockAgainstPolkit, WithoutAnAgentTheLockSaysSoAndWhatToDo) {
    InstalledPolkitAction action(kPolicyFile);
    ASSERT_TRUE(action.installed());
    ASSERT_TRUE(bus.startPolkit());

    const ProbeAnswer english = probeAsNobody(bus.address());
    EXPECT_EQ(english.state, QStringLiteral("locked"));
    EXPECT_EQ(english.problem,
              QStringLiteral("The lock stays locked. No authentication agent is running, so polkit "
                             "cannot ask for an administrator's password. Start your desktop's "
                             "polkit authentication agent, or run pkttyagent in a terminal, then "
                             "click the lock again."));

    const ProbeAnswer german = probeAsNobody(bus.address(), {QStringLiteral("--german")});
    EXPECT_EQ(german.state, QStringLiteral("locked"));
    EXPECT_TRUE(german.problem.startsWith(
        QStringLiteral("Das Schloss bleibt verschlossen. Es läuft kein Legitimierungsagent")))
        << german.problem.toStdString();
    EXPECT_TRUE(german.problem.contains(QStringLiteral("pkttyagent")));
}

// Needs neither root nor polkitd, so it does without the fixture and also runs where the other
// tests skip.
TEST(LockWithoutSystemBus, StaysLockedAndSaysSo) {
    const QString name = QUuid::createUuid().toString();
    {
        // The inner scope ends the life of the view, the authority and this connection before
        // disconnectFromBus is called, so that no reference from here keeps the connection open.
        const QDBusConnection absent =
            QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), name);
        PolkitAuthority authority(absent);
        RecordingLockDelegate delegate;
        AuthorizationView view(authority, delegate);
        view.setRight(kUnlockAction);
        QTest::mouseClick(view.lockButton(), Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return view.state() != AuthorizationView::State::Asking; }, 5000));
        EXPECT_FALSE(view.isUnlocked());
        EXPECT_TRUE(view.problem().contains(QStringLiteral("system bus cannot be reached")));
    }
    QDBusConnection::disconnectFromBus(name);
}

TEST(LockWithoutSystemBus, SaysSoInGermanToo) {
    InGerman german;
    const QString name = QUuid::createUuid().toString();
    {
        const QDBusConnection absent =
            QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), name);
        PolkitAuthority authority(absent);
        RecordingLockDelegate delegate;
        AuthorizationView view(authority, delegate);
        view.setRight(kUnlockAction);
        QTest::mouseClick(view.lockButton(), Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return view.state() != AuthorizationView::State::Asking; }, 5000));
        // Only the beginning is compared: what follows the colon is a detail that the test does
        // not fix.
        EXPECT_TRUE(view.problem().startsWith(
            QStringLiteral("Das Schloss bleibt verschlossen. Der Systembus ist nicht erreichbar, "
                           "deshalb kann das Administratorschloss polkit nicht fragen: ")))
            << view.problem().toStdString();
    }
    QDBusConnection::disconnectFromBus(name);
}

TEST(ProcessStartTime, IsTheTwentySecondFieldOfTheProcessStat) {
    QFile stat(QStringLiteral("/proc/self/stat"));
    ASSERT_TRUE(stat.open(QIODevice::ReadOnly));
    const QByteArray line = stat.readAll();
    // The second field is the program's name in brackets and may itself hold spaces or brackets,
    // so the line is cut after the last one. In "4711 (a b) S 1" the rest begins with "S", which
    // is field 3 at index 0; field 22 is therefore at index 19.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    EXPECT_EQ(PolkitAuthority::processStartTime(::getpid()), fields.at(19).toULongLong());
    EXPECT_EQ(PolkitAuthority::processStartTime(-1), std::nullopt);
}

}  // namespace
}  // namespace pellora::testing

// A main of its own, because widgets need a QApplication that lives as long as the tests run. The
// platform has to be chosen before that object is constructed, since Qt reads the variable there;
// a value already set is kept.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
