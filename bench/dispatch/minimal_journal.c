/* The minimal server of minimal.c with the work every command costs the service under systemd,
 * and nothing else: the floor under the service on the journal path.
 *
 * usage: minimal_journal PORT RECORDER SCRIPTS_FOLDER
 *
 * Accepts on 127.0.0.1:PORT, reads lines ended by "\n" with poll(), and for each line
 * "script arg..." sends the six entries the service logs for a command to the journal's native
 * socket, each one datagram with the fields the service gives it (PRIORITY, SYSLOG_IDENTIFIER,
 * TID, MESSAGE), starts RECORDER with vfork+exec on SCRIPTS_FOLDER/script and the arguments,
 * its standard output and error a pipe of its own whose lines go to the journal as entries
 * named "script#N", and, when SIGCHLD (read from a signalfd) says the run has ended, reaps it
 * and sends its end as one entry with the run record's fields. The child gets what a script
 * needs of the service: /dev/null as input, no signal blocked, a session of its own, the soft
 * descriptor limit it started with. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_CLIENTS 4096
#define CLIENT_BUFFER (1 << 16)
/* Runs going on at once; past that the loop waits for one to end before it starts another. */
#define MAX_RUNS 4096
#define RUN_SLOTS (2 * MAX_RUNS) /* open addressing by pid, at most half full */
/* A longer line of a run's output goes as parts of this length, as the service sends it. */
#define LONGEST_LINE (48 * 1024)
#define READ_AT_ONCE (16 * 1024)
#define ENTRY_ROOM (LONGEST_LINE + 1024)
#define MAX_FDS (2 + MAX_CLIENTS + MAX_RUNS)

extern char** environ;

static const char kMessageId[] = "80b7fb95cb424a149121a1aab4257726";

static int journal = -1;
static char header[128]; /* "SYSLOG_IDENTIFIER=pellora-server\nTID=N\n" */
static size_t headerLength;
static char entry[ENTRY_ROOM];

struct Run {
    pid_t pid; /* 0: the slot is free */
    uint64_t id;
    long long tag;
    struct timespec since;
    char* script;    /* its path as run, and after it in the same allocation... */
    char* arguments; /* ...the arguments as the "Arguments" line shows them */
    int argumentCount;
};
static struct Run runs[RUN_SLOTS];
static int runCount;

/* A run's output, read until its pipe ends (which may be after the run's end). */
struct Output {
    char identifier[64]; /* "script#N" */
    char* held;          /* a part of a line; allocated at its first byte */
    size_t fill;
};

enum Kind { LISTENER, CHILD_SIGNAL, CLIENT, OUTPUT };
static struct pollfd fds[MAX_FDS];
static enum Kind kinds[MAX_FDS];
static void* states[MAX_FDS]; /* a client's line buffer, or its Output */
static size_t fills[MAX_FDS];
static long long tags[MAX_FDS];
static size_t starts[MAX_FDS]; /* where a client's next line starts */
static int pending[MAX_FDS];   /* a client with whole lines left for the next pass */
static int count;

static int add(int fd, enum Kind kind, void* state) {
    if (count == MAX_FDS) {
        return -1;
    }
    fds[count] = (struct pollfd){.fd = fd, .events = POLLIN};
    kinds[count] = kind;
    states[count] = state;
    fills[count] = 0;
    starts[count] = 0;
    pending[count] = 0;
    return count++;
}

static void removeAt(int i) {
    close(fds[i].fd);
    --count;
    fds[i] = fds[count];
    kinds[i] = kinds[count];
    states[i] = states[count];
    fills[i] = fills[count];
    tags[i] = tags[count];
    starts[i] = starts[count];
    pending[i] = pending[count];
}

static char* put(char* out, const char* text, size_t length) {
    memcpy(out, text, length);
    return out + length;
}

/* "NAME=value\n", or "NAME\n", the length in 64 bits little-endian, the value and "\n" when the
 * value holds a line break. Room is checked by the callers. */
static char* field(char* out, const char* name, const char* value, size_t length) {
    out = put(out, name, strlen(name));
    if (memchr(value, '\n', length) == NULL) {
        *out++ = '=';
    } else {
        *out++ = '\n';
        for (int byte = 0; byte < 8; ++byte) {
            *out++ = (char)(((uint64_t)length >> (8 * byte)) & 0xFF);
        }
    }
    out = put(out, value, length);
    *out++ = '\n';
    return out;
}

