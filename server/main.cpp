// pellora-server: the per-user service. This file only puts the pieces together.

#include "platform/DBusNotificationCenter.h"
#include "platform/DomainStore.h"
#include "platform/Log.h"
#include "platform/PosixIpv4Network.h"
#include "platform/QtRunLoop.h"
#include "platform/SecretServiceStore.h"
#include "platform/TerminationSignals.h"
#include "server/core/ServerHandler.h"
#include "server/link/LinkSupervisor.h"

#include <QCoreApplication>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    using namespace pellora;

    platform::SystemLog log(QStringLiteral("pellora-server"));
    platform::QtRunLoop runLoop;
    platform::JsonDomainStore domains(platform::JsonDomainStore::userConfigDirectory(), log);
    platform::PosixIpv4Network network;

    platform::SecretServiceStore credentials(log, QStringLiteral("Pellora gateway key"));
    const auto nCenter = platform::DBusNotificationCenter::connectToSessionBus(log);

    server::ServerHandler handler({runLoop, log, domains, &credentials, nCenter.get()});
    server::LinkSupervisor link(handler, runLoop, network);
    handler.attachKeepalive(&link);
    runLoop.callLater(2.0, [&handler] { handler.startServerHandler(); });

    // A stop by the service manager leaves through the destructors: connections close
    // cleanly and nothing is left half done.
    const platform::TerminationSignals termination([&log, &runLoop](int number) {
        log.write(QStringLiteral("Received signal %1, shutting down.").arg(number));
        runLoop.quit(0);
    });
    return runLoop.run();
}
