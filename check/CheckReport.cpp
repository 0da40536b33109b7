#include "CheckReport.h"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace {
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

std::string line_of(const CheckResult& result) {
    std::string line = result.name;
    line.resize(13, ' ');
    std::string word = verdict_word(result.verdict);
    word.resize(5, ' ');
    line += word + result.found;
    // Found texts may end in a sentence of their own (a refusal).
    if (!result.todo.empty()) line += (line.back() == '.' ? " To do: " : ". To do: ") + result.todo;
    return line;
}

// A monitor takes everything after a "|" for performance data.
std::string without_bars(std::string text) {
    std::replace(text.begin(), text.end(), '|', '/');
    return text;
}

// Failures first, then warnings, each in the checks' order.
int severity(Verdict verdict) { return verdict == Verdict::Fail ? 2 : verdict == Verdict::Warn ? 1 : 0; }

// The gauge of one check: 0 ok, 1 warn, 2 fail, 3 skipped.
int gauge(Verdict verdict) { return verdict == Verdict::Skip ? 3 : severity(verdict); }

std::string seconds(long milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld.%03ld", milliseconds / 1000, milliseconds % 1000);
    return text;
}
}  // namespace

Overall overall_of(const std::vector<CheckResult>& results) {
    int worst = 0;
    for (const CheckResult& result : results) worst = std::max(worst, severity(result.verdict));
    return static_cast<Overall>(worst);
}

int exit_status(Overall overall) {
    switch (overall) {
        case Overall::Ok: return 0;
        case Overall::Failed: return 1;
        case Overall::Warned: return 2;
    }
    return EXIT_UNKNOWN;
}

int plugin_status(Overall overall) { return static_cast<int>(overall); }

void print_lines(const std::vector<CheckResult>& results) {
    for (const CheckResult& result : results) std::cout << line_of(result) << "\n";
}

void print_json(const std::vector<CheckResult>& results) {
    const Overall overall = overall_of(results);
    const char* words[] = {"ok", "warn", "fail"};
    std::cout << "{\"status\": " << json_text(words[static_cast<int>(overall)]) << ", \"exit\": " << exit_status(overall)
              << ", \"checks\": [";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const CheckResult& result = results[i];
        std::cout << (i == 0 ? "\n" : ",\n") << "  {\"name\": " << json_text(result.name)
                  << ", \"status\": " << json_text(verdict_word(result.verdict))
                  << ", \"found\": " << json_text(result.found) << ", \"todo\": " << json_text(result.todo) << "}";
    }
    std::cout << "\n]}\n";
}

void print_nagios(const std::vector<CheckResult>& results, long run_milliseconds) {
    std::vector<const CheckResult*> told;
    std::size_t skipped = 0;
    for (const CheckResult& result : results) {
        if (severity(result.verdict) > 0) told.push_back(&result);
        skipped += result.verdict == Verdict::Skip ? 1 : 0;
    }
    std::stable_sort(told.begin(), told.end(), [](const CheckResult* a, const CheckResult* b) {
        return severity(a->verdict) > severity(b->verdict);
    });
    const char* words[] = {"OK", "WARNING", "CRITICAL"};
    std::string line = std::string("TESSKIT ") + words[plugin_status(overall_of(results))] + " - ";
    if (told.empty()) {
        line += std::to_string(results.size() - skipped) + " checks ok" +
                (skipped == 0 ? "" : ", " + std::to_string(skipped) + " skipped");
    }
    for (std::size_t i = 0; i < told.size(); ++i) line += (i == 0 ? "" : "; ") + told[i]->name + ": " + told[i]->found;
    std::string perfdata;
    for (const CheckResult& result : results) {
        if (!result.perfdata.empty()) perfdata += result.perfdata + " ";
    }
    perfdata += "time=" + std::to_string(run_milliseconds) + "ms;;;0";
    std::cout << without_bars(line) << " | " << perfdata << "\n";
    for (const CheckResult& result : results) std::cout << without_bars(line_of(result)) << "\n";
}

std::string textfile_metrics(const std::vector<CheckResult>& results, std::time_t ran_at, long run_milliseconds) {
    std::string text =
        "# HELP tesskit_check_status The verdict of each check of tesscheck: 0 ok, 1 warn, 2 fail, 3 skipped.\n"
        "# TYPE tesskit_check_status gauge\n";
    for (const CheckResult& result : results) {
        text += "tesskit_check_status{check=\"" + result.name + "\"} " + std::to_string(gauge(result.verdict)) + "\n";
    }
    text += "# HELP tesskit_status The verdict of all checks: 0 ok, 1 warnings only, 2 a check failed.\n"
            "# TYPE tesskit_status gauge\n"
            "tesskit_status " + std::to_string(plugin_status(overall_of(results))) + "\n"
            "# HELP tesskit_check_timestamp_seconds When tesscheck ran, in seconds since the epoch.\n"
            "# TYPE tesskit_check_timestamp_seconds gauge\n"
            "tesskit_check_timestamp_seconds " + std::to_string(static_cast<long long>(ran_at)) + "\n"
            "# HELP tesskit_check_duration_seconds How long tesscheck's run took.\n"
            "# TYPE tesskit_check_duration_seconds gauge\n"
            "tesskit_check_duration_seconds " + seconds(run_milliseconds) + "\n";
    return text;
}
