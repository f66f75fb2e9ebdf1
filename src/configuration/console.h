#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/log.h"

namespace dorvane::configuration {

// One line on standard output, flushed at once. A failed write is ignored,
// since a process without standard output simply drops them.
inline void print_line(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// What the store has to tell: its line on standard output ("Info: {text}",
// "Warning: {text}", or an error's text as it stands) and the same in the
// log at its level, which is where a program without a console (the Windows
// build) keeps it.
inline void report_info(const std::string& text) {
    print_line("Info: " + text);
    log::info("{}", text);
}
inline void report_warning(const std::string& text) {
    print_line("Warning: " + text);
    log::warning("{}", text);
}
inline void report_error(const std::string& text) {
    print_line(text);
    log::error("{}", text);
}

}  // namespace dorvane::configuration
