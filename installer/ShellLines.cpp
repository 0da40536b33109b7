/*
 * Carries what each script line leaves open (a quote, a continuation, here-documents) over to the
 * next, in one pass from top to bottom. command_starts() asks at_command_start() before it hands
 * the line to read(), since the answer depends only on the lines above. scan() queues the
 * here-documents a line opens; while one is being read, lines are only compared with its end word.
 */
#include "ShellLines.h"

#include <cstring>
#include <deque>

namespace {
struct HereDocument {
    std::string end;   // the line that ends its text
    bool tabs = false;  // "<<-": leading tabs of that line are dropped
};

// What one line leaves open for the next.
class ShellReading {
public:
    bool at_command_start() const { return quote_ == 0 && !inText_ && !continued_; }

    void read(const std::string& line) {
        // continued_ keeps its value through the text: after "cat <<EOF |" the line below the
        // closing EOF still goes on from the pipe.
        if (inText_) {
            read_document_line(line);
            return;
        }
        continued_ = false;
        const std::size_t end = scan(line);
        // Only the code before a comment counts: "ls | # all" still ends in '|'.
        if (quote_ == 0 && !continued_) continued_ = ends_in_operator(line.substr(0, end));
        next_document();
    }

private:
    void read_document_line(const std::string& line) {
        const std::size_t start = current_.tabs ? line.find_first_not_of('\t') : 0;
        if (line.compare(start == std::string::npos ? line.size() : start, std::string::npos, current_.end) != 0) {
            return;
        }
        inText_ = false;
        next_document();
    }

    // Opens the documents in the order of their "<<": after "cat <<A <<B" the text up to A comes
    // first, then that up to B.
    void next_document() {
        if (inText_ || pending_.empty()) return;
        current_ = pending_.front();
        pending_.pop_front();
        inText_ = true;
    }

    // Reads the line's quotes, escapes, comment and here-documents; returns
    // where its code ends (a comment starts, or the line's end).
    std::size_t scan(const std::string& line) {
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (quote_ == '\'') {
                if (c == '\'') quote_ = 0;
            } else if (quote_ == '"') {
                if (c == '\\') ++i;
                else if (c == '"') quote_ = 0;
            } else if (c == '\\') {
                if (i + 1 == line.size()) continued_ = true;
                // The escaped character is skipped, so that \" or \# opens no quote or comment.
                ++i;
            } else if (c == '\'' || c == '"') {
                quote_ = c;
            } else if (c == '#' && (i == 0 || std::strchr(" \t;&|()<>", line[i - 1]) != nullptr)) {
                return i;
            } else if (line.compare(i, 2, "<<") == 0 && line.compare(i, 3, "<<<") != 0) {
                // One less, for the loop's ++i: the character that ended the word, such as the ';'
                // in "<<EOF;", is still scanned.
                i = here_document(line, i + 2) - 1;
            }
        }
        return line.size();
    }

    // Notes the here-document whose "<<" ends before start; returns where its word ends.
    std::size_t here_document(const std::string& line, std::size_t start) {
        HereDocument document;
        if (start < line.size() && line[start] == '-') {
            document.tabs = true;
            ++start;
        }
        std::size_t i = line.find_first_not_of(" \t", start);
        if (i == std::string::npos) return line.size();
        for (; i < line.size() && std::strchr(" \t;&|()<>", line[i]) == nullptr; ++i) {
            // Quotes and backslashes are dropped: <<'EOF' and <<EOF both end at the line EOF.
            if (line[i] != '\'' && line[i] != '"' && line[i] != '\\') document.end += line[i];
        }
        pending_.push_back(document);
        return i;
    }

    static bool ends_in_operator(const std::string& code) {
        const std::size_t last = code.find_last_not_of(" \t");
        if (last == std::string::npos) return false;
        // The '|' test covers "||" too; a single '&' ends its command, so nothing goes on.
        return code[last] == '|' || (last > 0 && code.compare(last - 1, 2, "&&") == 0);
    }

    char quote_ = 0;
    bool continued_ = false;
    bool inText_ = false;
    HereDocument current_;
    std::deque<HereDocument> pending_;
};
}  // namespace

std::vector<bool> command_starts(const std::vector<std::string>& lines) {
    std::vector<bool> starts;
    ShellReading reading;
    for (const std::string& line : lines) {
        starts.push_back(reading.at_command_start());
        reading.read(line);
    }
    starts.push_back(reading.at_command_start());
    return starts;
}
