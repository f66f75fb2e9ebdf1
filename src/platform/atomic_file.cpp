#include "platform/atomic_file.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/atomic_file_internal.h"
#include "platform/paths.h"

namespace dorvane::platform {

RegularFileRead finish_regular_read(RegularFileRead out, std::uint64_t max_bytes, bool refuse_larger) {
    // The backends ask for up to one byte beyond the bound, so with max_bytes 10 an eleventh byte
    // shows that there is more.
    if (out.bytes.size() > max_bytes) {
        if (refuse_larger) {
            out.outcome = RegularFileRead::Outcome::too_large;
            out.bytes.clear();
            return out;
        }
        out.bytes.resize(static_cast<std::size_t>(max_bytes));
    }
    out.outcome = RegularFileRead::Outcome::read;
    return out;
}

namespace {

// The writer's process id in a name that replace_file_atomically gave its
// temporary file: "<pid>-<counter>-<8 hex digits>" between the prefix and
// ".tmp". nullopt for any other name.
std::optional<std::uint64_t> writer_of(std::string_view middle) {
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.size() <= 20 &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto first = middle.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = middle.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view pid = middle.substr(0, first);
    const std::string_view counter = middle.substr(first + 1, second - first - 1);
    const std::string_view random = middle.substr(second + 1);
    if (!digits(pid) || !digits(counter) || random.size() != 8 ||
        !std::all_of(random.begin(), random.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : pid) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& target, std::chrono::seconds min_age) {
    namespace fs = std::filesystem;
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // Built by appending: g++ 12 warns falsely on "." + std::string.
    std::string prefix(1, '.');
    prefix.append(to_utf8(target.filename()));
    prefix.append(1, '.');
    const std::string suffix = ".tmp";
    const auto now = fs::file_time_type::clock::now();
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = to_utf8(it->path().filename());
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        const auto writer =
            writer_of(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
        if (!writer) continue;
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec)) continue;
        // A file whose writer no longer runs is left by a killed save and
        // goes at once; while a process of that id runs, a younger file may
        // belong to a save going on right now, in this or another process.
        if (process_runs(*writer)) {
            const auto changed = fs::last_write_time(it->path(), entry_ec);
            if (entry_ec || now - changed < min_age) continue;
        }
        if (fs::remove(it->path(), entry_ec)) ++removed;
    }
    return removed;
}

}  // namespace dorvane::platform
