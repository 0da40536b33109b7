// Toolbox of static helpers shared by every program built on tesslib:
// configuration files, files and directories, shell commands, conversions,
// validation, time, sizes and processor statistics.
#ifndef TESSLIB_COMMON_H
#define TESSLIB_COMMON_H

#include <sys/types.h>
#include <ctime>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

class MLog;

enum FILE_TYPE { FILE_TYPE_FILE = 0, FILE_TYPE_DIR = 1 };

// One directory entry with the stat data of what it names (links followed).
struct FILE_STAT {
    int type = 0;
    std::string name;
    std::string suffix;
    std::string path;
    uint32_t uid = 0;
    uint32_t gid = 0;
    int64_t size = 0;
    uint32_t mode = 0;
    time_t atime = 0;
    time_t ctime = 0;
    time_t mtime = 0;
};

struct BIN_POW_UNIT {
    uint64_t kilo;
    uint64_t mega;
    uint64_t giga;
    uint64_t tera;
    uint64_t peta;
    BIN_POW_UNIT();
};

struct DEC_POW_UNIT {
    uint64_t kilo;
    uint64_t mega;
    uint64_t giga;
    uint64_t tera;
    uint64_t peta;
    DEC_POW_UNIT();
};

enum BIN_PREFIX { BIN_BYTE = 0, BIN_KILO, BIN_MEGA, BIN_GIGA, BIN_TERA, BIN_PETA };
enum DEC_PREFIX { DEC_BYTE = 0, DEC_KILO, DEC_MEGA, DEC_GIGA, DEC_TERA, DEC_PETA };

// Number of decimal places a size conversion keeps; 0 rounds up to whole units.
enum SIZE_PRECISION {
    SIZE_PRECISION_0 = 0,
    SIZE_PRECISION_1,
    SIZE_PRECISION_2,
    SIZE_PRECISION_3,
    SIZE_PRECISION_4,
    SIZE_PRECISION_5,
    SIZE_PRECISION_6
};

// One sample of the aggregate cpu line of /proc/stat, in clock ticks.
struct CPU_TIME_T {
    double total = 0;
    double idle = 0;
    double work = 0;
};

struct CPU_T {
    double busy = 0;
    char busy_text[16] = {0};
    double idle = 0;
    char idle_text[16] = {0};
};

class Common {
public:
    Common();
    virtual ~Common();

    static MLog* mlog;

    // --- configuration files and core helpers ---
    static int string_to_int(std::string const& text);
    static bool is_file_exist(std::string const& path);
    static bool is_dir_exist(std::string const& path);
    static bool is_file_readable(std::string const& path);
    static std::string read_whole_file(std::string const& path);
    static bool read_whole_file(std::string const& path, std::vector<std::string>& lines);
    static bool write_whole_file(std::string const& path, std::string const& content);
    static std::string format_path(std::string const& path);
    static std::string format_dir_path(std::string const& path);
    static bool replace_all_substr_in_str(std::string& text, std::string const& oldText, std::string const& newText);

    // --- files and directories ---
    static void replace_all_substr_in_file(std::string const& path, std::string const& oldText, std::string const& newText);
    static bool is_file_writeable(std::string const& path);
    static bool get_file_size(std::string const& path, unsigned long long& size);
    static bool get_files_in_dir(std::string const& dir, bool const& showHidden, std::vector<FILE_STAT>& entries);
    static bool get_files_in_dir(std::string const& dir, FILE_TYPE kind, bool const& showHidden, std::vector<FILE_STAT>& entries);
    static bool get_files_in_dir(std::string const& dir, std::string const& suffix, std::vector<FILE_STAT>& entries);
    // A literal suffix would otherwise convert to bool and list everything.
    static bool get_files_in_dir(std::string const& dir, char const* suffix, std::vector<FILE_STAT>& entries);
    static bool get_dirs_or_files(std::string const& dir, int const& kind, bool const& showHidden, std::list<std::string>& paths);
    static bool get_sub_dirs_in_dir(std::string const& dir, std::list<std::string>& paths);
    static bool get_files_in_dir(std::string const& dir, std::list<std::string>& paths);
    static bool get_subdirs_and_files_in_dir(std::string const& dir, std::list<std::string>& paths);
    static std::string format_file_path(std::string const& path);
    static std::string getDevPath(std::string const& devicePath);
    static std::string getDevName(std::string const& path);
    static char* string_to_char_array(char* destination, std::string source);
    static std::string char_ptr_to_str(char* text);
    static std::string const_char_to_string(char const* text);

