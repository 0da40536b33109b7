// Checking argument vectors: reads what the recording fake (tessstart.c)
// appended, one argument vector per run with the program name left out, and
// lists names that a shell would split, expand, run or take for options.
#ifndef TESSTEST_ARGVCHECK_H
#define TESSTEST_ARGVCHECK_H

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestFiles.h"

namespace tesstest {

inline std::vector<std::vector<std::string>> recordedRuns(const std::string& path) {
    const std::string text = readFile(path);
    std::vector<std::string> fields;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\0', start);
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::vector<std::string>> runs;
    for (size_t i = 0; i < fields.size();) {
        const size_t count = std::strtoul(fields[i].c_str(), nullptr, 10);
        if (i + 1 + count > fields.size()) throw std::runtime_error("truncated record in " + path);
        runs.emplace_back(fields.begin() + i + 1, fields.begin() + i + 1 + count);
        i += 1 + count;
    }
    return runs;
}

// Each would create the file "pwned" in the working directory if a shell ran
// any part of it as a command.
inline std::vector<std::string> hostileNames() {
    return {"a b",       "it's",           "say \"hi\"", "x; touch pwned", "$(touch pwned)", "`touch pwned`",
            "-n",        "--help",         "-e a\\tb\\n", "tab\there",      "a>b 2>&1",       "* ?",
            "~root|tee", "x && touch pwned"};
}

}  // namespace tesstest

#endif
