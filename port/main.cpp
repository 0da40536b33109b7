// tessport: tells whether port 8433 is held by this installation's listener,
// for the package's shell programs. The installation is the one whose run/
// directory the program is called from, by name: "$RUN_DIR/tessport".
// Exit status: 0 when every socket that holds the port is ours, 1 when none
// does, 2 when another program holds it (named on standard output).
#include "PortOwner.h"

#include <cstdio>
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
}  // namespace

int main(int argc, char** argv) {
    if (argc != 1 || argv[0] == nullptr || std::string(argv[0]).find('/') == std::string::npos) {
        std::fprintf(stderr, "Usage: call as RUN_DIR/tessport, without arguments.\n");
        return EXIT_FREE;
    }
    const tesslib::port::PortOwner owner(installation_of(argv[0]));
    const std::vector<tesslib::port::Socket> sockets = owner.conflicting(LISTEN_PORT);
    if (sockets.empty()) return EXIT_FREE;
    const tesslib::port::Socket* foreign = tesslib::port::first_foreign(sockets);
    if (foreign == nullptr) return EXIT_OURS;
    std::printf("[Error] %s: tessgate cannot listen.\n", tesslib::port::describe_holder(*foreign, LISTEN_PORT).c_str());
    return EXIT_FOREIGN;
}
