// The settings store the pane saves through, on a disk that is full and in a process killed
// in the middle of a save: the settings on disk are always a whole domain, the previous one or
// the new one, and a failed save says why. (How the pane shows a failed save is a test of the
// pane with a failing store.)

#include "platform/posix/JsonDomainStore.h"
#include "tests/support/Fakes.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pellora::testing {
namespace {

const QString kName = QStringLiteral("de.brisel.pellora.prefpane");

QVariantMap domainWith(char fill, int size) {
    return {{QStringLiteral("BCV_Host"), QStringLiteral("127.0.0.1")},
            {QStringLiteral("BPL_Port"), 7016},
            {QStringLiteral("BPL_ScriptsLocation"), QString(size, QLatin1Char(fill))}};
}

// A small tmpfs of its own, unmounted when it goes.
class SmallDisk {
public:
    explicit SmallDisk(int kilobytes) {
        const QByteArray path = QFile::encodeName(dir_.path());
        const QByteArray options = "size=" + QByteArray::number(kilobytes) + "k,mode=0700";
        mounted_ = ::mount("tmpfs", path.constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    QString path() const { return dir_.path(); }

    // Writes a filler file until the disk is full.
    void fill() const {
        QFile filler(path() + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
};

TEST(SaveFaults, ADiskFullSaveFailsWithItsReasonAndKeepsThePreviousSettings) {
    SmallDisk disk(256);
    if (!disk.mounted()) {
        GTEST_SKIP() << "needs root (or CAP_SYS_ADMIN) to mount a small tmpfs";
    }
    RecordingLog log;
    platform::JsonDomainStore store(disk.path(), log);
    const QVariantMap previous = domainWith('p', 100);
    ASSERT_TRUE(store.setPersistentDomain(kName, previous).ok());
    disk.fill();

    const platform::Status saved = store.setPersistentDomain(kName, domainWith('n', 64 * 1024));
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(saved.error().contains(QStringLiteral("space"), Qt::CaseInsensitive))
        << saved.error().toStdString();
    EXPECT_EQ(store.persistentDomain(kName), previous);
    // No half-written temporary file is left to fill the disk further.
    EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files),
              (QStringList{kName + QStringLiteral(".json"), QStringLiteral("filler")}));
    EXPECT_TRUE(log.lines.isEmpty());

    ASSERT_TRUE(QFile::remove(disk.path() + QStringLiteral("/filler")));
    const QVariantMap next = domainWith('n', 64 * 1024);
    ASSERT_TRUE(store.setPersistentDomain(kName, next).ok());
    EXPECT_EQ(store.persistentDomain(kName), next);
}

TEST(SaveFaults, ASaveKilledAtAnyMomentLeavesThePreviousOrTheNewSettings) {
    QTemporaryDir dir;
    RecordingLog log;
    platform::JsonDomainStore store(dir.path(), log);
    // Large enough that a save takes a while, so that kills land inside the writing.
    const QVariantMap first = domainWith('a', 512 * 1024);
    const QVariantMap second = domainWith('b', 512 * 1024);
    ASSERT_TRUE(store.setPersistentDomain(kName, first).ok());

    int killedWhileRunning = 0;
    for (int round = 0; round < 40; ++round) {
        const pid_t saver = ::fork();
        ASSERT_GE(saver, 0);
        if (saver == 0) {
            RecordingLog childLog;
            platform::JsonDomainStore childStore(dir.path(), childLog);
            for (int i = 0;; ++i) {
                childStore.setPersistentDomain(kName, i % 2 == 0 ? second : first);
            }
        }
        ::usleep(static_cast<useconds_t>(QRandomGenerator::global()->bounded(1000, 30000)));
        ::kill(saver, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(saver, &status, 0), saver);
        killedWhileRunning += WIFSIGNALED(status) ? 1 : 0;

        const std::optional<QVariantMap> onDisk = store.persistentDomain(kName);
        ASSERT_TRUE(onDisk.has_value())
            << "round " << round << ": " << log.lines.join('\n').toStdString();
        ASSERT_TRUE(*onDisk == first || *onDisk == second) << "round " << round;
    }
    EXPECT_EQ(killedWhileRunning, 40);
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
}

}  // namespace
}  // namespace pellora::testing
