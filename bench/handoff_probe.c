/* The worker of the hand-off benchmark: its first act is to read the clock,
 * which it sends back on the descriptor it was given (argv[1]). */
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (argc < 2) return 2;
    const int fd = atoi(argv[1]);
    return write(fd, &now, sizeof now) == (ssize_t)sizeof now ? 0 : 1;
}
