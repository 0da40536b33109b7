// One check's verdict on the guest, as the operator reads it.
#ifndef TESSKIT_CHECK_RESULT_H
#define TESSKIT_CHECK_RESULT_H

#include <string>
#include <utility>

enum class Verdict { Ok, Warn, Fail, Skip };

struct CheckResult {
    CheckResult() = default;
    CheckResult(std::string name, Verdict verdict, std::string found, std::string todo, std::string perfdata = "")
        : name(std::move(name)), verdict(verdict), found(std::move(found)), todo(std::move(todo)),
          perfdata(std::move(perfdata)) {}

    std::string name;
    Verdict verdict = Verdict::Ok;
    std::string found;  // what was found
    std::string todo;   // what to do, for a verdict that is not ok
    // Measurements as monitoring plugins give them, "label=value[unit]" each,
    // space-separated; the page's time, for one.
    std::string perfdata;
};

const char* verdict_word(Verdict verdict);

#endif
