#include "MLog.h"

#include "GuardedLogFile.h"
#include "HeldLogFile.h"
#include "MakeDirs.h"
#include "Secrets.h"
#include "Streamed.h"

#include <log4cplus/config.hxx>
#include <log4cplus/fileappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/nullappender.h>
#include <sys/stat.h>

#include <iostream>
#include <memory>

namespace log4cplus {
// Exported by the library but missing from its public headers.
void shutdownThreadPool();
}  // namespace log4cplus

namespace {
// The leading %n puts an empty line before a record, since the one before ended with its own %n.
// %i is the process id, and %5p pads the level to five characters, so INFO comes out as " INFO".
const char* const RECORD_PATTERN = "%n%D{%Y-%m-%d %H:%M:%S} [%i] [%5p] %m%n";
// 10 * 1024 * 1024 bytes, or 10 MiB; with three backups beside the live file, a log takes up about
// 40 MiB.
const long MAX_FILE_SIZE = 10485760;
const int MAX_BACKUP_INDEX = 3;

// A number outside 0 to 6 falls back to info rather than failing. OFF ranks above FATAL in
// log4cplus, so at 6 even a fatal record is refused in write.
log4cplus::LogLevel toLog4cplusLevel(int level) {
    switch (level) {
        case 0: return log4cplus::TRACE_LOG_LEVEL;
        case 1: return log4cplus::DEBUG_LOG_LEVEL;
        case 2: return log4cplus::INFO_LOG_LEVEL;
        case 3: return log4cplus::WARN_LOG_LEVEL;
        case 4: return log4cplus::ERROR_LOG_LEVEL;
        case 5: return log4cplus::FATAL_LOG_LEVEL;
        case 6: return log4cplus::OFF_LOG_LEVEL;
        default: return log4cplus::INFO_LOG_LEVEL;
    }
}

// A bare file name lies in the working directory.
std::string log_dir_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Where every user may create files (such as /tmp, where every program's
// log starts out), the log file is guarded against names planted there.
bool open_to_everyone(const std::string& dir) {
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

// The logger is first used while static objects are built, maybe before the
// standard streams and log4cplus have initialised themselves (in a static
// program nothing orders them); both steps are no-ops when they have.
void prepare_log4cplus() {
    static const std::ios_base::Init streams;
    log4cplus::initialize();
}
}  // namespace

// On the first call the constructor has just stored both values, so the comparisons find nothing
// to do. holdLogFile stores its path as well: a later call with that same path keeps the held
// descriptor, while a different one makes setAppender open a file again. The object is static, so
// callers must not delete it.
MLog* MLog::getInstance(const int& level, std::string absPath) {
    static MLog instance(level, absPath);
    if (instance.changeLogAbsPath(instance.logAbsPath, absPath)) {
        instance.logAbsPath = absPath;
        instance.setAppender();
    }
    if (instance.changeLogLevel(instance.logLevel, level)) {
        instance.logLevel = level;
        instance.setLogLevel();
    }
    return &instance;
}

// The comma expression runs prepare_log4cplus before getRoot, as the logger must not be fetched
// from a library that is not yet initialised.
MLog::MLog(const int& level, const std::string& absPath)
    : logLevel(level), logAbsPath(absPath), logger((prepare_log4cplus(), log4cplus::Logger::getRoot())) {
    // The pool only serves asynchronous appenders, which are never used here;
    // its idle threads would cost memory in every program and worker.
    log4cplus::shutdownThreadPool();
    setAppender();
    setLogLevel();
}

MLog::~MLog() {}

// Creates a missing directory as a side effect. When that fails, the reason is left in lastErr for
// the caller to print or return.
bool MLog::checkLogDir() {
    if (logAbsPath.empty()) return false;
    const std::string dir = log_dir_of(logAbsPath);
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return true;
    if (tesslib::fs::make_dirs(dir)) return true;
    lastErr = "[Error] \"" + dir + "\" does not exist";
    return false;
}

// On failure it returns before install, so an appender already in place goes on receiving records.
void MLog::setAppender() {
    if (!checkLogDir()) {
        std::cerr << lastErr << std::endl;
        return;
    }
    log4cplus::SharedAppenderPtr appender;
    if (open_to_everyone(log_dir_of(logAbsPath))) {
        appender = new tesslib::log::GuardedLogFile(logAbsPath, MAX_FILE_SIZE, MAX_BACKUP_INDEX);
    } else {
        appender = new log4cplus::RollingFileAppender(logAbsPath, MAX_FILE_SIZE, MAX_BACKUP_INDEX,
                                                      true /* immediate flush */);
    }
    install(appender);
}

bool MLog::holdLogFile(const std::string& absPath, long reserve) {
    logAbsPath = absPath;
    std::string error;
    const int fd = checkLogDir() ? openHeldLogFile(absPath, reserve, error) : -1;
    if (fd >= 0) {
        useHeldLogFile(fd);
        return true;
    }
    // checkLogDir has said why when error is empty.
    if (!error.empty()) {
        lastErr = tesslib::log::not_written(absPath, error);
    }
    // With no appender at all, log4cplus would complain at the first record.
    install(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    return false;
}

int MLog::openHeldLogFile(const std::string& absPath, long reserve, std::string& error) {
    return tesslib::log::open_rolled_log(absPath, MAX_FILE_SIZE, MAX_BACKUP_INDEX, reserve, error);
}

long MLog::maxLogFileSize() { return MAX_FILE_SIZE; }

void MLog::useHeldLogFile(int fd) { install(log4cplus::SharedAppenderPtr(new tesslib::log::HeldLogFile(fd))); }

// The layout is set before the appender joins the logger, so no record is written in the default
// format. Removing the old appenders first keeps a record from going to both the old and the new
// file.
void MLog::install(log4cplus::SharedAppenderPtr appender) {
    appender->setLayout(std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout(RECORD_PATTERN)));
    logger.removeAllAppenders();
    logger.addAppender(appender);
}

void MLog::setLogLevel() {
    if (!checkLogDir()) {
        std::cerr << lastErr << std::endl;
        return;
    }
    logger.setLogLevel(toLog4cplusLevel(logLevel));
}

// Every record, at every level, passes the masking of secrets: a caller
// that logs a command, its output or a file's text need not know them.
void MLog::write(log4cplus::LogLevel level, const std::string& msg) {
    if (logger.isEnabledFor(level)) logger.forcedLog(level, tesslib::secret::mask_secrets(msg));
}

void MLog::printFatalMsg(const std::string& msg) { write(log4cplus::FATAL_LOG_LEVEL, msg); }
void MLog::printErrorMsg(const std::string& msg) { write(log4cplus::ERROR_LOG_LEVEL, msg); }
void MLog::printWarnMsg(const std::string& msg) { write(log4cplus::WARN_LOG_LEVEL, msg); }
void MLog::printInfoMsg(const std::string& msg) { write(log4cplus::INFO_LOG_LEVEL, msg); }
void MLog::printDebugMsg(const std::string& msg) { write(log4cplus::DEBUG_LOG_LEVEL, msg); }
void MLog::printTraceMsg(const std::string& msg) { write(log4cplus::TRACE_LOG_LEVEL, msg); }

// With fn "f", name "n" and value "1" the record reads "f: n=1"; wrap starts the value on a new
// line, which suits multi-line text. The other overloads convert their value and end here.
void MLog::printVar(bool wrap, const std::string& fn, const std::string& name, const std::string& value) {
    printTraceMsg(fn + ": " + name + "=" + (wrap ? "\n" : "") + value);
}

void MLog::printVar(const std::string& fn, const std::string& name, const std::string& value) {
    printVar(false, fn, name, value);
}

void MLog::printVarWithWrap(const std::string& fn, const std::string& name, const std::string& value) {
    printVar(true, fn, name, value);
}

void MLog::printVar(const std::string& fn, const std::string& name, const bool& value) {
    printVar(false, fn, name, std::string(value ? "true" : "false"));
}

void MLog::printVar(const std::string& fn, const std::string& name, const char* value) {
    printVar(false, fn, name, std::string(value));
}

// The numeric overloads differ only in the int_to_str they select. An unsigned int matches none of
// them exactly and is ambiguous, so such a value must be cast, for instance to unsigned long.
void MLog::printVar(const std::string& fn, const std::string& name, const long& value) { printVar(false, fn, name, int_to_str(value)); }
void MLog::printVar(const std::string& fn, const std::string& name, const unsigned long& value) { printVar(false, fn, name, int_to_str(value)); }
void MLog::printVar(const std::string& fn, const std::string& name, const double& value) { printVar(false, fn, name, int_to_str(value)); }
void MLog::printVar(const std::string& fn, const std::string& name, const float& value) { printVar(false, fn, name, int_to_str(value)); }
void MLog::printVar(const std::string& fn, const std::string& name, const int& value) { printVar(false, fn, name, int_to_str(value)); }
void MLog::printVarWithWrap(const std::string& fn, const std::string& name, const long& value) { printVar(true, fn, name, int_to_str(value)); }
void MLog::printVarWithWrap(const std::string& fn, const std::string& name, const unsigned long& value) { printVar(true, fn, name, int_to_str(value)); }
void MLog::printVarWithWrap(const std::string& fn, const std::string& name, const double& value) { printVar(true, fn, name, int_to_str(value)); }
void MLog::printVarWithWrap(const std::string& fn, const std::string& name, const float& value) { printVar(true, fn, name, int_to_str(value)); }
void MLog::printVarWithWrap(const std::string& fn, const std::string& name, const int& value) { printVar(true, fn, name, int_to_str(value)); }

void MLog::printEnterFN(const std::string& fn) { printTraceMsg("Enter function: " + fn); }
void MLog::printExitFN(const std::string& fn) { printTraceMsg("Exit function: " + fn); }

// The result comes out as its own record ahead of the exit line; an empty one is left out.
void MLog::printExitFN(const std::string& fn, const std::string& result) {
    if (!result.empty()) printTraceMsg(fn + ":\n" + result);
    printExitFN(fn);
}

void MLog::printEnterBranch(const std::string& fn, const std::string& branch) {
    printTraceMsg("Enter branch: " + fn + " -> " + branch);
}

void MLog::printExitBranch(const std::string& fn, const std::string& branch) {
    printTraceMsg("Exit branch: " + fn + " -> " + branch);
}

std::string MLog::int_to_str(long value) { return tesslib::text::streamed(value); }
std::string MLog::int_to_str(unsigned long value) { return tesslib::text::streamed(value); }
std::string MLog::int_to_str(double value) { return tesslib::text::streamed(value); }
std::string MLog::int_to_str(float value) { return tesslib::text::streamed(value); }
std::string MLog::int_to_str(int value) { return tesslib::text::streamed(value); }

bool MLog::changeLogLevel(const int& current, const int& wanted) { return current != wanted; }
bool MLog::changeLogAbsPath(const std::string& current, const std::string& wanted) { return current != wanted; }
std::string MLog::getLastErr() { return lastErr; }
