#pragma once

// Each run's output to the journal, through this service: a pipe per run, whose lines the
// service sends as journal entries of its own, named by the run.

#include "platform/RunLoop.h"
#include "platform/RunOutput.h"

#include <QByteArray>

#include <deque>
#include <list>
#include <memory>
#include <utility>

namespace pellora::platform {

class Log;

// The journal takes an entry's metadata (the unit, the user, ...) from the process that sends
// it, when it takes the entry. A script that wrote to the journal itself and ended at once would
// often be gone by then, and its lines nobody's; this service, which sends them, is there. Each
// line is an entry whose SYSLOG_IDENTIFIER is the run's name, with priority info, or the one a
// "<N>" at the line's start gives, as systemd reads a service's output.
//
// Never waits: a journal that takes no more for now holds the lines back, at most a long line
// and a read for each run, and the run's pipe fills, which makes the script wait. When this
// process ends, a process of its own takes the runs still writing and sends their lines until
// they end, so that a script running on through a restart loses nothing.
//
// Of each run, the first kFirstPartLines lines and at most kFirstPartBytes bytes are kept until
// the run's end takes them (takeFirstPart): what a failed run said, for its record.
class JournalRunOutput final : public RunOutput {
public:
    static constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
    // A longer line is sent in parts of this length, as the journal cuts one.
    static constexpr qsizetype kLongestLine = 48 * 1024;

    // Keeps the output of each run in the journal at `journalSocket` when `toJournal` (this
    // process's output goes to the journal), reading the runs' pipes on `runLoop`; otherwise
    // every run writes where this process writes.
    JournalRunOutput(RunLoop& runLoop, Log& log, bool toJournal,
                     const char* journalSocket = kJournalSocket);
    ~JournalRunOutput() override;
    JournalRunOutput(const JournalRunOutput&) = delete;
    JournalRunOutput& operator=(const JournalRunOutput&) = delete;

    OutputDestination openFor(QByteArrayView name) override;
    bool keepsNames() const override { return journal_ >= 0; }
    QByteArray takeFirstPart(QByteArrayView name) override;
    void handOver() override;

    // The runs whose output is still read.
    size_t openRuns() const { return relays_.size(); }

    // "SYSLOG_IDENTIFIER=NAME\n" of the run `name`: made once a run, for each of its entries.
    static QByteArray identifierField(QByteArrayView name);
    // The journal entry of one line of a run, put together in `entry` (made larger when it has
    // not the room, else reused); returns its size.
    static qsizetype composeEntry(QByteArray& entry, QByteArrayView identifierField,
                                  QByteArrayView line);

    static constexpr int kFirstPartLines = 20;
    static constexpr qsizetype kFirstPartBytes = 4 * 1024;
    // The first parts of runs whose output ended before anyone took them: the newest of them.
    static constexpr size_t kFirstPartsAfterTheEnd = 64;

    // Runs of output from the time spent in one wakeup: a run that writes much does not keep
    // the others waiting.
    static constexpr qsizetype kReadAtOnce = 16 * 1024;

private:
    struct Relay {
        QByteArray name;
        QByteArray identifierField;
        int pipe = -1;    // its read end
        QByteArray held;  // read and not yet sent: a part of a line, or lines the journal refused
        bool ended = false;
        QByteArray firstPart;
        bool firstPartWhole = false;       // it has all it keeps, or it has been taken
        std::unique_ptr<IoSource> source;  // watches the pipe while it is read
    };
    using Relays = std::list<Relay>;

    // Reads once from the run's pipe; true when the run goes on and more may be read now.
    bool readFrom(Relays::iterator relay);
    static void keepFirstPart(Relay& relay, QByteArrayView read);
    // Sends the whole lines held (all of them once the run has ended); false when the journal
    // takes no more for now.
    bool sendHeld(Relay& relay);
    void close(Relays::iterator relay);
    void retry();

    RunLoop& runLoop_;
    Log& log_;
    int journal_ = -1;  // a datagram socket connected to the journal
    Relays relays_;
    std::shared_ptr<Timer> retryTimer_;  // while lines the journal refused wait
    QByteArray entry_;                   // the entry being sent
    // Runs whose pipe has ended: their names and first parts, oldest first.
    std::deque<std::pair<QByteArray, QByteArray>> endedFirstParts_;
    bool failureLogged_ = false;
};

}  // namespace pellora::platform
