// What this test process has read from files so far, for tests that show a file was not read
// whole.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

// The bytes this process has read so far, by every thread (rchar of /proc/self/io).
inline std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}
