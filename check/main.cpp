// tesscheck: tells an operator whether the platform can reach this guest,
// and if not why and what to do. One line per check, or --json; it changes
// nothing. Exit status: 0 all ok, 1 any check failed, 2 warnings only.
// Scripts rely on these statuses: they stay as they are.
#include "GuestChecks.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {
const int EXIT_FAILED = 1;
const int EXIT_WARNED = 2;

int exit_status(const std::vector<CheckResult>& results) {
    bool warned = false;
    for (const CheckResult& result : results) {
        if (result.verdict == Verdict::Fail) return EXIT_FAILED;
        warned = warned || result.verdict == Verdict::Warn;
    }
    return warned ? EXIT_WARNED : 0;
}

std::string json_text(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += std::string("\\") + c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

void print_lines(const std::vector<CheckResult>& results) {
    for (const CheckResult& result : results) {
        std::string line = result.name;
        line.resize(13, ' ');
        std::string word = verdict_word(result.verdict);
        word.resize(5, ' ');
        line += word + result.found;
        // Found texts may end in a sentence of their own (a refusal).
        if (!result.todo.empty()) line += (line.back() == '.' ? " To do: " : ". To do: ") + result.todo;
        std::cout << line << "\n";
    }
}

void print_json(const std::vector<CheckResult>& results, int status) {
    const char* words[] = {"ok", "fail", "warn"};
    std::cout << "{\"status\": " << json_text(words[status]) << ", \"exit\": " << status << ", \"checks\": [";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const CheckResult& result = results[i];
        std::cout << (i == 0 ? "\n" : ",\n") << "  {\"name\": " << json_text(result.name)
                  << ", \"status\": " << json_text(verdict_word(result.verdict))
                  << ", \"found\": " << json_text(result.found) << ", \"todo\": " << json_text(result.todo) << "}";
    }
    std::cout << "\n]}\n";
}
}  // namespace

int main(int argc, char** argv) {
    const std::string option = argc > 1 ? argv[1] : "";
    if (argc > 2 || (!option.empty() && option != "--json")) {
        std::cerr << "usage: tesscheck [--json]\n";
        return EXIT_FAILED;
    }
    if (::geteuid() != 0) {
        std::cerr << "tesscheck: only root can look at everything it checks; run it as root.\n";
        return EXIT_FAILED;
    }
    const std::vector<CheckResult> results = run_checks(guest_checks());
    const int status = exit_status(results);
    if (option == "--json") {
        print_json(results, status);
    } else {
        print_lines(results);
    }
    return status;
}
