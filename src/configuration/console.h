#pragma once

#include <cstdio>
#include <string>

namespace dorvane::configuration {

// One line on standard output, flushed at once. The store reports through
// these lines instead of the log; a failed write is ignored, since a process
// without standard output simply drops them.
inline void print_line(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace dorvane::configuration
