// The cost per run of keeping the recent runs file, the two ways of writing it so that a crash
// never corrupts it: the append log with compaction that the service uses (server/history),
// and replacing the whole file atomically at every run. Both keep at least the last 500 runs
// of usual length. Prints the median over ROUNDS of the wall time and the CPU time per run,
// and the longest single run's wall time (what one run can hold up the service for).
//
// usage: history_cost FOLDER [RUNS] [ROUNDS]

#include "common/RecentRuns.h"
#include "platform/Log.h"
#include "platform/posix/PosixRecordFile.h"
#include "server/history/RunHistory.h"

#include <QByteArrayList>
#include <QCoreApplication>
#include <QDir>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <vector>

namespace {

using namespace pellora;
using Clock = std::chrono::steady_clock;

class QuietLog final : public platform::Log {
public:
    void write(const QString& text) override { std::fprintf(stderr, "%s\n", qPrintable(text)); }
};

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Figures {
    double wallMicroseconds;
    double cpuMicroseconds;
    double longestMicroseconds;
};

// Runs `one` `runs` times; the figures per run.
Figures measure(int runs, const std::function<void(int)>& one) {
    double longest = 0;
    const double cpuStart = cpuSeconds();
    const Clock::time_point start = Clock::now();
    for (int number = 0; number < runs; ++number) {
        const Clock::time_point before = Clock::now();
        one(number);
        longest = std::max(
            longest, std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    const double wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return {wall / runs, (cpuSeconds() - cpuStart) * 1e6 / runs, longest};
}

const QByteArray kScript = "/home/me/Brisel Sample Scripts/lights.scpt";

server::EndedRun endedRun(int number) {
    static const QByteArray arguments = "(\"on\", \"kitchen\")";
    return {kScript, arguments, 2, -1,
            platform::ProcessEnd{platform::ProcessEnd::Kind::Exited, number % 4,
                                 std::chrono::milliseconds(12)}};
}

Figures appendLog(const QString& path, int runs) {
    QFile::remove(path);
    QuietLog log;
    platform::PosixRecordFile file(path);
    int64_t now = 1'750'000'000'000;
    server::RunHistory history(file, log, [&now] { return now++; });
    return measure(runs, [&history](int number) { history.runEnded(endedRun(number)); });
}

Figures replaceEveryRun(const QString& path, int runs) {
    QFile::remove(path);
    platform::PosixRecordFile file(path);
    std::deque<QByteArray> kept;
    int64_t now = 1'750'000'000'000;
    return measure(runs, [&](int number) {
        const server::EndedRun run = endedRun(number);
        recentruns::Run record;
        record.startedMs = now++;
        record.script = QString::fromUtf8(run.script);
        record.arguments = QString::fromUtf8(run.arguments);
        record.argumentCount = run.argumentCount;
        record.socket = run.tag;
        record.end = QStringLiteral("exited");
        record.code = run.end.code;
        record.runTimeMs = run.end.runTime.count();
        kept.push_back(recentruns::encode(record));
        if (kept.size() > static_cast<std::size_t>(server::RunHistory::kKeptRuns)) {
            kept.pop_front();
        }
        QByteArray whole;
        for (const QByteArray& line : kept) {
            whole.append(line);
        }
        if (!file.replace(whole).ok()) {
            std::fprintf(stderr, "replace failed\n");
        }
    });
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fputs("usage: history_cost FOLDER [RUNS] [ROUNDS]\n", stderr);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/recent-runs.jsonl");
    struct Way {
        const char* name;
        Figures (*run)(const QString&, int);
        int runs;
    };
    // Replacing is slow enough that fewer runs give a steady figure.
    const Way ways[] = {{"append log, compacted", appendLog, runs},
                        {"atomic replace per run", replaceEveryRun, std::max(runs / 10, 600)}};
    std::printf("%-26s %12s %12s %14s  (%d rounds, %s)\n", "way", "wall us/run", "CPU us/run",
                "longest us", rounds, qPrintable(folder));
    for (const Way& way : ways) {
        std::vector<double> wall, cpu, longest;
        for (int round = 0; round < rounds; ++round) {
            const Figures figures = way.run(path, way.runs);
            wall.push_back(figures.wallMicroseconds);
            cpu.push_back(figures.cpuMicroseconds);
            longest.push_back(figures.longestMicroseconds);
        }
        std::printf("%-26s %12.1f %12.1f %14.0f\n", way.name, median(wall), median(cpu),
                    median(longest));
    }
    QFile::remove(path);
    return 0;
}
