#pragma once

// A private D-Bus system bus, made from the machine's own system bus configuration, with
// polkitd on it if asked; both live as long as the object. Needs root, as polkitd does.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace pellora::testing {

class SystemBus {
public:
    SystemBus();
    ~SystemBus();

    bool isRunning() const { return !address_.isEmpty(); }
    const QString& address() const { return address_; }
    // Starts polkitd on this bus; false when it does not take its name within a few seconds.
    bool startPolkit();

private:
    QTemporaryDir dir_;
    QProcess daemon_;
    QProcess polkit_;
    QString address_;
};

// A polkit action file copied into polkitd's folder under a name of its own, removed again
// when the object goes. Files that someone else put there are never touched.
class InstalledPolkitAction {
public:
    explicit InstalledPolkitAction(const QString& policyFile);
    ~InstalledPolkitAction();

    bool installed() const { return !path_.isEmpty(); }

private:
    QString path_;
};

}  // namespace pellora::testing
