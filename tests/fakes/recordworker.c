/* Stands in for tessworker: records what it was started with, answers
 * "ok\n" on its connection and exits.
 *
 * Environment: TESS_RECORD_DIR (where to write the record, one file per
 * process, named by its pid); TESS_WORKER_EXIT_AT (optional, seconds since
 * the epoch: stay alive until then, so that several workers end together). */
#define _GNU_SOURCE
#include <dirent.h>
#include <string.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

/* Lists the open descriptors before the recorder opens any of its own. */
static void list_fds(char* list, size_t size) {
    size_t used = (size_t)snprintf(list, size, "fds:");
    DIR* dir = opendir("/proc/self/fd");
    if (dir == NULL) return;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL && used < size) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) continue;
        used += (size_t)snprintf(list + used, size - used, " %s", entry->d_name);
    }
    closedir(dir);
}

/* The log descriptor the listener passed, and what it leads to. */
static void record_log(FILE* out) {
    const char* fd = getenv("TESSWORKER_LOG_FD");
    if (fd == NULL) return;
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%s", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    target[length < 0 ? 0 : length] = '\0';
    fprintf(out, "log: %s %s\n", fd, target);
}

/* Who the worker is and what it could gain: the lines of /proc/self/status
 * that say so, as they stand. */
static void record_credentials(FILE* out) {
    FILE* in = fopen("/proc/self/status", "r");
    if (in == NULL) return;
    char line[512];
    static const char* const fields[] = {"Uid:", "Gid:", "Groups:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:",
                                         "NoNewPrivs:"};
    while (fgets(line, sizeof line, in) != NULL) {
        for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
            if (strncmp(line, fields[i], strlen(fields[i])) == 0) fprintf(out, "status %s", line);
        }
    }
    fclose(in);
}

static void wait_until(const char* when) {
    struct timespec at = {0, 0};
    at.tv_sec = (time_t)atoll(when);
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, NULL) != 0) {
    }
}

/* When the kernel made this process, in seconds since the boot: the moment
 * the listener spawned it, whatever delayed the exec after that. */
static double spawned(void) {
    char stat[1024];
    FILE* in = fopen("/proc/self/stat", "r");
    if (in == NULL) return -1;
    const size_t got = fread(stat, 1, sizeof stat - 1, in);
    fclose(in);
    stat[got] = '\0';
    /* The fields after the name, which may hold anything, start at state (3rd). */
    const char* field = strrchr(stat, ')');
    if (field == NULL) return -1;
    for (int n = 2; n < 22 && field != NULL; ++n) field = strchr(field + 1, ' ');
    if (field == NULL) return -1;
    return (double)strtoull(field + 1, NULL, 10) / (double)sysconf(_SC_CLK_TCK);
}

int main(int argc, char** argv) {
    const double spawnedAt = spawned();
    struct timespec started;
    clock_gettime(CLOCK_REALTIME, &started);
    char fds[1024];
    list_fds(fds, sizeof fds);
    const char* recordDir = getenv("TESS_RECORD_DIR");
    if (recordDir == NULL) return 3;
    char path[4000];
    char partial[4100];
    snprintf(path, sizeof path, "%s/%d", recordDir, (int)getpid());
    snprintf(partial, sizeof partial, "%s.part", path);
    FILE* out = fopen(partial, "w");
    if (out == NULL) return 4;
    fprintf(out, "started: %lld.%09ld\n", (long long)started.tv_sec, started.tv_nsec);
    fprintf(out, "spawned: %.3f\n", spawnedAt);
    for (int i = 0; i < argc; ++i) fprintf(out, "argv[%d]: %s\n", i, argv[i]);
    if (argc > 1) {
        struct timeval timeout = {0, 0};
        socklen_t length = sizeof timeout;
        if (getsockopt(atoi(argv[1]), SOL_SOCKET, SO_SNDTIMEO, &timeout, &length) == 0) {
            fprintf(out, "sndtimeo: %ld\n", (long)timeout.tv_sec);
        }
    }
    fprintf(out, "%s\n", fds);
    record_log(out);
    record_credentials(out);
    fclose(out);
    rename(partial, path); /* readers never see half a record */
    if (argc > 1) {
        int fd = atoi(argv[1]);
        (void)!write(fd, "ok\n", 3);
        close(fd);
    }
    const char* exitAt = getenv("TESS_WORKER_EXIT_AT");
    if (exitAt != NULL) wait_until(exitAt);
    return 0;
}