static void send_entry(const char* start, const char* end, const char* message, size_t length) {
    struct iovec part = {.iov_base = (void*)start, .iov_len = (size_t)(end - start)};
    struct msghdr datagram = {.msg_iov = &part, .msg_iovlen = 1};
    while (sendmsg(journal, &datagram, MSG_NOSIGNAL) < 0) {
        if (errno != EINTR) {
            /* As the service does when the journal takes nothing: the line on standard error. */
            fprintf(stderr, "%.*s\n", (int)length, message);
            return;
        }
    }
}

/* One entry of the service's own log: its priority, the service's header and the text. */
static void log_line(int priority, const char* text, size_t length) {
    char* out = entry;
    out += sprintf(out, "PRIORITY=%d\n", priority);
    out = put(out, header, headerLength);
    if (length > ENTRY_ROOM - (size_t)(out - entry) - 32) {
        length = ENTRY_ROOM - (size_t)(out - entry) - 32;
    }
    out = field(out, "MESSAGE", text, length);
    send_entry(entry, out, text, length);
}

static void log_text(int priority, const char* text) {
    log_line(priority, text, strlen(text));
}

/* One line of a run's output, with a leading "<N>" as its priority. */
static void send_output_line(const struct Output* output, const char* line, size_t length) {
    int priority = 6;
    if (length >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
        priority = line[1] - '0';
        line += 3;
        length -= 3;
    }
    char* out = entry;
    out += sprintf(out, "PRIORITY=%d\n", priority);
    out = field(out, "SYSLOG_IDENTIFIER", output->identifier, strlen(output->identifier));
    out = field(out, "MESSAGE", line, length);
    send_entry(entry, out, line, length);
}

static size_t slot_of(pid_t pid) {
    return ((size_t)pid * 2654435761u) % RUN_SLOTS;
}

static struct Run* find_run(pid_t pid) {
    for (size_t i = slot_of(pid);; i = (i + 1) % RUN_SLOTS) {
        if (runs[i].pid == pid) {
            return &runs[i];
        }
        if (runs[i].pid == 0) {
            return NULL;
        }
    }
}

static struct Run* new_run(pid_t pid) {
    size_t i = slot_of(pid);
    while (runs[i].pid != 0) {
        i = (i + 1) % RUN_SLOTS;
    }
    runs[i].pid = pid;
    ++runCount;
    return &runs[i];
}

/* Frees the slot, moving back the runs of the same probe sequence behind it. */
static void forget_run(struct Run* run) {
    free(run->script);
    size_t hole = (size_t)(run - runs);
    runs[hole].pid = 0;
    --runCount;
    for (size_t i = (hole + 1) % RUN_SLOTS; runs[i].pid != 0; i = (i + 1) % RUN_SLOTS) {
        const size_t home = slot_of(runs[i].pid);
        /* Movable when its home is not within (hole, i] cyclically. */
        if ((i > hole && (home <= hole || home > i)) || (i < hole && home <= hole && home > i)) {
            runs[hole] = runs[i];
            runs[i].pid = 0;
            hole = i;
        }
    }
}

static void record_end(struct Run* run, int status) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ms =
        (now.tv_sec - run->since.tv_sec) * 1000LL + (now.tv_nsec - run->since.tv_nsec) / 1000000;
    const int killed = WIFSIGNALED(status);
    const int code = killed ? WTERMSIG(status) : WEXITSTATUS(status);
    char text[700];
    int length;
    if (killed) {
        const char* name = sigabbrev_np(code);
        length =
            snprintf(text, sizeof text, "Script %s was ended by signal %d (SIG%s) after %lld ms.",
                     run->script, code, name != NULL ? name : "unknown", ms);
    } else {
        length = snprintf(text, sizeof text, "Script %s ended with status %d after %lld ms.",
                          run->script, code, ms);
    }
    if (length >= (int)sizeof text) {
        length = sizeof text - 1;
    }
    char number[32];
    char* out = entry;
    out += sprintf(out, "PRIORITY=%d\n", killed || code != 0 ? 4 : 5);
    out = put(out, header, headerLength);
    out = field(out, "MESSAGE", text, (size_t)length);
    out = field(out, "MESSAGE_ID", kMessageId, sizeof kMessageId - 1);
    out = field(out, "SCRIPT", run->script, strlen(run->script));
    out = field(out, "ARGUMENTS", run->arguments, strlen(run->arguments));
    out = field(out, "ARGUMENT_COUNT", number, (size_t)sprintf(number, "%d", run->argumentCount));
    out = field(out, "SOCKET", number, (size_t)sprintf(number, "%lld", run->tag));
    out = field(out, "RUN_END", killed ? "killed" : "exited", 6);
    out =
        field(out, killed ? "SIGNAL" : "EXIT_STATUS", number, (size_t)sprintf(number, "%d", code));
    out = field(out, "RUN_TIME_MS", number, (size_t)sprintf(number, "%lld", ms));
    const char* slash = strrchr(run->script, '/');
    char identifier[64];
    const int identifierLength =
        snprintf(identifier, sizeof identifier, "%.40s#%llu",
                 slash != NULL ? slash + 1 : run->script, (unsigned long long)run->id);
    out = field(out, "OUTPUT_IDENTIFIER", identifier, (size_t)identifierLength);
    send_entry(entry, out, text, (size_t)length);
}

