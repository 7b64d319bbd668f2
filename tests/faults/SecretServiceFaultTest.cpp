// The running service with a Secret Service that is locked, or that takes every call and
// never answers: the service reads no key (one log line, never the key itself), does not hang
// its thread for more than its bound, and keeps answering on the control channel.

#include "tests/faults/FaultService.h"
#include "tests/support/BusPeer.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

const QString kKey = QStringLiteral("fault-gateway-key");
const QString kCredentialLine = QStringLiteral("Credential store:");

class SilentObject final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override { return true; }
};

// Asks for the status `times` times and returns the longest answer time in ms, or -1 when an
// answer was wrong.
qint64 slowestStatus(const FaultService& service, int times) {
    qint64 slowest = 0;
    for (int i = 0; i < times; ++i) {
        QElapsedTimer clock;
        clock.start();
        const CtlResult status = service.ctl({QStringLiteral("status")});
        if (status.exitCode != 0 || status.output != kIdleStatus) {
            return -1;
        }
        slowest = std::max(slowest, clock.elapsed());
    }
    return slowest;
}

TEST(SecretServiceFaults, ALockedKeyringGivesNoKeyOneLineAndTheServiceAnswers) {
    FaultService service;
    ASSERT_TRUE(service.bus.isRunning());
    ASSERT_TRUE(service.bus.startKeyring(service.home));
    QProcess store;
    store.setProcessEnvironment(service.home.environment(service.bus.address()));
    store.start(QStringLiteral("secret-tool"),
                {QStringLiteral("store"), QStringLiteral("--label=Pellora gateway key"),
                 QStringLiteral("service"), QStringLiteral("de.brisel.pellora.prefpane"),
                 QStringLiteral("account"), QStringLiteral("BCV_GatewayKey")});
    ASSERT_TRUE(store.waitForStarted(5000));
    store.write(kKey.toUtf8());
    store.closeWriteChannel();
    ASSERT_TRUE(store.waitForFinished(10000));
    ASSERT_EQ(store.exitCode(), 0);
    {
        BusPeer peer(service.bus.address());
        QDBusMessage lock = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
        lock << QVariant::fromValue(QList<QDBusObjectPath>{
            QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login"))});
        ASSERT_EQ(peer.bus().call(lock, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
    }
    service.home.writeSettings(idleSettings());
    ASSERT_TRUE(service.start());

    const qint64 slowest = slowestStatus(service, 3);
    EXPECT_GE(slowest, 0);
    const QStringList lines = service.messages();
    EXPECT_EQ(lines.filter(kCredentialLine).size(), 1)
        << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(lines.filter(kKey).isEmpty());
    EXPECT_TRUE(service.terminate());
}

TEST(SecretServiceFaults, ASecretServiceThatNeverAnswersHoldsTheServiceOnlyForItsBound) {
    FaultService service;
    ASSERT_TRUE(service.bus.isRunning());
    BusPeer silentService(service.bus.address());
    SilentObject silent;
    ASSERT_TRUE(silentService.bus().registerVirtualObject(
        QStringLiteral("/org/freedesktop/secrets"), &silent, QDBusConnection::SubPath));
    ASSERT_TRUE(silentService.bus().registerService(QStringLiteral("org.freedesktop.secrets")));
    service.home.writeSettings(idleSettings());
    ASSERT_TRUE(service.start());

    // Each status request reloads the settings and asks the store once more.
    const qint64 slowest = slowestStatus(service, 3);
    EXPECT_GE(slowest, 0);
    EXPECT_LT(slowest, 5000) << "ms for one status answer";
    const QStringList lines = service.messages();
    EXPECT_GE(lines.filter(QStringLiteral("did not answer")).size(), 1)
        << lines.join('\n').toStdString();
    EXPECT_TRUE(service.terminate());
    silentService.bus().unregisterService(QStringLiteral("org.freedesktop.secrets"));
}

}  // namespace
}  // namespace pellora::testing
