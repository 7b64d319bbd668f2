// fake-corvane: plays the Corvane on loopback, for tests and the demo.
//
// Serve mode (default) listens on a loopback address, answers the gateway key with "2|"
// and pings "99||" with "99||", each followed by one 0x00 byte (after --answer-delay, when
// given), or with bytes that are no answer at all (--auth garbage), and reports what happens on
// standard output, one line per event (the key itself is never printed). SIGUSR1 closes the
// open connections; SIGUSR2 forgets them: they stay open but are never read or answered
// again, as when the Corvane's side of a link is gone while the packets of the other side are
// lost (a computer that slept through the close). SIGTERM and SIGINT end the program.
//
// Send mode connects to the service's command port from a given loopback source address and
// sends each given line ended by "\r\n".

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Goes to standard error, which keeps standard output to event lines. The callers return 2 after
// it.
void usage() {
    std::fputs(
        "usage: fake-corvane [--listen ADDR:PORT] [--auth accept|silent|refuse|close|garbage]\n"
        "                    [--key KEY] [--answer-pings N] [--close-after-pings N]\n"
        "                    [--answer-delay SECONDS]\n"
        "       fake-corvane send [--from ADDR] --to ADDR:PORT [--wait SECONDS] LINE...\n"
        "Addresses must be loopback (127.0.0.0/8), or from 198.18.0.0/15 inside a network\n"
        "namespace. Port 0 picks a free port; the chosen one is\n"
        "printed as \"listening ADDR PORT\".\n",
        stderr);
}

// Flushed line by line, so that a test reading through a pipe sees an event when it happens, such
// as the "listening" line with the chosen port.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Accepts text that is a number to its last character and lies within low and high, both included:
// with 0 to 65535, "8080" passes, while "80x", "" and "70000" do not.
std::optional<long> parseNumber(const char* text, long low, long high) {
    char* end = nullptr;
    // strtol reports overflow through errno and does not reset it on success, so an old value
    // would be mistaken for a failure.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// A loopback IPv4 address, or one of 198.18.0.0/15, which exists only in the network
// namespaces a test makes, with an optional ":port".
std::optional<sockaddr_in> parseLoopback(const std::string& text, bool withPort) {
    std::string host = text;
    long port = 0;
    if (withPort) {
        // The last colon splits host and port, so a second colon stays in the host, where
        // inet_pton refuses it.
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        const auto parsed = parseNumber(text.c_str() + colon + 1, 0, 65535);
        if (!parsed) {
            return std::nullopt;
        }
        port = *parsed;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Takes numeric dotted addresses and no names, so "localhost" is refused without a lookup.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        return std::nullopt;
    }
    // Compared in host byte order. The first test takes 127.x.x.x. The mask keeps the upper 15
    // bits: 198.18 is 0xC612 and 198.19 is 0xC613, and both become 0xC612; 198.20 is 0xC614 and
    // fails.
    const uint32_t value = ntohl(address.sin_addr.s_addr);
    if ((value >> 24) != 127 && (value & 0xFFFE0000U) != 0xC6120000U) {
        return std::nullopt;
    }
    return address;
}

std::string describe(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Repeats until all the bytes are handed over, as send() may take just a part of them.
// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE would
// end the program. False leaves the reason in errno, which sendLines prints.
bool sendAll(int descriptor, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t result =
            send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(result);
    }
    return true;
}

struct ServeOptions {
    sockaddr_in listen{};
    std::string auth = "accept";
    // Without a key, whatever arrives in its place counts as the right one.
    std::optional<std::string> key;
    // Counted over all connections since the start, unlike closeAfterPings, which counts for each
    // connection. The default is a limit not reached in practice, and 0 leaves each ping
    // unanswered.
    long answerPings = LONG_MAX;
    long closeAfterPings = 0;  // 0: never
    double answerDelay = 0;    // seconds before each answer goes out
};

using Clock = std::chrono::steady_clock;

// An answer held back by --answer-delay.
struct DelayedAnswer {
    // Tells whose answer this is. The system reuses descriptor numbers, so entries must be removed
    // before their descriptor is closed; otherwise a late answer could go to a newer connection.
    int descriptor;
    Clock::time_point due;
    std::string bytes;
};
// Filled by sendAnswer and emptied by the loop in serve, which also takes its waiting time from
// it. There is one thread, so no lock is needed.
std::vector<DelayedAnswer> delayedAnswers;

// With a delay, true means just that the answer is queued; a failed write shows up later, in the
// loop of serve. Garbage does not come through here and is sent without delay.
bool sendAnswer(int descriptor, const std::string& bytes, const ServeOptions& options) {
    if (options.answerDelay <= 0) {
        return sendAll(descriptor, bytes);
    }
    const auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.answerDelay));
    delayedAnswers.push_back({descriptor, Clock::now() + delay, bytes});
    return true;
}