static void reap(void) {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        struct Run* run = find_run(pid);
        if (run != NULL) {
            record_end(run, status);
            forget_run(run);
        }
    }
}

static void take_child_signal(int signals) {
    struct signalfd_siginfo received[16];
    while (read(signals, received, sizeof received) > 0) {
    }
    reap();
}

/* Reads once from a run's pipe (it is readable) and sends its whole lines; true at its end. */
static int read_output(int fd, struct Output* output) {
    char buffer[READ_AT_ONCE];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
        return 0;
    }
    const int ended = n <= 0;
    for (ssize_t at = 0; at < n;) {
        const char* lineFeed = memchr(buffer + at, '\n', (size_t)(n - at));
        const size_t part =
            lineFeed != NULL ? (size_t)(lineFeed - (buffer + at)) : (size_t)(n - at);
        if (output->fill == 0 && lineFeed != NULL && part <= LONGEST_LINE) {
            send_output_line(output, buffer + at, part); /* the usual case: nothing held */
            at += (ssize_t)part + 1;
            continue;
        }
        if (output->held == NULL && (output->held = malloc(LONGEST_LINE)) == NULL) {
            return 1;
        }
        const size_t room = LONGEST_LINE - output->fill;
        const size_t taken = part < room ? part : room;
        memcpy(output->held + output->fill, buffer + at, taken);
        output->fill += taken;
        at += (ssize_t)taken;
        if (output->fill == LONGEST_LINE || (lineFeed != NULL && taken == part)) {
            send_output_line(output, output->held, output->fill);
            output->fill = 0;
            if (lineFeed != NULL && taken == part) {
                ++at;
            }
        }
    }
    if (ended && output->fill > 0) {
        send_output_line(output, output->held, output->fill);
    }
    return ended;
}

/* The argument in double quotes, with C escapes for a quote, a backslash and control bytes. */
static char* quoted(char* out, const char* end, const char* argument) {
    static const char kHex[] = "0123456789abcdef";
    if (out + 2 >= end) {
        return out;
    }
    *out++ = '"';
    for (; *argument != '\0' && out + 5 < end; ++argument) {
        const unsigned char c = (unsigned char)*argument;
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = (char)c;
        } else if (c == '\n' || c == '\r' || c == '\t') {
            *out++ = '\\';
            *out++ = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        } else if (c < 32 || c == 127) {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 15];
        } else {
            *out++ = (char)c;
        }
    }
    *out++ = '"';
    return out;
}

static uint64_t runNumber;
static int nullDevice;
static struct rlimit startLimit;

