#pragma once

// A blocking TCP client for tests, with an optional local address to connect from and a time
// limit on every wait.

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace pellora::testing {

class TestClient {
public:
    // Connects to `host`:`port`, from `bindAddress` when given.
    TestClient(const QString& host, uint16_t port, const QString& bindAddress = QString());
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const QByteArray& bytes);
    // True when the server closed the connection within `timeoutMs` (data read meanwhile is
    // discarded).
    bool waitForClose(int timeoutMs);
    // Ends this side's sending (a half-close) and waits until the server has closed its
    // side: the way a sender makes sure the server took the connection and read every line.
    bool finish(int timeoutMs);
    void close();
    // Closes with a reset instead of the orderly end.
    void reset();
    // The local port of this client's socket.
    uint16_t localPort() const;

private:
    int fd_ = -1;
    bool halfClosed_ = false;
};

}  // namespace pellora::testing