// Everything a confused peer might send: a leading end-of-transmission, bytes that are not
// UTF-8, a fragment shorter than any answer, the answer of the other kind, a large blob.
std::string garbage() {
    // Two literals, because a hex escape takes in all the hex digits that follow it: "\x042" would
    // be the single byte 0x42.
    std::string bytes =
        "\x04"
        "2|junk";
    bytes += "\xff\xfe\xc3";
    bytes += "2";
    // The 0x00 is appended as a character, since a literal would be cut at it. It is the only one
    // in the blob, so a reader that splits at 0x00 finds one message of 15 bytes, and then 65536
    // bytes without an end.
    bytes += std::string("99||") + '\0';
    bytes += std::string(64 * 1024, 'A');
    return bytes;
}

struct Peer {
    int descriptor;
    // What has arrived since the last 0x00; a message split over several reads is put together
    // here.
    std::string pending;
    long pingsAnswered = 0;
};

// Made by count and character: built from the literal "\0", the string would be empty and the
// answers would lack their end.
const std::string kTerminator(1, '\0');

// Handles one message (the bytes before a 0x00); false when the connection is to close.
bool handleMessage(Peer& peer, const std::string& message, const ServeOptions& options,
                   long& pingsSeen) {
    // Exactly "99||" is a ping; any other message, even an empty one, is taken as a key, at any
    // point of the connection.
    if (message == "99||") {
        ++pingsSeen;
        // With --answer-pings 2, the first two pings are answered and the third is ignored. The
        // connection stays open, so the other side sees silence and not a close.
        if (pingsSeen > options.answerPings) {
            say("ping " + std::to_string(pingsSeen) + " ignored");
            return true;
        }
        if (!sendAnswer(peer.descriptor, "99||" + kTerminator, options)) {
            say("write failed");
            return false;
        }
        ++peer.pingsAnswered;
        say("ping " + std::to_string(pingsSeen) + " answered");
        // The answer comes before this test, so with --close-after-pings 3 the third ping is still
        // answered and then the connection closes. Ignored pings have returned above and do not
        // count.
        if (options.closeAfterPings > 0 && peer.pingsAnswered >= options.closeAfterPings) {
            say("closing after " + std::to_string(peer.pingsAnswered) + " pings");
            return false;
        }
        return true;
    }
    say("key received (" + std::to_string(message.size()) + " bytes)");
    const bool keyMatches = !options.key || *options.key == message;
    // silent, close and garbage act before the key is looked at, so a wrong key makes a difference
    // in accept mode alone.
    if (options.auth == "silent") {
        say("key not answered");
        return true;
    }
    if (options.auth == "close") {
        say("closing on key");
        return false;
    }
    if (options.auth == "garbage") {
        say("garbage sent");
        return sendAll(peer.descriptor, garbage());
    }
    // Refusing sends "0|" and leaves the connection open; closing it is up to the other side.
    if (options.auth == "refuse" || !keyMatches) {
        say("key refused");
        return sendAnswer(peer.descriptor, "0|" + kTerminator, options);
    }
    say("key accepted");
    return sendAnswer(peer.descriptor, "2|" + kTerminator, options);
}

