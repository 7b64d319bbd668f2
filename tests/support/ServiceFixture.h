#pragma once

// The built service in a temporary home with a scripts folder, on a private session bus. Every
// settings domain it writes points the Corvane at loopback.

#include "tests/support/ProgramRun.h"
#include "tests/support/SessionBus.h"
#include "tests/support/TestHome.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <memory>

namespace pellora::testing {

class ServiceFixture : public ::testing::Test {
protected:
    // `allowOtherUsers` opens the bus to every Unix user, for tests of a foreign sender.
    explicit ServiceFixture(bool allowOtherUsers = false);

    void SetUp() override;

    // The settings domain the service starts with: a Corvane at loopback that is never
    // reached, a listener on a port of the system's choosing, the scripts folder, and then
    // `settings` over them.
    QVariantMap serviceSettings(const QVariantMap& settings = {}) const;
    // Writes serviceSettings(`settings`) and starts the service on the bus.
    void start(const QVariantMap& settings);

    QString scripts() const { return home.path() + QStringLiteral("/Scripts"); }
    // Writes an executable script `name` into the scripts folder.
    void writeScript(const QString& name, const QByteArray& body) const;

    TestHome home;
    SessionBus bus;
    std::unique_ptr<ProgramRun> server;
};

}  // namespace pellora::testing
