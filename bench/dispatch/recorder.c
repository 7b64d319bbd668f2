/* The program every server under test starts per command: appends "TAG NANOSECONDS" to
 * $RECORDER_FILE with one write, so lines never interleave. The tag is the last argument; with
 * no argument (servers that hand over the connection, such as socat and xinetd) it is the last
 * word of the first line on standard input. The time is taken first thing at start. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The last space-separated word of the first line read from standard input. */
static const char* tagFromInput(char* buffer, size_t size) {
    size_t fill = 0;
    while (fill + 1 < size) {
        const ssize_t n = read(STDIN_FILENO, buffer + fill, size - fill - 1);
        if (n <= 0) {
            break;
        }
        fill += (size_t)n;
        if (memchr(buffer, '\n', fill) != NULL) {
            break;
        }
    }
    buffer[fill] = '\0';
    buffer[strcspn(buffer, "\r\n")] = '\0';
    const char* space = strrchr(buffer, ' ');
    return space != NULL ? space + 1 : buffer;
}

int main(int argc, char* argv[]) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const char* path = getenv("RECORDER_FILE");
    if (path == NULL) {
        return 2;
    }
    char input[256];
    const char* tag = argc >= 2 ? argv[argc - 1] : tagFromInput(input, sizeof input);
    if (*tag == '\0') {
        return 2;
    }
    char line[320];
    const int length = snprintf(line, sizeof line, "%s %lld\n", tag,
                                (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, line, (size_t)length) != length) {
        return 1;
    }
    return 0;
}
