/* The bare reference of the hand-off benchmark: for every byte read on
 * standard input, fork and execv the probe with one end of a socket pair,
 * read the probe's clock stamp and answer the seconds since the fork. */
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    char go;
    while (argc > 1 && read(0, &go, 1) == 1) {
        int pair[2];
        char fd[16];
        struct timespec start, stamp;
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
        snprintf(fd, sizeof fd, "%d", pair[1]);
        clock_gettime(CLOCK_MONOTONIC, &start);
        const pid_t pid = fork();
        if (pid == 0) {
            char* args[] = {argv[1], fd, "127.0.0.1", "/tmp", "2", NULL};
            execv(argv[1], args);
            _exit(127);
        }
        close(pair[1]);
        const double latency = read(pair[0], &stamp, sizeof stamp) == (ssize_t)sizeof stamp
            ? (stamp.tv_sec - start.tv_sec) + (stamp.tv_nsec - start.tv_nsec) / 1e9 : -1;
        close(pair[0]);
        waitpid(pid, NULL, 0);
        if (write(1, &latency, sizeof latency) != (ssize_t)sizeof latency) return 1;
    }
    return 0;
}
