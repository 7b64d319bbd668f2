/*
 * Builds network namespaces by running the ip tool, one command per step, and removes them in the
 * destructors. Setup stops at the first step that fails and leaves the ok or ready flag false, so
 * callers must check that flag before using the namespace. Without root, no setup command is run.
 */
#include "tests/support/NetworkNamespaces.h"

#include <QProcess>

#include <unistd.h>

namespace pellora::testing {

namespace {

// Names unique to this process and object.
QString uniqueId() {
    static int sequence = 0;
    // The process id separates concurrent test processes and the counter separates objects within
    // one, as in 1234-0 and 1234-1.
    return QStringLiteral("%1-%2").arg(::getpid()).arg(sequence++);
}

}  // namespace

bool runIp(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("ip"), arguments);
    // A tool that cannot be started, crashes, takes over 20 seconds or exits with a nonzero code
    // counts as failure. Its output goes to the test's own.
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

NetworkNamespace::NetworkNamespace() : name_(QStringLiteral("pellora-ns-") + uniqueId()) {
    ok_ = ::geteuid() == 0 && runIp({QStringLiteral("netns"), QStringLiteral("add"), name_}) &&
          in({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
              QStringLiteral("up")});
}

NetworkNamespace::~NetworkNamespace() {
    // Also runs after a failed setup; ip then finds nothing to delete and the result is ignored.
    runIp({QStringLiteral("netns"), QStringLiteral("del"), name_});
}

QStringList NetworkNamespace::launcher() const {
    return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), name_};
}

bool NetworkNamespace::in(const QStringList& arguments) const {
    return runIp(QStringList{QStringLiteral("-n"), name_} + arguments);
}

NamespacePair::NamespacePair() {
    const QString id = uniqueId();
    service_ = QStringLiteral("pellora-svc-") + id;
    corvane_ = QStringLiteral("pellora-corv-") + id;
    // Interface names have at most 15 characters.
    const QString shortId = QString::number(::getpid() % 100000) + id.section(u'-', 1);
    serviceLink_ = QStringLiteral("vps") + shortId;
    const QString corvaneLink = QStringLiteral("vpc") + shortId;
    // Both ends of the pair are created in the current namespace, so their names must be unique
    // there too. Addresses are set and links brought up only after the move, since moving an
    // interface to another namespace takes it down and drops its addresses.
    ready_ = ::geteuid() == 0 && runIp({"netns", "add", service_}) &&
             runIp({"netns", "add", corvane_}) &&
             runIp({"link", "add", serviceLink_, "type", "veth", "peer", "name", corvaneLink}) &&
             runIp({"link", "set", serviceLink_, "netns", service_}) &&
             runIp({"link", "set", corvaneLink, "netns", corvane_}) &&
             runIp({"-n", service_, "addr", "add", kServiceAddress + QStringLiteral("/24"), "dev",
                    serviceLink_}) &&
             runIp({"-n", corvane_, "addr", "add", kCorvaneAddress + QStringLiteral("/24"), "dev",
                    corvaneLink}) &&
             runIp({"-n", service_, "link", "set", "lo", "up"}) &&
             runIp({"-n", corvane_, "link", "set", "lo", "up"}) &&
             runIp({"-n", service_, "link", "set", serviceLink_, "up"}) &&
             runIp({"-n", corvane_, "link", "set", corvaneLink, "up"});
}

NamespacePair::~NamespacePair() {
    // Deleting a namespace also deletes its end of the veth pair, and with it the other.
    runIp({"netns", "del", service_});
    runIp({"netns", "del", corvane_});
}

QStringList NamespacePair::inService() const {
    return {"ip", "netns", "exec", service_};
}

QStringList NamespacePair::inCorvane() const {
    return {"ip", "netns", "exec", corvane_};
}

bool NamespacePair::service(const QStringList& arguments) const {
    return runIp(QStringList{QStringLiteral("-n"), service_} + arguments);
}

}  // namespace pellora::testing
