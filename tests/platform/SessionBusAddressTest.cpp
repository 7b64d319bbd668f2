/*
 * Checks when a bus address counts as reachable by its own user alone. Real sockets are bound in
 * temporary folders with chosen modes, and onlyOwnUserCanConnect is asked about addresses that
 * name them. The table varies the modes of folder and socket; the last test varies the form of the
 * address.
 */
#include "platform/linux/bus/SessionBusAddress.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace pellora::platform {
namespace {

// A listening Unix socket at `path` with `mode`; the descriptor, or -1.
int bindSocket(const QString& path, mode_t mode) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(path);
    // The structure starts zeroed and one byte less than its size is copied, so the path stays
    // terminated.
    std::strncpy(address.sun_path, encoded.constData(), sizeof address.sun_path - 1);
    // The mode is set after bind, which creates the socket file with the umask applied.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(encoded.constData(), mode) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// One row of the table: the modes to set and the answer expected from them.
struct PrivacyCase {
    const char* name;
    mode_t folderMode;
    mode_t socketMode;
    bool onlyOwnUser;
};

class BusSocketPrivacy : public ::testing::TestWithParam<PrivacyCase> {};

TEST_P(BusSocketPrivacy, FollowsTheSocketAndItsFolders) {
    const PrivacyCase& row = GetParam();
    QTemporaryDir parent;
    const QString folder = parent.path() + QStringLiteral("/run dir");
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    const QString socket = folder + QStringLiteral("/bus");
    const int fd = bindSocket(socket, row.socketMode);
    ASSERT_GE(fd, 0);
    // The row's mode comes after the bind, and through chmod, so the umask cannot change it.
    // QTemporaryDir makes its folder for the owner alone, so the parent is opened as well;
    // otherwise it would make each row private.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), row.folderMode), 0);
    // The parent of the temporary folder (/tmp) is open to everyone.
    ASSERT_EQ(::chmod(QFile::encodeName(parent.path()).constData(), 0755), 0);
    EXPECT_EQ(onlyOwnUserCanConnect(QStringLiteral("unix:path=") + socket), row.onlyOwnUser);
    // With the space written as the address escapes it, and with the daemon's guid.
    EXPECT_EQ(onlyOwnUserCanConnect(QStringLiteral("unix:path=") +
                                    QString(socket).replace(u' ', QStringLiteral("%20")) +
                                    QStringLiteral(",guid=0123456789abcdef")),
              row.onlyOwnUser);
    ::close(fd);
}

// Connecting needs search permission on the folders and write permission on the socket. Mode 0705
// lets others through to a 0777 socket, so the answer is false; with 0755 on both they reach the
// socket but may not write to it, so it is true.
INSTANTIATE_TEST_SUITE_P(
    SessionBusAddress, BusSocketPrivacy,
    ::testing::Values(PrivacyCase{"FolderOfTheUserAlone", 0700, 0777, true},
                      PrivacyCase{"FolderOthersMayPass", 0705, 0777, false},
                      PrivacyCase{"FolderTheGroupMayPass", 0750, 0777, false},
                      PrivacyCase{"SocketOnlyTheUserMayWrite", 0755, 0755, true},
                      PrivacyCase{"EverythingOpen", 0755, 0777, false}),
    [](const ::testing::TestParamInfo<PrivacyCase>& info) { return std::string(info.param.name); });

TEST(SessionBusAddress, AddressesWithoutAPathToCheckAreNotShownPrivate) {
    QTemporaryDir folder;
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0700), 0);
    const QString privatePath =
        QStringLiteral("unix:path=") + folder.path() + QStringLiteral("/bus");
    const int fd = bindSocket(folder.path() + QStringLiteral("/bus"), 0777);
    ASSERT_GE(fd, 0);
    // Shows that this folder and socket do pass, so the refusals below come from the addresses.
    ASSERT_TRUE(onlyOwnUserCanConnect(privatePath));
    EXPECT_FALSE(onlyOwnUserCanConnect(QStringLiteral("unix:abstract=/tmp/dbus-abc")));
    EXPECT_FALSE(onlyOwnUserCanConnect(QStringLiteral("tcp:host=127.0.0.1,port=4000")));
    // An address may list alternatives separated by semicolons, and one that is not private spoils
    // the whole list.
    EXPECT_FALSE(onlyOwnUserCanConnect(privatePath + QStringLiteral(";tcp:host=127.0.0.1,port=1")));
    EXPECT_FALSE(onlyOwnUserCanConnect(QStringLiteral("unix:path=") + folder.path() +
                                       QStringLiteral("/missing")));
    EXPECT_FALSE(onlyOwnUserCanConnect(QString()));
    ::close(fd);
}

}  // namespace
}  // namespace pellora::platform
