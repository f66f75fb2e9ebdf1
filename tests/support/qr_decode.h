#pragma once

// Reads a QR code as a phone would: zbarimg (Debian's zbar-tools) decodes
// the picture in a file. POSIX.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "program.h"
#include "test_support.h"

namespace dorvane::testing {

inline constexpr const char* kZbarImg = "/usr/bin/zbarimg";

// The text of the QR code(s) in the picture file (one line each), or nullopt
// when zbarimg finds none or cannot run.
inline std::optional<std::string> decode_qr_file(const std::filesystem::path& picture) {
    const auto out = std::filesystem::path(picture).concat(".txt");
    const auto err = std::filesystem::path(picture).concat(".err");
    Program zbar(kZbarImg, {"--raw", "-q", "--nodbus", "-Sdisable", "-Sqrcode.enable", picture.string()}, {}, out, err);
    if (!zbar.started()) return std::nullopt;
    const auto status = zbar.wait_exit(std::chrono::seconds(30));
    if (!status || *status != 0) return std::nullopt;
    std::string text = read_file(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace dorvane::testing
