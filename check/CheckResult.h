// One check's verdict on the guest, as the operator reads it.
#ifndef TESSKIT_CHECK_RESULT_H
#define TESSKIT_CHECK_RESULT_H

#include <string>

enum class Verdict { Ok, Warn, Fail, Skip };

struct CheckResult {
    std::string name;
    Verdict verdict = Verdict::Ok;
    std::string found;  // what was found
    std::string todo;   // what to do, for a verdict that is not ok
};

const char* verdict_word(Verdict verdict);

#endif