static void run_command(const char* recorder, const char* folder, char* line, long long tag) {
    char text[1024];
    int length = snprintf(text, sizeof text, "Socket %lld sent command: %s", tag, line);
    log_line(5, text, length < (int)sizeof text ? (size_t)length : sizeof text - 1);

    char path[1024];
    length = snprintf(path, sizeof path, "%s/%s", folder, line);
    if (length >= (int)sizeof path) {
        log_text(3, "Extension not allowed or invalid command, execution aborted!");
        return;
    }
    length = snprintf(text, sizeof text, "Try to run %s", path);
    log_line(5, text, length < (int)sizeof text ? (size_t)length : sizeof text - 1);
    char* extension = strstr(path, ".scpt");
    if (extension == NULL) {
        log_text(3, "Extension not allowed or invalid command, execution aborted!");
        return;
    }
    log_text(5, "Extension allowed, try to execute...");

    while (runCount >= MAX_RUNS) {
        int status;
        const pid_t pid = waitpid(-1, &status, 0);
        struct Run* ended = pid > 0 ? find_run(pid) : NULL;
        if (ended != NULL) {
            record_end(ended, status);
            forget_run(ended);
        }
    }
    char* argv[64];
    int argc = 0;
    argv[argc++] = (char*)recorder;
    argv[argc++] = path;
    char* rest = extension + 5;
    if (*rest != '\0') {
        *rest++ = '\0';
    } else {
        rest = NULL;
    }
    char arguments[1024];
    char* out = arguments;
    const char* const end = arguments + sizeof arguments - 2;
    *out++ = '(';
    int argumentCount = 0;
    if (rest != NULL) {
        char* save = NULL;
        for (char* word = strtok_r(rest, " ", &save); word != NULL && argc < 63;
             word = strtok_r(NULL, " ", &save)) {
            if (argumentCount++ > 0 && out + 2 < end) {
                out = put(out, ", ", 2);
            }
            out = quoted(out, end, word);
            argv[argc++] = word;
        }
    }
    argv[argc] = NULL;
    *out++ = ')';
    *out = '\0';
    if (rest != NULL) {
        length = snprintf(text, sizeof text, "Arguments: %s", arguments);
        log_line(5, text, length < (int)sizeof text ? (size_t)length : sizeof text - 1);
    }
    log_text(3, "Launching applescript task...");

    const uint64_t id = ++runNumber;
    int ends[2] = {-1, -1};
    struct Output* output = NULL;
    /* The read end is read only when poll says it is readable: it need not be non-blocking. */
    if (count < MAX_FDS && pipe2(ends, O_CLOEXEC) == 0) {
        output = calloc(1, sizeof *output);
        if (output == NULL) {
            close(ends[0]);
            close(ends[1]);
            ends[0] = ends[1] = -1;
        } else {
            const char* slash = strrchr(path, '/');
            snprintf(output->identifier, sizeof output->identifier, "%.40s#%llu",
                     slash != NULL ? slash + 1 : path, (unsigned long long)id);
        }
    }
    /* What its end record names, kept until then. */
    const size_t scriptLength = (size_t)(extension + 5 - path);
    const size_t argumentsLength = (size_t)(out - arguments);
    char* names = malloc(scriptLength + argumentsLength + 2);
    if (names == NULL) {
        log_text(5, "Could not run applescript: out of memory");
        if (output != NULL) {
            close(ends[0]);
            close(ends[1]);
            free(output);
        }
        log_text(3, "Release applescript task...");
        return;
    }
    memcpy(names, path, scriptLength);
    names[scriptLength] = '\0';
    memcpy(names + scriptLength + 1, arguments, argumentsLength + 1);
    const int pipeEnd = ends[1];
    const pid_t pid = vfork();
    if (pid == 0) {
        dup2(nullDevice, STDIN_FILENO);
        if (pipeEnd >= 0) {
            dup2(pipeEnd, STDOUT_FILENO);
            dup2(pipeEnd, STDERR_FILENO);
        }
        setrlimit(RLIMIT_NOFILE, &startLimit);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        setsid();
        execve(recorder, argv, environ);
        _exit(127);
    }
    if (pipeEnd >= 0) {
        close(pipeEnd);
    }
    if (pid < 0) {
        length = snprintf(text, sizeof text, "Could not run applescript: %s", strerror(errno));
        log_line(5, text, (size_t)length);
        free(names);
        if (output != NULL) {
            close(ends[0]);
            free(output);
        }
    } else {
        struct Run* run = new_run(pid);
        run->script = names;
        run->arguments = names + scriptLength + 1;
        run->id = id;
        run->tag = tag;
        clock_gettime(CLOCK_MONOTONIC, &run->since);
        run->argumentCount = argumentCount;
        if (output != NULL) {
            const int at = add(ends[0], OUTPUT, output);
            fds[at].revents = 0;
        }
    }
    log_text(3, "Release applescript task...");
}

/* Lines run per pass of the loop on one connection, as the service serves them: reaping,
 * output and the other connections get their turn in between. */
#define LINES_PER_PASS 64
static int clients;
static int pendingClients;

/* Runs the whole lines held for the client at i, at most LINES_PER_PASS of them; while more
 * are left, the connection is not read. */
