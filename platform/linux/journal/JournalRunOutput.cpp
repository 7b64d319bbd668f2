#include "platform/linux/journal/JournalRunOutput.h"

#include "platform/Log.h"
#include "platform/SystemError.h"
#include "platform/linux/journal/JournalStream.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace pellora::platform {

namespace {

using namespace std::chrono_literals;

// How soon lines the journal refused are offered again.
constexpr auto kRetryAfter = 20ms;
// How long the process that takes over waits, once every run has ended, for the journal to
// take its last entries: it must still be there when the journal looks at who sent them.
constexpr auto kLastEntriesTaken = 2000ms;

// One line to send from `held`, which holds `length` bytes of it, followed by `consumed` bytes
// taken in all (with the line feed); none when no whole line is held and more may come.
struct HeldLine {
    qsizetype length = 0;
    qsizetype consumed = 0;
};

std::optional<HeldLine> nextLine(QByteArrayView held, bool ended) {
    const qsizetype lineFeed = held.indexOf('\n');
    if (lineFeed >= 0 && lineFeed <= JournalRunOutput::kLongestLine) {
        return HeldLine{lineFeed, lineFeed + 1};
    }
    if (held.size() >= JournalRunOutput::kLongestLine) {
        return HeldLine{JournalRunOutput::kLongestLine, JournalRunOutput::kLongestLine};
    }
    if (ended && !held.isEmpty()) {
        return HeldLine{held.size(), held.size()};
    }
    return std::nullopt;
}

enum class Sent { Taken, Refused, Lost };

Sent sendEntry(int journal, QByteArrayView entry, int flags) {
    if (::send(journal, entry.data(), static_cast<size_t>(entry.size()), flags | MSG_NOSIGNAL) >=
        0) {
        return Sent::Taken;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS ? Sent::Refused : Sent::Lost;
}

// The process that takes over the runs still writing when the service ends: it sends their
// lines until each run's pipe ends, waits until the journal has taken the last of them, and
// ends. It uses nothing of the service but these descriptors and buffers, and waits as it
// pleases: nobody else runs in it.
[[noreturn]] void relayToTheEnd(int journal, std::vector<int> pipes, std::vector<QByteArray> names,
                                std::vector<QByteArray> held) {
    // The service's handlers and its mask have no business here.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
            struct sigaction reset {};
            reset.sa_handler = SIG_DFL;
            sigaction(signal, &reset, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing else of the service stays open: not its listener, not its bus connections.
    std::vector<int> kept = pipes;
    kept.push_back(journal);
    std::sort(kept.begin(), kept.end());
    unsigned first = 0;
    for (const int fd : kept) {
        if (static_cast<unsigned>(fd) > first) {
            ::close_range(first, static_cast<unsigned>(fd) - 1, 0);
        }
        first = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(first, ~0U, 0);
    for (const int fd : pipes) {
        ::fcntl(fd, F_SETFL, 0);
    }

    std::vector<pollfd> waiting;
    for (const int fd : pipes) {
        waiting.push_back(pollfd{fd, POLLIN, 0});
    }
    size_t open = pipes.size();
    std::vector<char> buffer(JournalRunOutput::kReadAtOnce);
    std::vector<QByteArray> identifiers;
    for (const QByteArray& name : names) {
        identifiers.push_back(JournalRunOutput::identifierField(name));
    }
    QByteArray entry;
    const auto sendLines = [journal, &entry](const QByteArray& identifier, QByteArray& bytes,
                                             bool ended) {
        qsizetype taken = 0;
        while (const auto line = nextLine(QByteArrayView(bytes).sliced(taken), ended)) {
            const qsizetype size = JournalRunOutput::composeEntry(
                entry, identifier, QByteArrayView(bytes).sliced(taken, line->length));
            static_cast<void>(sendEntry(journal, QByteArrayView(entry.constData(), size), 0));
            taken += line->consumed;
        }
        bytes.remove(0, taken);
    };
    for (size_t i = 0; i < pipes.size(); ++i) {
        sendLines(identifiers[i], held[i], false);
    }
    while (open > 0) {
        if (::poll(waiting.data(), waiting.size(), -1) < 0) {
            continue;
        }
        for (size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].fd < 0 || waiting[i].revents == 0) {
                continue;
            }
            const ssize_t count = ::read(waiting[i].fd, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count > 0) {
                held[i].append(buffer.data(), count);
            }
            sendLines(identifiers[i], held[i], count <= 0);
            if (count <= 0) {
                ::close(waiting[i].fd);
                waiting[i].fd = -1;
                --open;
            }
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kLastEntriesTaken;
    int unread = 0;
    while (::ioctl(journal, SIOCOUTQ, &unread) == 0 && unread > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        ::poll(nullptr, 0, 10);
    }
    _exit(0);
}

}  // namespace

JournalRunOutput::JournalRunOutput(RunLoop& runLoop, Log& log, bool toJournal,
                                   const char* journalSocket)
    : runLoop_(runLoop), log_(log), journal_(toJournal ? connectToJournal(journalSocket) : -1) {
    if (toJournal && journal_ < 0) {
        log_.write(
            QStringLiteral("Script output: the journal cannot be reached; scripts write "
                           "to the service's own output."));
    }
    if (journal_ >= 0) {
        ::fcntl(journal_, F_SETFL, O_NONBLOCK);
    }
}

JournalRunOutput::~JournalRunOutput() {
    if (retryTimer_) {
        retryTimer_->invalidate();
    }
    while (!relays_.empty()) {
        close(relays_.begin());
    }
    if (journal_ >= 0) {
        ::close(journal_);
    }
}

QByteArray JournalRunOutput::identifierField(QByteArrayView name) {
    QByteArray field;
    appendJournalField(field, "SYSLOG_IDENTIFIER", name);
    return field;
}

qsizetype JournalRunOutput::composeEntry(QByteArray& entry, QByteArrayView identifierField,
                                         QByteArrayView line) {
    // "<N>" at the start of a line gives its priority, as for a service's output.
    int priority = 6;
    if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
        priority = line[1] - '0';
        line = line.sliced(3);
    }
    const char priorityText[] = {static_cast<char>('0' + priority)};
    const QByteArrayView priorityValue(priorityText, 1);
    const qsizetype size = journalFieldSize("PRIORITY", priorityValue) + identifierField.size() +
                           journalFieldSize("MESSAGE", line);
    if (entry.size() < size) {
        entry.resize(size);
    }
    char* out = writeJournalField(entry.data(), "PRIORITY", priorityValue);
    std::memcpy(out, identifierField.data(), static_cast<size_t>(identifierField.size()));
    writeJournalField(out + identifierField.size(), "MESSAGE", line);
    return size;
}

OutputDestination JournalRunOutput::openFor(QByteArrayView name) {
    if (journal_ < 0) {
        return {};
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        if (!failureLogged_) {
            log_.write(QStringLiteral("Script output: no pipe for a run (%1); runs write to the "
                                      "service's own output until there is one.")
                           .arg(systemErrorText(errno)));
            failureLogged_ = true;
        }
        return {};
    }
    failureLogged_ = false;
    // The script's end waits when the pipe is full; ours never does.
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    relays_.push_back(
        Relay{name.toByteArray(), identifierField(name), ends[0], {}, false, {}, false, nullptr});
    const Relays::iterator relay = std::prev(relays_.end());
    relay->source =
        runLoop_.watchDescriptor(ends[0], kReadable, [this, relay](uint32_t) { readFrom(relay); });
    return OutputDestination(ends[1]);
}

bool JournalRunOutput::readFrom(Relays::iterator relay) {
    char buffer[kReadAtOnce];
    const ssize_t count = ::read(relay->pipe, buffer, sizeof buffer);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
        return false;
    }
    if (count > 0) {
        relay->held.append(buffer, count);
        keepFirstPart(*relay, QByteArrayView(buffer, count));
    } else {
        relay->ended = true;
    }
    if (!sendHeld(*relay)) {
        // Read no more of it until the journal takes what is held: the script waits.
        relay->source->setEvents(0);
        if (!retryTimer_ || !retryTimer_->isValid()) {
            retryTimer_ = runLoop_.scheduleTimer(
                kRetryAfter, [this](Timer&) { retry(); }, {}, false);
        }
        return false;
    }
    if (relay->ended) {
        close(relay);
        return false;
    }
    return true;
}

void JournalRunOutput::keepFirstPart(Relay& relay, QByteArrayView read) {
    if (relay.firstPartWhole) {
        return;
    }
    qsizetype room = std::min(kFirstPartBytes - relay.firstPart.size(), read.size());
    int lines = static_cast<int>(relay.firstPart.count('\n'));
    for (qsizetype at = 0; at < room; ++at) {
        if (read[at] == '\n' && ++lines == kFirstPartLines) {
            room = at + 1;
            break;
        }
    }
    relay.firstPart.append(read.first(room));
    relay.firstPartWhole = lines >= kFirstPartLines || relay.firstPart.size() >= kFirstPartBytes;
}

QByteArray JournalRunOutput::takeFirstPart(QByteArrayView name) {
    const auto relay = std::find_if(relays_.begin(), relays_.end(),
                                    [name](const Relay& open) { return open.name == name; });
    if (relay != relays_.end()) {
        // What it wrote before it ended may still be in its pipe; a run that goes on writing
        // is read no further than its first part.
        while (!relay->firstPartWhole && relay->source->events() != 0 && readFrom(relay)) {
        }
    }
    // readFrom may have closed it, which keeps its first part among the ended ones.
    const auto open = std::find_if(relays_.begin(), relays_.end(), [name](const Relay& candidate) {
        return candidate.name == name;
    });
    if (open != relays_.end()) {
        open->firstPartWhole = true;
        return std::exchange(open->firstPart, QByteArray());
    }
    const auto ended =
        std::find_if(endedFirstParts_.begin(), endedFirstParts_.end(),
                     [name](const auto& candidate) { return candidate.first == name; });
    if (ended == endedFirstParts_.end()) {
        return {};
    }
    QByteArray firstPart = std::move(ended->second);
    endedFirstParts_.erase(ended);
    return firstPart;
}

bool JournalRunOutput::sendHeld(Relay& relay) {
    qsizetype taken = 0;
    bool refused = false;
    while (const auto line = nextLine(QByteArrayView(relay.held).sliced(taken), relay.ended)) {
        const qsizetype size = composeEntry(entry_, relay.identifierField,
                                            QByteArrayView(relay.held).sliced(taken, line->length));
        const Sent sent =
            sendEntry(journal_, QByteArrayView(entry_.constData(), size), MSG_DONTWAIT);
        if (sent == Sent::Refused) {
            refused = true;
            break;
        }
        // A line the journal cannot take at all (it has gone) is not held forever.
        taken += line->consumed;
    }
    relay.held.remove(0, taken);
    // The room of a long line goes back.
    if (entry_.capacity() > kReadAtOnce) {
        entry_ = QByteArray();
    }
    return !refused;
}

void JournalRunOutput::retry() {
    bool refused = false;
    for (auto relay = relays_.begin(); relay != relays_.end();) {
        const auto current = relay++;
        if (current->source->events() != 0) {
            continue;
        }
        if (!sendHeld(*current)) {
            refused = true;
            continue;
        }
        if (current->ended) {
            close(current);
        } else {
            current->source->setEvents(kReadable);
        }
    }
    if (refused) {
        retryTimer_ = runLoop_.scheduleTimer(
            kRetryAfter, [this](Timer&) { retry(); }, {}, false);
    }
}

void JournalRunOutput::close(Relays::iterator relay) {
    // Its source may be the one calling: the loop lets a handler end its own source.
    relay->source.reset();
    if (!relay->firstPart.isEmpty()) {
        if (endedFirstParts_.size() >= kFirstPartsAfterTheEnd) {
            endedFirstParts_.pop_front();
        }
        endedFirstParts_.emplace_back(relay->name, std::move(relay->firstPart));
    }
    ::close(relay->pipe);
    relays_.erase(relay);
}

void JournalRunOutput::handOver() {
    if (relays_.empty()) {
        return;
    }
    std::vector<int> pipes;
    std::vector<QByteArray> names;
    std::vector<QByteArray> held;
    for (const Relay& relay : relays_) {
        pipes.push_back(relay.pipe);
        names.push_back(relay.name);
        held.push_back(relay.held);
    }
    const size_t runs = relays_.size();
    const pid_t taker = ::fork();
    if (taker == 0) {
        relayToTheEnd(journal_, std::move(pipes), std::move(names), std::move(held));
    }
    if (taker < 0) {
        log_.write(QStringLiteral("Script output: no process takes over the output of the %1 "
                                  "runs still going on (%2); what they write now is lost.")
                       .arg(runs)
                       .arg(systemErrorText(errno)));
    } else {
        log_.write(QStringLiteral("Script output: process %1 takes over the output of the %2 "
                                  "runs still going on.")
                       .arg(taker)
                       .arg(runs));
    }
    while (!relays_.empty()) {
        close(relays_.begin());
    }
}

}  // namespace pellora::platform
