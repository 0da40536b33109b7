// Carving a fuzzer's bytes into the arguments of the function under test.
#ifndef TESSFUZZ_FUZZINPUT_H
#define TESSFUZZ_FUZZINPUT_H

#include "LogSettings.h"
#include "MLog.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessfuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data)), size_(size) {}

    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return static_cast<uint8_t>(*data_++);
    }

    // A zero-terminated piece of at most maxLength bytes (it stops early at a
    // zero byte).
    std::string cString(size_t maxLength) {
        std::string piece;
        while (size_ > 0 && piece.size() < maxLength) {
            const char c = static_cast<char>(byte());
            if (c == '\0') break;
            piece += c;
        }
        return piece;
    }

    // Everything not taken yet, zero bytes included.
    std::string rest() {
        std::string all(data_, size_);
        data_ += size_;
        size_ = 0;
        return all;
    }

private:
    const char* data_;
    size_t size_;
};

// Logging off: millions of error records would only fill /tmp.
inline void silenceLog() {
    G_LOG_LEVEL = 6;
    MLog::getInstance(G_LOG_LEVEL, G_LOG_ABS_PATH);
}

// A file of this process's own for the fuzzer to write and read.
inline std::string scratchPath(const std::string& name) {
    return "/tmp/tess-" + name + "-" + std::to_string(::getpid()) + ".xml";
}

}  // namespace tessfuzz

#endif
