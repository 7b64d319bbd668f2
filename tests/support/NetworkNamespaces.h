#pragma once

// Private network namespaces for tests that need a network of their own (root and `ip netns`):
// one with only loopback up, or two joined by a veth pair with addresses from 198.18.0.0/15
// that exist only there. Removed again in every case.

#include <QString>
#include <QStringList>

namespace pellora::testing {

// Runs `ip ARGUMENTS...`; true when it succeeded.
bool runIp(const QStringList& arguments);

class NetworkNamespace {
public:
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool ok() const { return ok_; }
    // The command that runs a program inside: {"ip", "netns", "exec", NAME}.
    QStringList launcher() const;
    // Runs `ip -n NAME ARGUMENTS...`.
    bool in(const QStringList& arguments) const;

private:
    QString name_;
    bool ok_ = false;
};

// The service's namespace and the Corvane's, as two computers on one link.
class NamespacePair {
public:
    NamespacePair();
    ~NamespacePair();
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    bool ready() const { return ready_; }
    QStringList inService() const;
    QStringList inCorvane() const;
    // Runs `ip -n SERVICE ARGUMENTS...`.
    bool service(const QStringList& arguments) const;
    // The service's end of the link.
    const QString& serviceLink() const { return serviceLink_; }

    static inline const QString kServiceAddress = QStringLiteral("198.18.0.1");
    static inline const QString kCorvaneAddress = QStringLiteral("198.18.0.2");

private:
    QString service_;
    QString corvane_;
    QString serviceLink_;
    bool ready_ = false;
};

}  // namespace pellora::testing
