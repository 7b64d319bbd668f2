/* The program every server under test starts per command: appends "TAG NANOSECONDS" (the tag
 * is its last argument) to $RECORDER_FILE with one write, so lines never interleave. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const char* path = getenv("RECORDER_FILE");
    if (path == NULL || argc < 2) {
        return 2;
    }
    char line[256];
    const int length = snprintf(line, sizeof line, "%s %lld\n", argv[argc - 1],
                                (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, line, (size_t)length) != length) {
        return 1;
    }
    return 0;
}