    // --- shell commands ---
    static std::string run_cmd_with_ret(std::string const& cmd);
    static bool run_cmd_with_ret_code(std::string const& cmd);
    static std::string app_redirect_to_null_string(std::string const& cmd);
    static void redirect_stderr();
    static bool is_run_super_user();
    static void wait(int const& seconds);
    static void msleep(unsigned long const& milliseconds);

    // --- conversions ---
    static std::string int_to_string(int const& value);
    static std::string int_to_string(unsigned int const& value);
    static std::string int_to_string(long const& value);
    static std::string int_to_string(unsigned long const& value);
    static std::string int_to_string(unsigned long long const& value);
    static std::string double_to_string(double const& value);
    static double set_double_precision(double const& value);
    static std::string int_dec_to_hex(int const& value);
    static double string_to_double(std::string const& text);
    static std::string string_to_ascii(std::string const& text);
    static std::string str_to_upper(std::string const& text);
    static std::string str_to_lower(std::string const& text);
    static long time_t_to_int(long t);

    // --- address and name validation ---
    static bool is_ip_addr(int version, char const* address);
    static bool is_ipv4_addr(std::string const& address);
    static bool is_ipv6_addr(std::string const& address);
    static bool get_ipseg(std::string const& address, std::string& prefix);
    static bool is_domain(std::string const& name);
    static bool is_domain_block(std::string const& label);
    static bool is_digital(std::string const& text);
    static bool is_alpha(std::string const& text);
    static bool is_alpha_and_digit(std::string const& text);
    static bool is_alpha_or_digit(std::string const& text);
    static bool is_alpha_or_digit_or_dot_or_hyphen_or_underscore(std::string const& text);
    static bool is_odd_number(int const& number);

    // --- time, random values and sizes ---
    static std::string time_t_to_string(long t);
    static std::string date_to_string(long t);
    static std::string current_date_to_string();
    static std::string time_to_string(long t);
    static std::string current_time_to_string();
    // Milliseconds of the monotonic clock: deadlines and intervals that a
    // change of the system's clock must not move.
    static long long monotonic_ms();
    static std::string format_date(tm* broken);
    static std::string format_current_date();
    static std::string get_format_date();
    static long date_to_seconds(std::string const& date);
    static long date_to_seconds(long t);
    static long current_date_to_seconds();
    static int compare_date(std::string const& first, std::string const& second);
    static int compare_current_date(std::string const& date);
    static int get_random();
    static bool rand_bool();
    static std::string generate_random_string(unsigned long const& length);
    static std::string generate_upper_random_string(unsigned long const& length);
    static std::string generate_lower_random_string(unsigned long const& length);
    static void convert_size(BIN_PREFIX& prefix, SIZE_PRECISION& precision, unsigned long long& bytes, double& result);
    static void convert_size(DEC_PREFIX& prefix, SIZE_PRECISION& precision, unsigned long long& bytes, double& result);
    static double round(double const& value, int const& decimals);
    static int getNewElement(int low, int high, int* values, unsigned long const& count);
    static int getNewElement(int low, int high, std::vector<int>& values);
    static std::string getNewElement(int low, int high, std::vector<std::string>& values);
    static int get_min_lose_eum_in_array(std::list<int>& values, int start, int end, int step);

    // --- processor statistics ---
    static bool get_work_cpu_time(CPU_TIME_T& sample);
    static void get_cpu_t(CPU_T& result);
    // The same sums over a /proc/stat text that the caller read: its
    // aggregate cpu line added to sample; false when there is none or it
    // holds fewer than six numbers.
    static bool add_cpu_time(std::string const& procStat, CPU_TIME_T& sample);
    // Busy and idle shares of the ticks between two samples; false (both
    // percentages 0, their texts untouched) when no tick passed between them.
    static bool set_cpu_shares(CPU_TIME_T const& first, CPU_TIME_T const& second, CPU_T& result);
};

#endif
