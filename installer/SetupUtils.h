// The installer's own small toolbox: constants, the record of the running
// executable, shell-command runners, file editors and the install stages.
// The installer links nothing else of the package, so it can run on a bare guest.
#ifndef TESSKIT_SETUP_UTILS_H
#define TESSKIT_SETUP_UTILS_H

#include "SystemText.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

extern const std::string VERSION;
extern const std::string PROGRAM_NAME;
extern const std::string BOOT_FILE;
extern const std::string PERSISTENT_NET;
extern const std::string UBUNTU_INTERFACE;
extern const std::string CENTOS_INTERFACE;
extern const std::string INSTALL_DIR;
extern const std::string RUN_DIR;
extern const std::string STR_REDIRECT_STDOUT_TO_NULL;

// Stays true while standard error could be sent to /dev/null; commands then
// run as built. When false, command output is silenced by a suffix instead.
extern bool B_REDIRECT_TO_STDERR;

struct SELF_INFO {
    std::string path;
    std::string dir;
    std::string name;
};
extern SELF_INFO SELF;

bool run_cmd_with_ret_code(std::string cmd);
std::string run_cmd_with_ret(std::string cmd);
std::string app_redirect_to_null_string(std::string cmd);
void redirect_stderr();
bool is_run_super_user();
bool is_file_exist(std::string path);
void clear_file_content(std::string path);
void del_line_by_keyword_in_file(std::string path, std::string keyword);
void remove_duplicates_line_in_file(std::string path);
std::string join_find_cmd_string(std::string dir, std::string kind);
void set_self_path();
void set_dirname();
void set_basename();
void set_self_process_info();
std::string get_current_working_dir();
std::string trim(std::string& text);
std::string erase_string_last_enter_character(std::string text);
double string_to_double(std::string text);
std::string double_to_string(double value);
char* const_char_to_char(const char* text);
std::string char_array_to_string(char* text);
std::string const_char_pointer_to_string(const char* text);

using tesslib::sys::shell_quote;
// Prints one message line on standard output and flushes it.
void print_line(const std::string& line);
// The line that opens the package stage, also when it refuses.
void print_copy_line();
// The header, then each line indented by two tabs: what to do by hand.
void print_manual_lines(const std::string& header, const std::vector<std::string>& lines);
// Like run_cmd_with_ret, and true when the command ended with status 0.
bool run_cmd_with_output(const std::string& cmd, std::string& output);
// Whether the installer runs in a chroot, where an image is prepared: its
// root is not that of pid 1, or there is no /proc at all (no booted system
// runs without it). Where pid 1's root may not be looked at, as not.
bool in_chroot();
// Whether the line holds any of the keywords (plain substrings).
bool mentions_any(const std::string& line, const std::vector<std::string>& keywords);
// The processes whose /proc/PID directory matches, by pid.
std::vector<pid_t> processes_where(const std::function<bool(const std::string& proc)>& matches);
// The text's lines, split at newlines (a last line without one counts).
std::vector<std::string> split_lines(const std::string& text);
// The text's lines without those that drop picks, each ending in a
// newline, followed by the appended lines.
std::string edited_lines(const std::string& text, bool (*drop)(const std::string&),
                         const std::vector<std::string>& appended);

#endif
