/*
 * osascript: runs a script file with the given arguments, standing in for the script
 * interpreter on systems that have none. The script is any executable file (a "#!" line names
 * its interpreter); this program replaces itself with it.
 *
 *   osascript SCRIPT [ARGUMENT...]
 *
 * Exit codes: 127 when SCRIPT does not exist, 126 when it cannot be executed, 2 on wrong use;
 * otherwise those of the script.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    if (argc < 2) {
        fprintf(stderr, "usage: osascript SCRIPT [ARGUMENT...]\n");
        return 2;
    }
    const char* script = argv[1];
    struct stat info;
    if (stat(script, &info) != 0) {
        fprintf(stderr, "osascript: %s: %s\n", script, strerror(errno));
        return errno == ENOENT || errno == ENOTDIR ? 127 : 126;
    }
    if (S_ISDIR(info.st_mode)) {
        fprintf(stderr, "osascript: %s: %s\n", script, strerror(EISDIR));
        return 126;
    }
    if (access(script, X_OK) != 0) {
        fprintf(stderr, "osascript: %s: the script is not executable (%s)\n", script,
                strerror(errno));
        return 126;
    }
    execv(script, argv + 1);
    fprintf(stderr, "osascript: %s: cannot run it: %s\n", script, strerror(errno));
    return errno == ENOENT ? 127 : 126;
}
