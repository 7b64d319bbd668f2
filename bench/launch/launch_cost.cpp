// Time inside one launch, the service's launcher against a bare vfork+execve and posix_spawn of
// the same program with the same environment, in one process on one run loop, the three
// interleaved launch by launch so that they meet the same machine.
//
// usage: bench-launch-cost [LAUNCHES_EACH] [RATE_PER_S] [PROGRAM]
//        (defaults 2000, 500, /bin/true; rate 0: back to back within one callback)

#include "platform/ProcessEnvironment.h"
#include "platform/posix/ChildSignalWatch.h"
#include "platform/posix/PosixProcessLauncher.h"
#include "platform/posix/QtRunLoop.h"

#include <QCoreApplication>
#include <QFile>

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace pellora::platform;

// Elapsed time, not CPU time, from a clock that does not jump when the system's time is set.
double nowMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Takes its own copy to sort, so the caller's values keep their launch order. `share` runs from 0
// to 1 and the index is cut down, not rounded: of 2000 values, 0.9 gives 1799.1 and so index 1799.
// There must be at least one value.
double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
}

// The numbers serve as the order of turns and as the index into kNames and times_, so a new way
// goes before kWays, which is their count, and gets its name at the same place.
enum Way { kLauncher, kBareVfork, kPosixSpawn, kWays };
constexpr std::array<const char*, kWays> kNames{"launcher", "vfork+execve", "posix_spawn"};

// Holds the state of one run: whose turn it is, the times taken and the children still to be
// reaped. The callbacks in main() drive it through launchNext(), reapOthers() and finished(), and
// report() comes after the loop has ended.
class Bench {
public:
    Bench(const char* program, int launchesEach)
        : program_(program),
          launchesEach_(launchesEach),
          environment_(ProcessEnvironment::ofThisProcess()),
          launcher_(loop_) {
        // The first pointer leads into program_'s own bytes, so program_ must not change after
        // this. The casts are there because exec and spawn take pointers to non-const characters,
        // though they do not write through them.
        argv_ = {const_cast<char*>(program_.constData()), const_cast<char*>("x.scpt"),
                 const_cast<char*>("1"), nullptr};
    }

    // One launch of the way whose turn it is; false once every way has made its launches.
    bool launchNext() {
        // With three ways, launches 0, 1 and 2 are launcher, vfork and posix_spawn, and launch 3
        // is the launcher's again.
        const Way way = static_cast<Way>(done_ % kWays);
        const double start = nowMicroseconds();
        pid_t pid = 0;
        switch (way) {
            case kLauncher: {
                // Made on the first launch only, so later ones do not pay for it. The program's
                // name is not among these arguments, while argv_ begins with it.
                static const std::array<QByteArrayView, 2> arguments{"x.scpt", "1"};
                const Status status = launcher_.launch(
                    {.program = program_, .arguments = arguments, .environment = environment_}, {});
                if (!status.ok()) {
                    std::fprintf(stderr, "launch failed: %s\n", qPrintable(status.error()));
                    std::exit(1);
                }
                break;
            }
            case kBareVfork:
                // The parent stands still until the child has called execve or _exit, so the time
                // includes the exec. The child borrows the parent's memory and must do nothing
                // else; _exit rather than exit keeps it from running the parent's exit handlers
                // and flushing its buffers.
                pid = vfork();
                if (pid == 0) {
                    execve(argv_[0], argv_.data(), environment_->block());
                    _exit(127);
                }
                break;
            case kPosixSpawn:
                // With no file actions and no attributes the child keeps this process's
                // descriptors and signal mask, as the vforked one does.
                posix_spawn(&pid, argv_[0], nullptr, nullptr, argv_.data(), environment_->block());
                break;
            case kWays:
                break;
        }
        // Taken before any reaping, so waitpid is not part of a launch's time.
        times_[way].push_back(nowMicroseconds() - start);
        // For the launcher's turn pid is still 0, as its children are its own to reap; a failed
        // vfork leaves -1.
        if (pid > 0) {
            others_.push_back(pid);
        }
        reapOthers();
        // With 2000 launches each, the 6000th call is the last and returns false.
        return ++done_ < kWays * launchesEach_;
    }

    // The last column is each way's median divided by that of the bare vfork, whose own row
    // therefore reads 1.00.
    void report() const {
        const double bare = percentile(times_[kBareVfork], 0.5);
        std::printf("%-13s %9s %9s %9s %8s   (%d launches each, program %s)\n", "way", "p10 us",
                    "median us", "p90 us", "x vfork", launchesEach_, program_.constData());
        for (int way = 0; way < kWays; ++way) {
            const double median = percentile(times_[way], 0.5);
            std::printf("%-13s %9.1f %9.1f %9.1f %8.2f\n", kNames[way],
                        percentile(times_[way], 0.1), median, percentile(times_[way], 0.9),
                        median / bare);
        }
    }

    // The launcher counts its own running children and others_ holds the rest; both must be empty,
    // or the loop would end with children left over.
    bool finished() const {
        return done_ == kWays * launchesEach_ && launcher_.runningCount() + others_.size() == 0;
    }
    // Asks for each pid by itself, since waiting for any child could take an exit status that the
    // launcher is waiting for. WNOHANG returns 0 for a child still running, which then stays in
    // the list.
    void reapOthers() {
        std::erase_if(others_, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; });
    }
    QtRunLoop& loop() { return loop_; }

private:
    QByteArray program_;
    int launchesEach_;
    std::shared_ptr<const ProcessEnvironment> environment_;
    std::array<char*, 4> argv_{};
    // Declared before launcher_, which is built from it, so that the loop exists first and is
    // destroyed last.
    QtRunLoop loop_;
    PosixProcessLauncher launcher_;
    std::array<std::vector<double>, kWays> times_;
    std::vector<pid_t> others_;
    int done_ = 0;
};

}  // namespace

int main(int argc, char* argv[]) {
    blockChildSignal();
    QCoreApplication app(argc, argv);
    const int launchesEach = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 500;
    Bench bench(argc > 3 ? argv[3] : "/bin/true", launchesEach);
    if (rate <= 0) {
        // The run loop gets no turn between these launches, so whatever the launcher leaves to the
        // loop waits until the series is over.
        bench.loop().callLater(Duration::zero(), [&bench] {
            while (bench.launchNext()) {
            }
        });
    } else {
        // The rate is that of all ways together: 500 gives a launch every 2 ms, about 167 a second
        // of each way, and 6000 launches take some 12 seconds.
        const auto interval = std::chrono::nanoseconds(1'000'000'000 / rate);
        auto timer = bench.loop().scheduleTimer(
            interval,
            [&bench](Timer& self) {
                if (!bench.launchNext()) {
                    self.invalidate();
                }
            },
            QVariant(), true);
    }
    // Until every launch is made and every child reaped.
    auto check = bench.loop().scheduleTimer(
        std::chrono::milliseconds(50),
        [&bench](Timer&) {
            // After the last launch nothing else reaps the bare children, so finished() depends on
            // this call.
            bench.reapOthers();
            if (bench.finished()) {
                bench.loop().quit();
            }
        },
        QVariant(), true);
    bench.loop().run();
    bench.report();
    return 0;
}
