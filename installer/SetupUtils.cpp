#include "SetupUtils.h"

#include <dirent.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

const std::string VERSION = "v1.2.5";
const std::string PROGRAM_NAME = "tesskit_setup";
const std::string BOOT_FILE = "/etc/rc.local";
const std::string PERSISTENT_NET = "/etc/udev/rules.d/70-persistent-net.rules";
const std::string UBUNTU_INTERFACE = "/etc/network/interfaces";
const std::string CENTOS_INTERFACE = "/etc/sysconfig/network-scripts/ifcfg-eth0";
const std::string INSTALL_DIR = "/usr/local/tesskit";
// Must stay below INSTALL_DIR: constants of one file are initialised in the order of their
// definitions.
const std::string RUN_DIR = INSTALL_DIR + "/run";
const std::string STR_REDIRECT_STDOUT_TO_NULL = " > /dev/null 2>&1";

bool B_REDIRECT_TO_STDERR = true;
SELF_INFO SELF;

namespace {
const std::size_t EXE_PATH_BUFFER = 1024;
const std::size_t CWD_BUFFER = 256;
const std::string OLD_LOG_DAYS = "30";

std::string strip_trailing_newlines(std::string text) {
    const std::size_t last = text.find_last_not_of('\n');
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

// Splits at newlines; a last line without a newline still counts, and
// nothing follows a final newline.
std::vector<std::string> read_lines(std::ifstream& in) {
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Applies a POSIX path function (which may change its argument) to a copy of SELF.path.
std::string apply_to_self_path(char* (*function)(char*)) {
    // The function may write into its argument and return a pointer into it, so the result is
    // turned into a string while the copy still lives.
    std::vector<char> copy(SELF.path.begin(), SELF.path.end());
    copy.push_back('\0');
    return function(copy.data());
}
}  // namespace

void print_line(const std::string& line) { std::cout << line << std::endl; }

void print_copy_line() { print_line("[Info] Copying \"tesskit\" to \"" + INSTALL_DIR + "\"."); }

std::string app_redirect_to_null_string(std::string cmd) {
    return B_REDIRECT_TO_STDERR ? cmd : cmd + STR_REDIRECT_STDOUT_TO_NULL;
}

bool run_cmd_with_ret_code(std::string cmd) {
    // Lines that write into a file with echo must keep their own redirection.
    if (cmd.find("echo ") == std::string::npos) cmd = app_redirect_to_null_string(cmd);
    return std::system(cmd.c_str()) == 0;
}

// output is filled even when the command fails, so a caller can show what it printed. Standard
// error is captured only when the command itself adds 2>&1.
bool run_cmd_with_output(const std::string& cmd, std::string& output) {
    output.clear();
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        print_line("[Error] \n\t\"" + cmd + "\" Failed\xEF\xBC\x81");
        return false;
    }
    output = strip_trailing_newlines(tesslib::sys::read_all(pipe));
    const int status = ::pclose(pipe);
    return status == 0;
}

std::string run_cmd_with_ret(std::string cmd) {
    std::string output;
    run_cmd_with_output(cmd, output);
    return output;
}

void print_manual_lines(const std::string& header, const std::vector<std::string>& lines) {
    print_line(header);
    for (const std::string& line : lines) print_line("\t\t" + line);
}

bool mentions_any(const std::string& line, const std::vector<std::string>& keywords) {
    for (const std::string& keyword : keywords) {
        if (line.find(keyword) != std::string::npos) return true;
    }
    return false;
}

std::vector<pid_t> processes_where(const std::function<bool(const std::string& proc)>& matches) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const struct dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (matches("/proc/" + pid)) found.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    ::closedir(proc);
    return found;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string edited_lines(const std::string& text, bool (*drop)(const std::string&),
                         const std::vector<std::string>& appended) {
    std::string edited;
    for (const std::string& line : split_lines(text)) {
        if (!drop(line)) edited += line + "\n";
    }
    for (const std::string& added : appended) edited += added + "\n";
    return edited;
}

// Commands inherit this process's standard error, so those started after this call are silenced
// there as well.
void redirect_stderr() {
    if (std::freopen("/dev/null", "w", stderr) == nullptr) B_REDIRECT_TO_STDERR = false;
}

bool is_run_super_user() { return ::getuid() == 0; }

bool is_file_exist(std::string path) {
    trim(path);
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

void clear_file_content(std::string path) { run_cmd_with_ret_code("echo >" + path); }

// A missing file is left missing. The keyword is a plain substring: "eth0" also drops a line with
// "eth01", and an empty keyword drops every line. A file that cannot be rewritten ends the
// installer.
void del_line_by_keyword_in_file(std::string path, std::string keyword) {
    std::ifstream in(path);
    if (!in) return;
    std::string kept;
    for (const std::string& line : read_lines(in)) {
        if (line.find(keyword) == std::string::npos) kept += line + "\n";
    }
    in.close();
    // Truncating the existing file, rather than replacing it, keeps its mode
    // and any symbolic link that leads to it (CentOS links /etc/rc.local).
    std::ofstream out(path, std::ios::trunc);
    if (!out) {
        print_line("[Error] Failed to open \"" + path + "\".");
        std::exit(1);
    }
    out << kept;
}

void remove_duplicates_line_in_file(std::string path) {
    std::ifstream in(path);
    if (!in) return;
    const std::vector<std::string> lines = read_lines(in);
    // The set also sorts: the lines b, a, b come back as a, b. Use this only where the order of
    // lines carries no meaning.
    const std::set<std::string> distinct(lines.begin(), lines.end());
    in.close();
    std::ofstream out(path, std::ios::trunc);
    if (!out) return;
    for (const std::string& line : distinct) out << line << std::endl;
}

std::string join_find_cmd_string(std::string dir, std::string kind) {
    const std::string patterns = kind == "sys" ? "-name '*.[0-9]*' -or -name '*.gz'"
                                               : "-name '*.log*' -or -name '*.gz' -or -name '*.[0-9]*'";
    return app_redirect_to_null_string("find " + dir + " -mtime +" + OLD_LOG_DAYS + " " + patterns +
                                       " -type f | xargs rm -f");
}

bool in_chroot() {
    struct stat own;
    struct stat first;
    if (::stat("/", &own) != 0) return false;
    // ENOENT: no /proc mounted, as in most chroots where an image is made.
    if (::stat("/proc/1/root/", &first) != 0) return errno == ENOENT;
    // Both numbers are needed to identify a directory: the roots of two ext4 file systems share
    // inode 2 and differ only in their device.
    return own.st_dev != first.st_dev || own.st_ino != first.st_ino;
}

void set_self_path() {
    char buffer[EXE_PATH_BUFFER];
    // readlink writes no terminator, so one byte is kept back for it: at most 1023 bytes of the
    // path are taken.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, EXE_PATH_BUFFER - 1);
    if (length < 0) {
        SELF.path = "";
        return;
    }
    buffer[length] = '\0';
    SELF.path = buffer;
}

void set_dirname() { SELF.dir = apply_to_self_path(::dirname); }

void set_basename() { SELF.name = apply_to_self_path(::basename); }

// The path comes first because the other two are cut from it: "/opt/a/setup" gives "/opt/a" and
// "setup". An empty path, left by a failed look-up, makes both ".".
void set_self_process_info() {
    set_self_path();
    set_dirname();
    set_basename();
}

// A directory whose path does not fit in 256 bytes with its terminator gives "", as any other
// failure does.
std::string get_current_working_dir() {
    char buffer[CWD_BUFFER];
    return ::getcwd(buffer, sizeof buffer) == nullptr ? "" : buffer;
}

// Changes the caller's string and also returns a copy of it. Only spaces go, not tabs or newlines;
// a text of nothing but spaces becomes empty.
std::string trim(std::string& text) {
    text.erase(0, text.find_first_not_of(' '));
    const std::size_t last = text.find_last_not_of(' ');
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

// Removes all trailing newlines, not just one: "a\n\n" becomes "a".
std::string erase_string_last_enter_character(std::string text) { return strip_trailing_newlines(text); }

// Takes the number at the start and ignores the rest: "12abc" gives 12. Text without a number
// gives 0, the same as a real zero.
double string_to_double(std::string text) { return text.empty() ? 0 : std::strtod(text.c_str(), nullptr); }

// The stream's default of six significant digits applies: 1234567 becomes "1.23457e+06".
std::string double_to_string(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// The caller owns the copy and must free it with delete[]. A null pointer gives an empty text,
// which is allocated too.
char* const_char_to_char(const char* text) {
    if (text == nullptr) text = "";
    const std::size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return copy;
}

std::string char_array_to_string(char* text) { return const_char_pointer_to_string(text); }

// A null pointer stands for the empty text rather than undefined behaviour.
std::string const_char_pointer_to_string(const char* text) { return text == nullptr ? "" : text; }
