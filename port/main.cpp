// tessport: tells whether port 8433 is held by this installation's listener,
// for the package's shell programs. The installation is the one whose run/
// directory the program is called from, by name: "$RUN_DIR/tessport".
// Exit status: 0 when every socket that holds the port is ours, 1 when none
// does, 2 when another program holds it (named on standard output). With a
// pid, 0 also needs that process among the holders of our sockets: the
// listener an upgrade started listens, beside the old one or alone.
#include "PortOwner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
const std::uint16_t LISTEN_PORT = 8433;
const int EXIT_OURS = 0;
const int EXIT_FREE = 1;
const int EXIT_FOREIGN = 2;

// /usr/local/tesskit/run/tessport -> /usr/local/tesskit, as called: the
// name, not the tree it leads to now.
std::string installation_of(const std::string& program) {
    const std::string runDir = program.substr(0, program.rfind('/'));
    return runDir.substr(0, runDir.rfind('/'));
}
bool held_by(const std::vector<tesslib::port::Socket>& sockets, long pid) {
    return std::any_of(sockets.begin(), sockets.end(), [pid](const tesslib::port::Socket& socket) {
        return std::any_of(socket.holders.begin(), socket.holders.end(),
                           [pid](const tesslib::port::Holder& holder) { return holder.pid == pid; });
    });
}
}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 || argv[0] == nullptr || std::string(argv[0]).find('/') == std::string::npos) {
        std::fprintf(stderr, "Usage: RUN_DIR/tessport [PID]\n");
        return EXIT_FREE;
    }
    const tesslib::port::PortOwner owner(installation_of(argv[0]));
    const std::vector<tesslib::port::Socket> sockets = owner.conflicting(LISTEN_PORT);
    if (sockets.empty()) return EXIT_FREE;
    const tesslib::port::Socket* foreign = tesslib::port::first_foreign(sockets);
    if (foreign == nullptr) return argc == 1 || held_by(sockets, std::atol(argv[1])) ? EXIT_OURS : EXIT_FREE;
    std::printf("[Error] %s: tessgate cannot listen.\n", tesslib::port::describe_holder(*foreign, LISTEN_PORT).c_str());
    return EXIT_FOREIGN;
}
