// The process-wide logger: a thin facade over the log4cplus root logger that
// writes one rolling file per program.
#ifndef TESSLIB_MLOG_H
#define TESSLIB_MLOG_H

#include <log4cplus/logger.h>

#include <string>

class MLog {
public:
    // Integer levels: 0 trace, 1 debug, 2 info, 3 warn, 4 error, 5 fatal, 6 off.
    // The first call builds the singleton; later calls move it to a new path
    // and/or apply a new level.
    static MLog* getInstance(const int& level, std::string absPath);

    MLog(const int& level, const std::string& absPath);
    virtual ~MLog();

    bool checkLogDir();
    void setAppender();
    void setLogLevel();
    // Opens the log file at absPath now and writes every later record through
    // that descriptor, never opening or rolling a file again: for a program
    // that is about to give up the rights the file needs. The file is rolled
    // over first when fewer than reserve bytes are left below its size limit;
    // a program that then writes at most reserve bytes keeps it within. False,
    // with getLastErr() saying why, when it cannot be opened: the records are
    // then dropped.
    bool holdLogFile(const std::string& absPath, long reserve);
    // The same file for a process that cannot open it itself (a worker
    // started unprivileged): the descriptor, or -1 with why in error. The
    // directory must exist.
    static int openHeldLogFile(const std::string& absPath, long reserve, std::string& error);
    // The size at which a log file is rolled.
    static long maxLogFileSize();
    // Writes every later record through fd, opened by openHeldLogFile in
    // another process, which it then owns.
    void useHeldLogFile(int fd);

    void printFatalMsg(const std::string& msg);
    void printErrorMsg(const std::string& msg);
    void printWarnMsg(const std::string& msg);
    void printInfoMsg(const std::string& msg);
    void printDebugMsg(const std::string& msg);
    void printTraceMsg(const std::string& msg);

    void printVar(bool wrap, const std::string& fn, const std::string& name, const std::string& value);
    void printVar(const std::string& fn, const std::string& name, const std::string& value);
    void printVarWithWrap(const std::string& fn, const std::string& name, const std::string& value);
    void printVar(const std::string& fn, const std::string& name, const bool& value);
    // Without it a string literal would bind to the bool overload.
    void printVar(const std::string& fn, const std::string& name, const char* value);
    void printVar(const std::string& fn, const std::string& name, const long& value);
    void printVar(const std::string& fn, const std::string& name, const unsigned long& value);
    void printVar(const std::string& fn, const std::string& name, const double& value);
    void printVar(const std::string& fn, const std::string& name, const float& value);
    void printVar(const std::string& fn, const std::string& name, const int& value);
    void printVarWithWrap(const std::string& fn, const std::string& name, const long& value);
    void printVarWithWrap(const std::string& fn, const std::string& name, const unsigned long& value);
    void printVarWithWrap(const std::string& fn, const std::string& name, const double& value);
    void printVarWithWrap(const std::string& fn, const std::string& name, const float& value);
    void printVarWithWrap(const std::string& fn, const std::string& name, const int& value);

    void printEnterFN(const std::string& fn);
    void printExitFN(const std::string& fn);
    void printExitFN(const std::string& fn, const std::string& result);
    void printEnterBranch(const std::string& fn, const std::string& branch);
    void printExitBranch(const std::string& fn, const std::string& branch);

    static std::string int_to_str(long value);
    static std::string int_to_str(unsigned long value);
    static std::string int_to_str(double value);
    static std::string int_to_str(float value);
    static std::string int_to_str(int value);

    bool changeLogLevel(const int& current, const int& wanted);
    bool changeLogAbsPath(const std::string& current, const std::string& wanted);
    std::string getLastErr();

private:
    void install(log4cplus::SharedAppenderPtr appender);
    void write(log4cplus::LogLevel level, const std::string& msg);

    int logLevel;
    std::string lastErr;
    std::string logAbsPath;
    log4cplus::Logger logger;
};

#endif
