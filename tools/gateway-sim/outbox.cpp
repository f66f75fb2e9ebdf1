#include "outbox.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace dorvane::gateway_sim {
namespace {

Status write_whole(const std::filesystem::path& target, const std::string& bytes) {
    std::filesystem::path tmp = target.parent_path() / (".tmp-" + target.filename().string());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) return make_error("cannot write " + tmp.string());
    }
    std::error_code ec;
    std::filesystem::rename(tmp, target, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return make_error("cannot rename into " + target.string());
    }
    return {};
}

}  // namespace

Outbox::Outbox(std::filesystem::path folder) : folder_(std::move(folder)) {}

Status Outbox::open() {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return make_error("cannot create outbox " + folder_.string() + ": " + ec.message());
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
        const std::string name = entry.path().filename().string();
        std::uint64_t n = 0;
        const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), n);
        if (err == std::errc() && ptr != name.data() && *ptr == '-') last_ = std::max(last_, n);
    }
    if (ec) return make_error("cannot read outbox " + folder_.string() + ": " + ec.message());
    return {};
}

std::string Outbox::safe_name(const std::string& filename) {
    std::string out;
    for (unsigned char c : filename) {
        const bool keep = c >= 0x80 || std::isalnum(c) || c == ' ' || c == '.' || c == '_' || c == '-' || c == '(' ||
                          c == ')' || c == '+' || c == ',';
        out += keep ? static_cast<char>(c) : '_';
    }
    const auto first = out.find_first_not_of(". ");
    out = first == std::string::npos ? std::string() : out.substr(first);
    constexpr std::size_t kMax = 120;
    if (out.size() > kMax) {
        std::size_t cut = kMax;
        // Back off to the start of a UTF-8 sequence so none is split.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out.empty() ? "document" : out;
}

Result<std::filesystem::path> Outbox::write(const Delivery& d) {
    std::lock_guard lock(mutex_);
    const std::uint64_t seq = ++last_;
    const std::filesystem::path doc = folder_ / fmt::format("{:06}-{}-{}", seq, d.chat_id, safe_name(d.filename));
    if (Status st = write_whole(doc, d.bytes); !st) return st.error();
    const nlohmann::json meta = {{"seq", seq},
                                 {"chatId", d.chat_id},
                                 {"caption", d.caption},
                                 {"session", d.session},
                                 {"filename", d.filename},
                                 {"mimetype", d.mimetype},
                                 {"size", d.bytes.size()},
                                 {"file", doc.filename().string()}};
    const std::string text = meta.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (Status st = write_whole(std::filesystem::path(doc.string() + ".json"), text); !st) return st.error();
    return doc;
}

}  // namespace dorvane::gateway_sim
