// The search for numbers not yet taken.
#include "Common.h"

#include <unordered_set>

namespace {
// Lowest number from low to high, both included, that is not in [begin, end). Gives -1 when all
// are taken or low is above high.
int first_free(int low, int high, const int* begin, const int* end) {
    const std::unordered_set<int> taken(begin, end);
    // The wider counter lets the loop end when high is INT_MAX, where an int increment would
    // overflow.
    for (long long candidate = low; candidate <= high; ++candidate) {
        if (taken.count(static_cast<int>(candidate)) == 0) return static_cast<int>(candidate);
    }
    return -1;
}
}  // namespace

int Common::getNewElement(int low, int high, int* values, unsigned long const& count) {
    // Null values make an empty range whatever count says, so low itself is free.
    return first_free(low, high, values, values == nullptr ? values : values + count);
}

int Common::getNewElement(int low, int high, std::vector<int>& values) {
    return first_free(low, high, values.data(), values.data() + values.size());
}

std::string Common::getNewElement(int low, int high, std::vector<std::string>& values) {
    std::vector<int> numbers;
    numbers.reserve(values.size());
    // Text that does not start with a number converts to 0 and so marks 0 as taken.
    for (const std::string& text : values) numbers.push_back(string_to_int(text));
    return int_to_string(getNewElement(low, high, numbers));
}

int Common::get_min_lose_eum_in_array(std::list<int>& values, int start, int end, int step) {
    if (values.empty()) return start;
    // As many values as start to end can hold means no gap, reported as 0. Only the size is
    // compared, not the values.
    if (static_cast<long long>(values.size()) == static_cast<long long>(end) - start + 1) return 0;
    // Reorders the caller's own list; the walk below needs ascending order.
    values.sort();
    const int afterLast = static_cast<int>(static_cast<long long>(values.back()) + step);
    long long expected = start;
    for (const int value : values) {
        // With start 1 and step 1, {1, 2, 4} stops at 4 and gives 3, while {1, 2, 3} runs through
        // and gives 4. A gap at 0 gives the number after the last, since 0 already means no gap.
        if (value != expected) return expected != 0 ? static_cast<int>(expected) : afterLast;
        expected += step;
    }
    return afterLast;
}