static void serve_lines(int i, const char* recorder, const char* folder) {
    char* buffer = states[i];
    const long long tag = tags[i];
    int served = 0;
    char* start = buffer + starts[i];
    char* end;
    while ((end = memchr(start, '\n', fills[i] - (size_t)(start - buffer))) != NULL) {
        if (served++ == LINES_PER_PASS) {
            break;
        }
        *end = '\0';
        /* The command without control bytes at either end, as the service logs it. */
        char* first = start;
        char* last = end;
        while (first < last && ((unsigned char)*first < 32 || *first == 127)) {
            ++first;
        }
        while (last > first && ((unsigned char)last[-1] < 32 || last[-1] == 127)) {
            *--last = '\0';
        }
        /* It may add entries at the end; this one stays at i. */
        run_command(recorder, folder, first, tag);
        start = end + 1;
    }
    const int more = end != NULL;
    if (more != pending[i]) {
        pendingClients += more ? 1 : -1;
        pending[i] = more;
        fds[i].events = more ? 0 : POLLIN;
    }
    if (more) {
        starts[i] = (size_t)(start - buffer);
        return;
    }
    fills[i] -= (size_t)(start - buffer);
    memmove(buffer, start, fills[i]);
    starts[i] = 0;
    if (fills[i] == CLIENT_BUFFER - 1) {
        fills[i] = 0; /* a line longer than the buffer is dropped */
    }
}

int main(int argc, char* argv[]) {
    if (argc != 4) {
        fprintf(stderr, "usage: minimal_journal PORT RECORDER SCRIPTS_FOLDER\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    /* As many runs as the hard limit allows; each script gets the soft limit back. */
    getrlimit(RLIMIT_NOFILE, &startLimit);
    struct rlimit raised = {startLimit.rlim_max, startLimit.rlim_max};
    setrlimit(RLIMIT_NOFILE, &raised);
    nullDevice = open("/dev/null", O_RDONLY | O_CLOEXEC);

    journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un journalAddress = {.sun_family = AF_UNIX,
                                         .sun_path = "/run/systemd/journal/socket"};
    if (nullDevice < 0 || journal < 0 ||
        connect(journal, (struct sockaddr*)&journalAddress, sizeof journalAddress) != 0) {
        perror("journal");
        return 1;
    }
    headerLength = (size_t)snprintf(header, sizeof header,
                                    "SYSLOG_IDENTIFIER=pellora-server\nTID=%d\n", gettid());

    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, NULL);
    const int signals = signalfd(-1, &childSignal, SFD_NONBLOCK | SFD_CLOEXEC);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (signals < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 4096) != 0) {
        perror("listen");
        return 1;
    }
    add(listener, LISTENER, NULL);
    add(signals, CHILD_SIGNAL, NULL);
    long long connections = 0;
    for (;;) {
        /* Clients with lines left from their last pass are served again at once. */
        if (poll(fds, (nfds_t)count, pendingClients > 0 ? 0 : -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        /* Entries added in this pass have no events yet; those removed bring the last one in. */
        for (int i = 0; i < count; ++i) {
            const short events = fds[i].revents;
            fds[i].revents = 0;
            if (kinds[i] == CLIENT && pending[i]) {
                serve_lines(i, argv[2], argv[3]);
                continue;
            }
            if (!(events & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            if (kinds[i] == LISTENER) {
                int client;
                while (clients < MAX_CLIENTS && count < MAX_FDS &&
                       (client = accept4(listener, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK)) >=
                           0) {
                    char* buffer = malloc(CLIENT_BUFFER);
                    if (buffer == NULL) {
                        close(client);
                        continue;
                    }
                    const int at = add(client, CLIENT, buffer);
                    fds[at].revents = 0;
                    tags[at] = -++connections;
                    ++clients;
                }
            } else if (kinds[i] == CHILD_SIGNAL) {
                take_child_signal(fds[i].fd);
            } else if (kinds[i] == OUTPUT) {
                if (read_output(fds[i].fd, states[i])) {
                    struct Output* output = states[i];
                    free(output->held);
                    free(output);
                    removeAt(i--);
                }
            } else {
                char* buffer = states[i];
                const ssize_t n = read(fds[i].fd, buffer + fills[i], CLIENT_BUFFER - fills[i] - 1);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    continue;
                }
                if (n <= 0) {
                    free(buffer);
                    removeAt(i--);
                    --clients;
                    continue;
                }
                fills[i] += (size_t)n;
                serve_lines(i, argv[2], argv[3]);
            }
        }
    }
}