int serve(const ServeOptions& options) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a restarted program take the same port again while old connections on it are still in
    // TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listener < 0 ||
        bind(listener, reinterpret_cast<const sockaddr*>(&options.listen), sizeof options.listen) !=
            0 ||
        listen(listener, 8) != 0) {
        std::fprintf(stderr, "fake-corvane: cannot listen on %s: %s\n",
                     describe(options.listen).c_str(), std::strerror(errno));
        return 1;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Reads the address back from the socket, because with port 0 the system picks the port at
    // bind and the options still say 0.
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
    say(std::string("listening ") + host + " " + std::to_string(ntohs(bound.sin_port)));

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocked signals do not take their default action, which would end the program; they stay
    // pending and are read from signalfd in the same poll as the sockets. That way a signal is
    // handled between messages and not in the middle of one.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signalDescriptor = signalfd(-1, &signals, SFD_CLOEXEC);

    std::vector<Peer> peers;
    // These descriptors are kept so that they stay open: closing them would tell the other side
    // that the connection has ended. They are not polled again and go away with the program.
    std::vector<int> forgotten;
    long pingsSeen = 0;
    // Removes the queued answers first, while the descriptor still belongs to this peer, then
    // closes it and erases the entry. Later peers move down by one, which the loops calling this
    // allow for.
    auto closePeer = [&peers](std::size_t index) {
        const int descriptor = peers[index].descriptor;
        std::erase_if(delayedAnswers,
                      [descriptor](const DelayedAnswer& a) { return a.descriptor == descriptor; });
        close(descriptor);
        peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(index));
    };
    while (true) {
        // Rebuilt on each round with a fixed layout: 0 is the listener, 1 the signals, and
        // peers[i] is at i + 2. The code below relies on it.
        std::vector<pollfd> entries{{listener, POLLIN, 0}, {signalDescriptor, POLLIN, 0}};
        for (const Peer& peer : peers) {
            entries.push_back({peer.descriptor, POLLIN, 0});
        }
        // Without queued answers poll waits with no limit; otherwise until the earliest one is
        // due.
        int waitMs = -1;
        for (const DelayedAnswer& answer : delayedAnswers) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(answer.due - Clock::now())
                    .count();
            // The cast to milliseconds cuts off the fraction, so one is added: 0.4 ms left would
            // become 0 and make the loop spin, and now waits 1 ms. An answer already overdue gives
            // 1 as well.
            const int leftMs = static_cast<int>(std::max<long long>(left, 0) + 1);
            waitMs = waitMs < 0 ? leftMs : std::min(waitMs, leftMs);
        }
        if (poll(entries.data(), entries.size(), waitMs) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        // Goes from the back, so that erasing an entry does not move those still to be visited.
        for (std::size_t index = delayedAnswers.size(); index-- > 0;) {
            if (delayedAnswers[index].due <= Clock::now()) {
                const DelayedAnswer answer = delayedAnswers[index];
                delayedAnswers.erase(delayedAnswers.begin() + static_cast<std::ptrdiff_t>(index));
                say(sendAll(answer.descriptor, answer.bytes) ? "late answer sent" : "write failed");
            }
        }
        if (entries[1].revents & POLLIN) {
            signalfd_siginfo info{};
            // Takes one signal per round; if another is pending, the descriptor stays readable and
            // the next poll returns at once.
            if (read(signalDescriptor, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGUSR2) {
                    say("forgetting " + std::to_string(peers.size()) + " connections on signal");
                    for (const Peer& peer : peers) {
                        // Answers still queued for a forgotten connection go too, or it would be
                        // written to once more.
                        std::erase_if(delayedAnswers, [&peer](const DelayedAnswer& a) {
                            return a.descriptor == peer.descriptor;
                        });
                        forgotten.push_back(peer.descriptor);
                    }
                    peers.clear();
                    // Starts a new round, because entries no longer matches peers. A connection
                    // waiting on the listener is reported again by the next poll.
                    continue;
                }
                // SIGUSR2 was handled above, so what is left here besides SIGUSR1 is SIGTERM or
                // SIGINT.
                if (info.ssi_signo != SIGUSR1) {
                    say("stopping");
                    return 0;
                }
                say("closing " + std::to_string(peers.size()) + " connections on signal");
                while (!peers.empty()) {
                    closePeer(0);
                }
                continue;
            }
        }
        // From the back, so that closing a peer moves just those already visited, and peers[index]
        // keeps matching entries[index + 2].
        for (std::size_t index = peers.size(); index-- > 0;) {
            // poll reports POLLHUP and POLLERR without being asked. They must lead to the recv
            // below, which finds the end or the error; if skipped, they would wake the loop again
            // and again.
            if ((entries[index + 2].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t count = recv(peers[index].descriptor, buffer, sizeof buffer, 0);
            // 0 is an orderly close and a negative count an error such as a reset; both end the
            // peer in the same way.
            if (count <= 0) {
                say("connection closed by peer");
                closePeer(index);
                continue;
            }
            Peer& peer = peers[index];
            peer.pending.append(buffer, static_cast<std::size_t>(count));
            bool keep = true;
            std::size_t end = 0;
            // One read may hold several messages or a part of one. A key, its 0x00, "99||", its
            // 0x00 and then "99" gives two messages, and "99" waits in pending for the rest. Once
            // a message asks to close, those after it are dropped.
            while (keep && (end = peer.pending.find('\0')) != std::string::npos) {
                const std::string message = peer.pending.substr(0, end);
                peer.pending.erase(0, end + 1);
                keep = handleMessage(peer, message, options, pingsSeen);
            }
            if (!keep) {
                closePeer(index);
            }
        }
        // Accepting comes last, since a peer added earlier would have no entry in this round's
        // list. It takes one connection per round; more of them keep the listener readable.
        if (entries[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const int descriptor =
                accept4(listener, reinterpret_cast<sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
            if (descriptor >= 0) {
                say("connected " + describe(from));
                peers.push_back({descriptor, {}, 0});
            }
        }
    }
}

// Binding before connecting fixes the source address that the other side sees; the port in from is
// 0, so the system picks a free one. Nothing is read back from the connection.
int sendLines(const sockaddr_in& from, const sockaddr_in& to, double waitSeconds,
              const std::vector<std::string>& lines) {
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0 ||
        bind(descriptor, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        connect(descriptor, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "fake-corvane: cannot connect to %s: %s\n", describe(to).c_str(),
                     std::strerror(errno));
        return 1;
    }
    for (const std::string& line : lines) {
        if (!sendAll(descriptor, line + "\r\n")) {
            std::fprintf(stderr, "fake-corvane: write failed: %s\n", std::strerror(errno));
            close(descriptor);
            return 1;
        }
        // The count includes the line end: a LINE of 4 characters is reported as 6 bytes.
        say("sent " + std::to_string(line.size() + 2) + " bytes");
    }
    // Holds the connection open after the last line, by default for 0.2 s, that is 200000
    // microseconds, before it is closed.
    usleep(static_cast<useconds_t>(waitSeconds * 1e6));
    close(descriptor);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Send mode is recognised by the first argument alone; anywhere else, "send" is an unknown
    // option of serve mode.
    if (!args.empty() && args[0] == "send") {
        sockaddr_in from = *parseLoopback("127.0.0.1:0", true);
        std::optional<sockaddr_in> to;
        double waitSeconds = 0.2;
        std::vector<std::string> lines;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--from" && i + 1 < args.size()) {
                const auto parsed = parseLoopback(args[++i] + ":0", true);
                if (!parsed) {
                    usage();
                    return 2;
                }
                from = *parsed;
            } else if (args[i] == "--to" && i + 1 < args.size()) {
                // A bad address leaves this empty, and the test after the loop reports it together
                // with a missing --to.
                to = parseLoopback(args[++i], true);
            } else if (args[i] == "--wait" && i + 1 < args.size()) {
                waitSeconds = std::atof(args[++i].c_str());
            } else {
                // Whatever is not a known option with its value is sent as a LINE, even text that
                // begins with dashes.
                lines.push_back(args[i]);
            }
        }
        // Port 0 has a meaning when listening, but it is nothing to connect to.
        if (!to || ntohs(to->sin_port) == 0) {
            usage();
            return 2;
        }
        return sendLines(from, *to, waitSeconds, lines);
    }

    ServeOptions options;
    options.listen = *parseLoopback("127.0.0.1:0", true);
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option given last without its value matches none of the branches below and ends in
        // usage().
        const bool hasValue = i + 1 < args.size();
        std::optional<long> number;
        if (args[i] == "--listen" && hasValue) {
            const auto parsed = parseLoopback(args[++i], true);
            if (!parsed) {
                usage();
                return 2;
            }
            options.listen = *parsed;
        } else if (args[i] == "--auth" && hasValue) {
            options.auth = args[++i];
            // Checked here because handleMessage does not know a wrong word: it would fall through
            // to the end and behave like accept.
            if (options.auth != "accept" && options.auth != "silent" && options.auth != "refuse" &&
                options.auth != "close" && options.auth != "garbage") {
                usage();
                return 2;
            }
        } else if (args[i] == "--key" && hasValue) {
            options.key = args[++i];
        } else if (args[i] == "--answer-pings" && hasValue &&
                   (number = parseNumber(args[i + 1].c_str(), 0, LONG_MAX))) {
            // The condition reads the value at i + 1 without moving i, so i moves on just when the
            // number is good; a bad one falls through to usage().
            options.answerPings = *number;
            ++i;
        } else if (args[i] == "--answer-delay" && hasValue) {
            options.answerDelay = std::atof(args[++i].c_str());
        } else if (args[i] == "--close-after-pings" && hasValue &&
                   (number = parseNumber(args[i + 1].c_str(), 0, LONG_MAX))) {
            options.closeAfterPings = *number;
            ++i;
        } else {
            usage();
            return 2;
        }
    }
    return serve(options);
}
