#include "platform/PosixProcessLauncher.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

namespace pellora::platform {
namespace {

// Children of this process still known to the kernel, zombies included.
int childCount() {
    int count = 0;
    const QString self = QStringLiteral("/proc/%1/task").arg(getpid());
    for (const QString& task : QDir(self).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(self + u'/' + task + QStringLiteral("/children"));
        if (children.open(QIODevice::ReadOnly)) {
            count += static_cast<int>(
                QString::fromLatin1(children.readAll()).split(u' ', Qt::SkipEmptyParts).size());
        }
    }
    return count;
}

bool processUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

class PosixProcessLauncherTest : public ::testing::Test {
protected:
    QString writeScript(const QString& name, const QByteArray& body, bool executable = true) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body);
        file.close();
        file.setPermissions(executable ? QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                       : QFile::ReadOwner | QFile::WriteOwner);
        return path;
    }

    QByteArray waitForFile(const QString& path) {
        QFile file(path);
        processUntil([&] { return QFile::exists(path + QStringLiteral(".done")); });
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

    QTemporaryDir dir;
    PosixProcessLauncher launcher;
};

TEST_F(PosixProcessLauncherTest, StartsTheProgramWithItsArgumentsAndNullInput) {
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString script =
        writeScript(QStringLiteral("record"),
                    "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >\"$0.out\"\n"
                    "readlink /proc/self/fd/0 >>\"$0.out\"\nulimit -n >>\"$0.out\"\n"
                    ": >\"$0.out.done\"\n");
    launcher.setChildOpenFileLimit(rlimit{256, 1024});
    const Status status =
        launcher.launch(script, {QStringLiteral("a b"), QString(), QStringLiteral("$HOME;x")});
    ASSERT_TRUE(status.ok()) << status.error().toStdString();
    EXPECT_EQ(waitForFile(script + QStringLiteral(".out")),
              QByteArray("[a b]\n[]\n[$HOME;x]\n/dev/null\n256\n"));
}

TEST_F(PosixProcessLauncherTest, ExecFailureInTheChildComesBackWithTheSystemsText) {
    const Status missing = launcher.launch(dir.filePath(QStringLiteral("missing")), {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), QStringLiteral("No such file or directory"));

    const QString plain = writeScript(QStringLiteral("plain"), "#!/bin/sh\n", false);
    const Status denied = launcher.launch(plain, {});
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error(), QStringLiteral("Permission denied"));
    EXPECT_EQ(childCount(), 0);
}

TEST_F(PosixProcessLauncherTest, RefusesArgumentsWithNulInsteadOfCuttingThem) {
    const Status status =
        launcher.launch(QStringLiteral("/bin/true"), {QStringLiteral("a") + QChar(u'\0') + "b"});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), QStringLiteral("An argument contains a NUL character"));
}

TEST_F(PosixProcessLauncherTest, FinishedChildrenAreReapedWithoutWaiting) {
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(launcher.launch(QStringLiteral("/bin/true"), {}).ok());
    }
    EXPECT_TRUE(processUntil([] { return childCount() == 0; })) << childCount() << " children left";
}

}  // namespace
}  // namespace pellora::platform
