/*
 * Drives a record file through appends, replacements and reads in a temporary folder, and judges
 * most results by reading the disk directly. The fixture starts from a path whose two parent
 * folders do not exist yet, so the first write has to make them. Tests then remove, rename or
 * replace the file behind the object's back and look at where the next append lands. The last one
 * reads through a second object on another thread while the first keeps replacing the file.
 */
#include "platform/posix/PosixRecordFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include <atomic>
#include <thread>

namespace pellora::platform {
namespace {

// Keeps the permission bits and drops the file type. A failed stat gives 0, which matches neither
// 0600 nor 0700, so a missing path fails the comparison.
mode_t modeOf(const QString& path) {
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class RecordFileTest : public ::testing::Test {
protected:
    // The order of these members matters: path is built from dir, and file from path.
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/state/pellora/runs.jsonl");
    PosixRecordFile file{path};

    // Goes round PosixRecordFile, so a wrong write cannot be hidden by an equally wrong read. A
    // file that cannot be opened and an empty one both give an empty array.
    QByteArray contents() const {
        QFile raw(path);
        return raw.open(QIODevice::ReadOnly) ? raw.readAll() : QByteArray();
    }
};

TEST_F(RecordFileTest, AMissingFileReadsEmptyAndTheFirstAppendMakesItForThisUserAlone) {
    // Starts filled, so the check below shows that reading a missing file clears the caller's
    // buffer.
    QByteArray content = "left over";
    ASSERT_TRUE(file.read(content).ok());
    EXPECT_TRUE(content.isEmpty());

    ASSERT_TRUE(file.append("one\n").ok());
    ASSERT_TRUE(file.append("two\nthree\n").ok());
    EXPECT_EQ(contents(), QByteArray("one\ntwo\nthree\n"));
    ASSERT_TRUE(file.read(content).ok());
    EXPECT_EQ(content, QByteArray("one\ntwo\nthree\n"));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir.path() + QStringLiteral("/state/pellora")), 0700u);
    EXPECT_EQ(modeOf(dir.path() + QStringLiteral("/state")), 0700u);
}

TEST_F(RecordFileTest, AReplacementIsTheWholeFileAndLeavesNothingBeside) {
    ASSERT_TRUE(file.append("old\n").ok());
    ASSERT_TRUE(file.replace("new 1\nnew 2\n").ok());
    EXPECT_EQ(contents(), QByteArray("new 1\nnew 2\n"));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(QDir(QFileInfo(path).path()).entryList(QDir::Files),
              QStringList{QStringLiteral("runs.jsonl")});
    // Into a folder that is not there yet, too.
    PosixRecordFile other(dir.path() + QStringLiteral("/a/b/runs.jsonl"));
    ASSERT_TRUE(other.replace("x\n").ok());
    QByteArray content;
    ASSERT_TRUE(other.read(content).ok());
    EXPECT_EQ(content, QByteArray("x\n"));
}

// Appends go to the file at the path whoever put it there: after a replacement, after the
// file was removed, after it was renamed away, and after another program put a file of its
// own in its place; kept open for appends or not.
class RecordFileAppendTest : public RecordFileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecordFileAppendTest, AppendsGoToTheFileThatIsInThePlaceNow) {
    if (GetParam()) {
        ASSERT_TRUE(file.keepOpenForAppends().ok());
    }
    ASSERT_TRUE(file.append("one\n").ok());
    // A descriptor kept from before the replacement refers to the old file. An append through it
    // would never show at the path, which would then hold just "new".
    ASSERT_TRUE(file.replace("new\n").ok());
    ASSERT_TRUE(file.append("two\n").ok());
    EXPECT_EQ(contents(), QByteArray("new\ntwo\n"));

    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(file.append("three\n").ok());
    EXPECT_EQ(contents(), QByteArray("three\n"));

