#include "app/window_settings.h"

#include <algorithm>
#include <string_view>

#include "common/utf8.h"
#include "configuration/config.h"

namespace dorvane::app {

namespace {

std::string trim_blanks(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = s.size();
    while (b < e && blank(s[b])) ++b;
    while (e > b && blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

WindowSettings WindowSettings::from(const configuration::Config& cfg) {
    using configuration::text_or;
    WindowSettings s;
    s.watch_directories = text_or(cfg.get({"directory", "watch_directories"}, ""));
    s.api_key = text_or(cfg.get({"whatsapp", "api_key"}, ""));
    s.session = text_or(cfg.get({"whatsapp", "session"}, ""));
    s.logo_path = text_or(cfg.get({"gui", "logo_path"}, ""));
    s.mobile = text_or(cfg.get({"contact_details", "mobile"}, "N/A"), "N/A");
    s.website = text_or(cfg.get({"contact_details", "website"}, "N/A"), "N/A");
    s.email = text_or(cfg.get({"contact_details", "email"}, "N/A"), "N/A");
    return s;
}

std::string mask_api_key(const std::string& key) { return std::string(utf8::length(utf8::sanitize(key)), '*'); }

std::vector<std::string> split_watch_directories(const std::string& list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(';', start), list.size());
        if (std::string piece = trim_blanks(std::string_view(list).substr(start, end - start)); !piece.empty())
            out.push_back(std::move(piece));
        start = end + 1;
    }
    return out;
}

}  // namespace dorvane::app
