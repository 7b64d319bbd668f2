/*
 * Runs the service's program as a child process against a temporary home and a private bus.
 * SetUp() must find the bus up and makes the scripts folder, and a test then calls start(), which
 * writes the settings before it launches the program. The server is declared after the bus and the
 * home, so it is destroyed, and thereby stopped, while both still exist.
 */
#include "tests/support/ServiceFixture.h"

#include <QDir>
#include <QFile>

namespace pellora::testing {

ServiceFixture::ServiceFixture(bool allowOtherUsers) : bus(allowOtherUsers) {}

void ServiceFixture::SetUp() {
    ASSERT_TRUE(bus.isRunning());
    ASSERT_TRUE(QDir().mkpath(scripts()));
}

QVariantMap ServiceFixture::serviceSettings(const QVariantMap& settings) const {
    QVariantMap domain{{QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.2")},
                       {QStringLiteral("BCV_Port"), 9},
                       {QStringLiteral("BPL_Port"), 0},
                       {QStringLiteral("BPL_RunAtStart"), true},
                       {QStringLiteral("BPL_ScriptsLocation"), scripts()}};
    // Inserting a map replaces the keys already present: a test's BPL_Port of 7016 wins over the
    // 0, and defaults it does not name stay.
    domain.insert(settings);
    return domain;
}

void ServiceFixture::start(const QVariantMap& settings) {
    home.writeSettings(serviceSettings(settings));
    server = std::make_unique<ProgramRun>(QStringLiteral(PELLORA_SERVER_PATH), QStringList(),
                                          home.environment(bus.address()));
    ASSERT_TRUE(server->started());
}

void ServiceFixture::writeScript(const QString& name, const QByteArray& body) const {
    QFile file(scripts() + u'/' + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

}  // namespace pellora::testing