    // The old file lives on under another name, so a write to a stale descriptor would succeed in
    // the wrong place. That is why both files are read back.
    const QString away = path + QStringLiteral(".away");
    ASSERT_TRUE(QFile::rename(path, away));
    ASSERT_TRUE(file.append("after the move\n").ok());
    EXPECT_EQ(contents(), QByteArray("after the move\n"));
    QFile moved(away);
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), QByteArray("three\n"));

    const QString other = path + QStringLiteral(".other");
    QFile written(other);
    ASSERT_TRUE(written.open(QIODevice::WriteOnly));
    ASSERT_EQ(written.write("theirs\n"), 7);
    written.close();
    // The C call puts the file over an existing target, which QFile::rename refuses to do.
    ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()),
              0);
    ASSERT_TRUE(file.append("four\n").ok());
    EXPECT_EQ(contents(), QByteArray("theirs\nfour\n"));
}

INSTANTIATE_TEST_SUITE_P(OpenedEachTimeOrKept, RecordFileAppendTest, ::testing::Bool());

// Kept open, the file costs one descriptor from the start, whatever happens to it: made at
// once, the same one through appends, one again after each replacement.
TEST_F(RecordFileTest, AFileKeptOpenHoldsOneDescriptorFromTheStart) {
    // Links to sockets and pipes lead to no path, and QDir::System is what lists them. Whatever
    // the listing itself opens weighs on each count alike, so compare counts and do not read them
    // as totals.
    const auto descriptors = [] {
        return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
    };
    const qsizetype before = descriptors();
    ASSERT_TRUE(file.keepOpenForAppends().ok());
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(modeOf(path), 0600u);
    const qsizetype kept = descriptors();
    EXPECT_EQ(kept, before + 1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(file.append("line\n").ok());
        ASSERT_TRUE(file.replace("whole\n").ok());
        EXPECT_EQ(descriptors(), kept);
    }
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(file.append("again\n").ok());
    EXPECT_EQ(descriptors(), kept);
    EXPECT_EQ(contents(), QByteArray("again\n"));
}

TEST_F(RecordFileTest, WhatCannotBeDoneIsAFailureThatSaysWhy) {
    ASSERT_TRUE(QDir().mkpath(path));  // a folder in the file's place
    QByteArray content;
    const Status read = file.read(content);
    EXPECT_FALSE(read.ok());
    EXPECT_EQ(read.error(), QStringLiteral("it is not a regular file"));
    const Status appended = file.append("x\n");
    EXPECT_FALSE(appended.ok());
    EXPECT_TRUE(appended.error().startsWith(QStringLiteral("cannot open it: ")))
        << appended.error().toStdString();
    EXPECT_FALSE(file.replace("x\n").ok());

    // A folder that cannot be made.
    QFile blocker(dir.path() + QStringLiteral("/plain"));
    // With a plain file as the parent, both ways of writing fail with ENOTDIR, but each error
    // names its own step.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    PosixRecordFile under(dir.path() + QStringLiteral("/plain/runs.jsonl"));
    const Status opened = under.append("x\n");
    EXPECT_EQ(opened.error(), QStringLiteral("cannot open it: Not a directory"));
    const Status made = under.replace("x\n");
    EXPECT_EQ(made.error(), QStringLiteral("cannot make a file beside it: Not a directory"));
}

// A reader never sees part of a replacement: every read is one whole version of the file.
TEST_F(RecordFileTest, ReadersSeeOneWholeVersionWhileTheFileIsReplaced) {
    // 31 bytes times 2000 make 62000, and 11 times 9000 make 99000. The two differ in length and
    // text, so a cut or mixed content equals neither.
    const QByteArray first = QByteArray("first version of a record line\n").repeated(2000);
    const QByteArray second = QByteArray("the second\n").repeated(9000);
    // Written before the reader starts, since a missing file reads as empty and would be counted
    // as torn.
    ASSERT_TRUE(file.replace(first).ok());
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        PosixRecordFile mine(path);
        QByteArray content;
        while (!done) {
            if (!mine.read(content).ok() || (content != first && content != second)) {
                ++torn;
            }
            ++reads;
        }
    });
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(file.replace(i % 2 == 0 ? second : first).ok());
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    // Zero torn reads would prove nothing if there had been no reads.
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace pellora::platform
