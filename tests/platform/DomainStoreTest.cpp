/*
 * Checks a settings store that keeps each domain as a JSON file, using a real file in a temporary
 * folder. Some tests write through the store and read back; others put raw bytes at the store's
 * own path to see how it takes files it did not write. The recorded log tells a domain that is
 * simply absent, which is silent, from one that cannot be used.
 */
#include "platform/posix/JsonDomainStore.h"

#include "tests/support/Fakes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pellora::platform {
namespace {

class JsonDomainStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    testing::RecordingLog log;
    // Built from dir and log, so it has to be declared after both.
    JsonDomainStore store{dir.path() + QStringLiteral("/config"), log};
    const QString name = QStringLiteral("de.brisel.pellora.prefpane");

    void writeRaw(const QByteArray& bytes) {
        // The store has not written anything yet when a test starts with raw bytes, so its folder
        // may be missing.
        QDir().mkpath(dir.path() + QStringLiteral("/config"));
        QFile file(store.pathOf(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
};

TEST_F(JsonDomainStoreTest, MissingFileIsMissingDomainWithoutLogLine) {
    EXPECT_FALSE(store.persistentDomain(name).has_value());
    // A first start without settings is normal and must not look like an error.
    EXPECT_TRUE(log.lines.isEmpty());
}

TEST_F(JsonDomainStoreTest, RoundTripKeepsTypesAndModeIsOwnerOnly) {
    const QVariantMap domain{{QStringLiteral("BPL_Port"), 7016},
                             {QStringLiteral("BPL_RunAtStart"), true},
                             {QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")}};
    ASSERT_TRUE(store.setPersistentDomain(name, domain).ok());
    const auto read = store.persistentDomain(name);
    ASSERT_TRUE(read.has_value());
    // An int goes in and a 64-bit integer comes out: JSON does not keep the width, but whole
    // numbers must not turn into doubles.
    EXPECT_EQ(read->value(QStringLiteral("BPL_Port")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(read->value(QStringLiteral("BPL_Port")).toInt(), 7016);
    EXPECT_EQ(read->value(QStringLiteral("BPL_RunAtStart")).typeId(), QMetaType::Bool);
    EXPECT_EQ(read->value(QStringLiteral("BCV_Host")).toString(), QStringLiteral("127.0.0.1"));
    struct stat info {};
    ASSERT_EQ(stat(QFile::encodeName(store.pathOf(name)).constData(), &info), 0);
    // The mask leaves out the file type bits; 0600 lets nobody but the owner read or write the
    // settings.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(JsonDomainStoreTest, SetReplacesTheWholeDomain) {
    ASSERT_TRUE(store.setPersistentDomain(name, {{QStringLiteral("Old"), 1}}).ok());
    ASSERT_TRUE(store.setPersistentDomain(name, {{QStringLiteral("New"), 2}}).ok());
    EXPECT_EQ(store.persistentDomain(name)->keys(), QStringList{QStringLiteral("New")});
}

TEST_F(JsonDomainStoreTest, RemoveMakesDomainMissing) {
    ASSERT_TRUE(store.setPersistentDomain(name, {{QStringLiteral("A"), 1}}).ok());
    ASSERT_TRUE(store.removePersistentDomain(name).ok());
    EXPECT_FALSE(store.persistentDomain(name).has_value());
    // Removing a domain that is already gone counts as success.
    EXPECT_TRUE(store.removePersistentDomain(name).ok());
}

TEST_F(JsonDomainStoreTest, UnusableFilesReadAsMissingWithOneErrorLine) {
    // In turn: an object cut short, an empty file, valid JSON that is not an object, and bytes
    // that are not UTF-8.
    for (const QByteArray& bytes : {QByteArray("{\"BPL_Port\": 70"), QByteArray(""),
                                    QByteArray("[1, 2]"), QByteArray("\xff\xfe garbage")}) {
        // Each case has to add exactly one line of its own.
        log.lines.clear();
        writeRaw(bytes);
        EXPECT_FALSE(store.persistentDomain(name).has_value()) << bytes.constData();
        EXPECT_EQ(log.lines.size(), 1) << bytes.constData();
    }
}

TEST_F(JsonDomainStoreTest, NumbersBeyondSixtyFourBitsStayNumbers) {
    // The first number is far above the 64-bit limit of about 9.2e18, so it falls back to a
    // double; the port beside it stays an integer.
    writeRaw("{\"big\": 88888888888888888888883, \"small\": -1e300, \"port\": 7016}");
    const auto read = store.persistentDomain(name);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value(QStringLiteral("big")).typeId(), QMetaType::Double);
    EXPECT_DOUBLE_EQ(read->value(QStringLiteral("big")).toDouble(), 88888888888888888888883.0);
    EXPECT_EQ(read->value(QStringLiteral("small")).typeId(), QMetaType::Double);
    EXPECT_EQ(read->value(QStringLiteral("port")).typeId(), QMetaType::LongLong);
}

TEST_F(JsonDomainStoreTest, DirectoryInPlaceOfTheFileReadsAsMissing) {
    // Makes a directory at the very path of the file, so that something exists there but can be
    // neither read nor replaced as a file.
    QDir().mkpath(store.pathOf(name));
    EXPECT_FALSE(store.persistentDomain(name).has_value());
    EXPECT_EQ(log.lines.size(), 1);
    EXPECT_FALSE(store.setPersistentDomain(name, {{QStringLiteral("A"), 1}}).ok());
}

}  // namespace
}  // namespace pellora::platform
