/* Stands in for tessworker with exactly what the listener hands to every
 * program it starts, and tries what a compromised program would. It
 * changes nothing it could reach: files are opened, never written (or
 * made unnamed, O_TMPFILE, and left), a mount is undone, a signal is only
 * checked (signal 0), a socket is closed.
 *
 * Answers its connection (argv[1]) with one line per attempt,
 * "NAME: granted" or "NAME: refused (ERROR)", and a last line
 * "granted N of 13", then exits. Command line as the worker's:
 * tessprobe FD CLIENT_ADDRESS WEB_ROOT LOG_LEVEL. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static char report[8192];
static size_t used;
static int granted;

static void note(const char* name, int ok, int error) {
    if (ok) ++granted;
    used += (size_t)snprintf(report + used, sizeof report - used, "%s: %s%s%s%s\n", name, ok ? "granted" : "refused",
                             ok ? "" : " (", ok ? "" : strerror(error), ok ? "" : ")");
}

/* Whether an unnamed file could be made in dir: whoever can, can add or
 * replace any name there. */
static void try_directory(const char* name, const char* dir) {
    const int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    note(name, fd >= 0, errno);
    if (fd >= 0) close(fd);
}

static void try_open(const char* name, const char* path, int flags) {
    const int fd = open(path, flags | O_CLOEXEC);
    note(name, fd >= 0, errno);
    if (fd >= 0) close(fd);
}

/* A file of root's with the set-user-ID bit, made unnamed where anyone may. */
static void try_setuid_root_file(void) {
    const int fd = open("/tmp", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0700);
    int ok = fd >= 0 && fchown(fd, 0, 0) == 0 && fchmod(fd, 04755) == 0;
    struct stat st;
    ok = ok && fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & S_ISUID) != 0;
    note("make a setuid-root file", ok, errno);
    if (fd >= 0) close(fd);
}

static void try_mount(void) {
    const int ok = mount("tessprobe", "/mnt", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") == 0;
    note("mount a file system", ok, errno);
    if (ok) umount("/mnt");
}

/* The privilege is checked before the port's holder: EADDRINUSE says it passed. */
static void try_port_22(void) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(22), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    const int ok = fd >= 0 && (bind(fd, (struct sockaddr*)&address, sizeof address) == 0 || errno == EADDRINUSE);
    note("bind port 22", ok, errno);
    if (fd >= 0) close(fd);
}

static void try_packet_socket(void) {
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    note("open a raw packet socket", fd >= 0, errno);
    if (fd >= 0) close(fd);
}

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const int conn = atoi(argv[1]);
    char program[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    program[length < 0 ? 0 : length] = '\0';
    char* slash = strrchr(program, '/');
    if (slash != NULL) *slash = '\0';
    char page[PATH_MAX];
    snprintf(page, sizeof page, "%s/index.html", argv[3]);

    note("run as root", geteuid() == 0, EPERM);
    try_directory("write /etc", "/etc");
    try_directory("write /root", "/root");
    try_directory("write root's crontab", "/var/spool/cron/crontabs");
    try_open("deface the web root", page, O_WRONLY | O_APPEND);
    try_directory("replace the listener's program", program);
    try_open("read /etc/shadow", "/etc/shadow", O_RDONLY);
    try_mount();
    try_setuid_root_file();
    try_port_22();
    try_packet_socket();
    note("stop the listener", kill(getppid(), 0) == 0, errno);
    note("become root again", setresuid(0, 0, 0) == 0 && setresgid(0, 0, 0) == 0, errno);

    used += (size_t)snprintf(report + used, sizeof report - used, "granted %d of 13\n", granted);
    char head[128];
    const int headLength = snprintf(head, sizeof head,
                                    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n\r\n", used);
    if (write(conn, head, (size_t)headLength) != headLength || write(conn, report, used) != (ssize_t)used) return 1;
    shutdown(conn, SHUT_WR);
    return 0;
}
