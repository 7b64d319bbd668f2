/* The smallest sensible command server: accepts on 127.0.0.1:PORT, reads lines ended by "\n"
 * with poll(), and starts RECORDER with vfork+exec for each line ("script arg..." split at
 * spaces), reaping children on the way. The yardstick for the service's dispatch cost. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

/* A single thread does everything: slot 0 of the parallel arrays is the listener, slots 1 to
   count-1 are clients, and one index ties a descriptor to its buffer and fill level. Each pass
   waits in poll, reaps, accepts, then reads once from each ready client and hands its complete
   lines to run, which cuts them up in place. */
#define MAX_CLIENTS 4096
extern char** environ;

static void run(const char* recorder, char* line) {
    char* argv[64];
    int argc = 0;
    argv[argc++] = (char*)recorder;
    /* At most 62 words follow the recorder, so index 63 stays free for the NULL that execve needs;
       further words are dropped. */
    for (char* word = strtok(line, " "); word != NULL && argc < 63; word = strtok(NULL, " ")) {
        argv[argc++] = word;
    }
    argv[argc] = NULL;
    /* The parent stays suspended until the child execs or exits, so argv and the line it points
       into remain intact until then. */
    const pid_t pid = vfork();
    if (pid == 0) {
        execve(recorder, argv, environ);
        /* Unlike exit, this leaves the stdio buffers shared with the parent alone. */
        _exit(127);
    }
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
}

int main(int argc, char* argv[]) {
    if (argc != 3) {
        fprintf(stderr, "usage: minimal PORT RECORDER\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 4096) != 0) {
        perror("listen");
        return 1;
    }
    static struct pollfd fds[MAX_CLIENTS + 1];
    static char* buffers[MAX_CLIENTS + 1];
    static size_t fill[MAX_CLIENTS + 1];
    int count = 1;
    fds[0].fd = listener;
    fds[0].events = POLLIN;
    for (;;) {
        /* The one-second timeout lets ended children be reaped even when no client sends anything. */
        if (poll(fds, (nfds_t)count, 1000) < 0 && errno != EINTR) {
            return 1;
        }
        while (waitpid(-1, NULL, WNOHANG) > 0) {
        }
        if (fds[0].revents & POLLIN) {
            int client;
            while (count <= MAX_CLIENTS &&
                   (client = accept4(listener, NULL, NULL, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
                fds[count].fd = client;
                fds[count].events = POLLIN;
                buffers[count] = malloc(1 << 16);
                fill[count] = 0;
                ++count;
            }
        }
        for (int i = 1; i < count; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            /* With 65535 bytes held and no line feed, the length is 0, read returns 0 and the
               connection is closed. */
            const ssize_t n = read(fds[i].fd, buffers[i] + fill[i], (1 << 16) - fill[i] - 1);
            if (n <= 0) {
                close(fds[i].fd);
                free(buffers[i]);
                /* The last client fills the gap with its revents, and stepping i back gets it
                   examined in this same pass. */
                fds[i] = fds[count - 1];
                buffers[i] = buffers[count - 1];
                fill[i] = fill[count - 1];
                --count;
                --i;
                continue;
            }
            fill[i] += (size_t)n;
            char* start = buffers[i];
            char* end;
            while ((end = memchr(start, '\n', fill[i] - (size_t)(start - buffers[i]))) != NULL) {
                *end = '\0';
                run(argv[2], start);
                start = end + 1;
            }
            /* With "a 1\nb" held, start has advanced 4 of 5 bytes, so "b" moves to the front to
               await its rest. */
            fill[i] -= (size_t)(start - buffers[i]);
            memmove(buffers[i], start, fill[i]);
        }
    }
}
