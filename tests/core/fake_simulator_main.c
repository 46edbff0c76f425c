/* Stand-in for the simulator program in the process-control tests.
 *
 * KEST_FAKE_SIM_MODE chooses what it does:
 *   ready (default)  report "ready\n", then wait until signalled
 *   never            never report, wait until signalled
 *   exit             exit at once without reporting
 *   garbage          report another text, then wait until signalled
 *   stubborn         ignore SIGTERM, report ready, wait until SIGKILL
 *   late             wait until the file $KEST_FAKE_SIM_TRIGGER exists, then
 *                    report ready, create $KEST_FAKE_SIM_TRIGGER.done and exit
 *                    with status 7
 * KEST_FAKE_SIM_RECORD names a file that receives, before anything is reported,
 * one line per argument, then "readyfd=<$KEST_SIM_READY_FD>" and "fds=" with the
 * open descriptors above 2. Every mode ends by itself after 60 s (SIGALRM). */

#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void record(const char* path, int argc, char** argv) {
    char fds[1024] = "";
    size_t used = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 && used + 8 < sizeof fds) {
            used += (size_t)snprintf(fds + used, sizeof fds - used, "%s%d", used ? " " : "", fd);
        }
    }
    FILE* f = fopen(path, "w");
    if (f == NULL) return;
    for (int i = 1; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
    const char* readyFd = getenv("KEST_SIM_READY_FD");
    fprintf(f, "readyfd=%s\nfds=%s\n", readyFd ? readyFd : "", fds);
    fclose(f);
}

static void report(int fd, const char* text) {
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
}

int main(int argc, char** argv) {
    alarm(60);
    const char* mode = getenv("KEST_FAKE_SIM_MODE");
    if (mode == NULL || *mode == '\0') mode = "ready";
    const char* recordPath = getenv("KEST_FAKE_SIM_RECORD");
    if (recordPath != NULL && *recordPath != '\0') record(recordPath, argc, argv);
    const char* readyFd = getenv("KEST_SIM_READY_FD");
    const int fd = readyFd ? atoi(readyFd) : -1;

    if (strcmp(mode, "exit") == 0) return 3;
    if (strcmp(mode, "late") == 0) {
        const char* trigger = getenv("KEST_FAKE_SIM_TRIGGER");
        while (trigger != NULL && access(trigger, F_OK) != 0) usleep(1000); /* alarm bounds it */
        report(fd, "ready\n");
        if (trigger != NULL) {
            char done[1024];
            snprintf(done, sizeof done, "%s.done", trigger);
            FILE* f = fopen(done, "w");
            if (f != NULL) fclose(f);
        }
        return 7;
    }
    if (strcmp(mode, "stubborn") == 0) signal(SIGTERM, SIG_IGN);
    if (strcmp(mode, "garbage") == 0) report(fd, "hello\n");
    if (strcmp(mode, "ready") == 0 || strcmp(mode, "stubborn") == 0) report(fd, "ready\n");
    for (;;) pause(); /* ended by a signal, at the latest the alarm */
}
