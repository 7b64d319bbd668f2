/*
 * Checks the one-time filling of a user's folder from a template folder, on real files in a
 * temporary directory. seedFolder() copies the template only when nothing bears the folder's name;
 * seedFolderOnce() adds a record file, so that a folder the user has removed does not come back.
 * The tests follow the outcome, the problem text and what is on disk afterwards, since the user's
 * own files must survive each path.
 */
#include "platform/FolderSeed.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace pellora::platform {
namespace {

using Outcome = FolderSeedResult::Outcome;

class FolderSeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(templateFolder));
        write(templateFolder + QStringLiteral("/hello.scpt"), "#!/bin/sh\necho hello\n");
        // Mode 0705 gives the group nothing, which a newly made file would hardly have by default,
        // so a copy that lost its permissions is noticed.
        ASSERT_TRUE(QFile::setPermissions(templateFolder + QStringLiteral("/hello.scpt"),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadOther | QFile::ExeOther));
        write(templateFolder + QStringLiteral("/notes.scpt"), "#!/bin/sh\n");
    }

    static void write(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    static QByteArray read(const QString& path) {
        QFile file(path);
        // The marker keeps a file that cannot be opened from passing as an empty one.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    QTemporaryDir dir;
    // The paths are built from dir and from each other, so the order of these members matters.
    const QString templateFolder = dir.path() + QStringLiteral("/share/samples");
    // SetUp() does not make this folder, so a seeding that succeeds has to make the missing parent
    // too.
    const QString home = dir.path() + QStringLiteral("/home");
    const QString folder = home + QStringLiteral("/My Scripts");
};

TEST_F(FolderSeedTest, MakesTheMissingFolderWithCopiesThatKeepTheirPermissions) {
    const FolderSeedResult result = seedFolder(templateFolder, folder);

    EXPECT_EQ(result.outcome, Outcome::Created) << result.problem.toStdString();
    EXPECT_EQ(result.filesCopied, 2);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
              QStringList({QStringLiteral("hello.scpt"), QStringLiteral("notes.scpt")}));
    EXPECT_EQ(read(folder + QStringLiteral("/hello.scpt")), "#!/bin/sh\necho hello\n");
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/hello.scpt")).isExecutable());
    // Compared with the template itself instead of a fixed mode, so all permission bits count.
    EXPECT_EQ(QFile::permissions(folder + QStringLiteral("/hello.scpt")),
              QFile::permissions(templateFolder + QStringLiteral("/hello.scpt")));
}

TEST_F(FolderSeedTest, AnExistingFolderIsLeftAsItIsWithTheUsersOwnFileOfTheSameName) {
    ASSERT_TRUE(QDir().mkpath(folder));
    write(folder + QStringLiteral("/hello.scpt"), "#!/bin/sh\necho mine\n");

    const FolderSeedResult result = seedFolder(templateFolder, folder);

    // An existing folder is not topped up: notes.scpt is missing from it and stays missing.
    EXPECT_EQ(result.outcome, Outcome::AlreadyExists);
    EXPECT_EQ(result.filesCopied, 0);
    EXPECT_EQ(read(folder + QStringLiteral("/hello.scpt")), "#!/bin/sh\necho mine\n");
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList({QStringLiteral("hello.scpt")}));
}

TEST_F(FolderSeedTest, AFileOrDanglingLinkUnderTheFoldersNameIsLeftAlone) {
    ASSERT_TRUE(QDir().mkpath(home));
    for (const bool link : {false, true}) {
        // Does nothing in the first round; in the second it clears away the file, so that the link
        // can take its name.
        QFile::remove(folder);
        if (link) {
            // The link's target does not exist. A plain existence check follows links and would
            // call the name free.
            ASSERT_TRUE(QFile::link(dir.path() + QStringLiteral("/nowhere"), folder));
        } else {
            write(folder, "a file");
        }
        EXPECT_EQ(seedFolder(templateFolder, folder).outcome, Outcome::AlreadyExists);
        EXPECT_FALSE(QFileInfo(folder).isDir());
        // Nothing may have been made through the link at its target.
        EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/nowhere")));
    }
}

TEST_F(FolderSeedTest, AMissingTemplateFailsWithoutMakingTheFolder) {
    const FolderSeedResult result = seedFolder(dir.path() + QStringLiteral("/none"), folder);

    EXPECT_EQ(result.outcome, Outcome::Failed);
    // The message has to name the template folder, the part that is at fault here.
    EXPECT_TRUE(result.problem.contains(dir.path() + QStringLiteral("/none")));
    // The template is checked before the folder is made; an empty folder left behind would count
    // as existing at the next try.
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST_F(FolderSeedTest, AFolderThatCannotBeMadeIsAFailure) {
    // With a file in the parent's place, no folder can be made below it, whatever the user's
    // rights.
    write(home, "a file where the parent folder should be");

    const FolderSeedResult result = seedFolder(templateFolder, folder);

    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_TRUE(result.problem.contains(folder));
}

TEST_F(FolderSeedTest, OnceMadeAFolderTheUserRemovesIsNeverMadeAgain) {
    // Neither of the record's parent folders exists yet, so they have to be made along with it.
    const QString record = dir.path() + QStringLiteral("/state/pellora/provided");

    EXPECT_EQ(seedFolderOnce(templateFolder, folder, record).outcome, Outcome::Created);
    EXPECT_TRUE(QFileInfo::exists(record));
    // Plays the user who does not want the folder.
    ASSERT_TRUE(QDir(folder).removeRecursively());

    const FolderSeedResult again = seedFolderOnce(templateFolder, folder, record);
    EXPECT_EQ(again.outcome, Outcome::ProvidedBefore);
    // Leaving the folder out is the intended result here, so there is nothing to report.
    EXPECT_EQ(again.problem, QString());
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST_F(FolderSeedTest, AFolderFoundThereCountsAsProvidedAndAFailureIsTriedAgain) {
    const QString record = dir.path() + QStringLiteral("/state/provided");
    // An older version made the folder; the user removes it after this version's first start.
    ASSERT_TRUE(QDir().mkpath(folder));
    // Finding the folder writes the record as well, which the next call shows once the folder is
    // gone.
    EXPECT_EQ(seedFolderOnce(templateFolder, folder, record).outcome, Outcome::AlreadyExists);
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_EQ(seedFolderOnce(templateFolder, folder, record).outcome, Outcome::ProvidedBefore);
    EXPECT_FALSE(QFileInfo::exists(folder));

    // A second record starts afresh, as the first one already holds the folder back.
    const QString otherRecord = dir.path() + QStringLiteral("/state/other");
    const QString missing = dir.path() + QStringLiteral("/none");
    EXPECT_EQ(seedFolderOnce(missing, folder, otherRecord).outcome, Outcome::Failed);
    // A record after a failure would keep the folder away for good; without one, the next call
    // with a good template makes it.
    EXPECT_FALSE(QFileInfo::exists(otherRecord));
    EXPECT_EQ(seedFolderOnce(templateFolder, folder, otherRecord).outcome, Outcome::Created);
}

TEST_F(FolderSeedTest, ARecordThatCannotBeWrittenIsToldAndTheFolderStillMade) {
    // The record's parent is a file, so the record cannot be written, while the folder's own path
    // is free.
    write(dir.path() + QStringLiteral("/state"), "a file where the record's folder should be");
    const QString record = dir.path() + QStringLiteral("/state/provided");

    const FolderSeedResult result = seedFolderOnce(templateFolder, folder, record);

    EXPECT_EQ(result.outcome, Outcome::Created);
    EXPECT_EQ(result.filesCopied, 2);
    // The problem can be filled in although the outcome is a success, so callers have to look at
    // both.
    EXPECT_TRUE(result.problem.contains(record)) << result.problem.toStdString();
}

}  // namespace
}  // namespace pellora::platform
