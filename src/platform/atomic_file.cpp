/*
 * Settles how a bounded read ends and clears leftovers of interrupted saves, using only the
 * standard library so that both backends can share it. The two functions share no state; the
 * cleanup recognises files purely by the name pattern and their age.
 */
#include "platform/atomic_file.h"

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
        // The length test keeps prefix and suffix from sharing a dot: for config.json,
        // ".config.json.tmp" (16 characters, 13 + 4 needed) passes both other tests but has no
        // unique part.
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
            continue;
        // Kept apart from ec, which ends the loop: one unreadable or vanished entry is only
        // skipped.
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec)) continue;
        const auto changed = fs::last_write_time(it->path(), entry_ec);
        // A younger file may belong to a save going on right now, in this or
        // another process.
        if (entry_ec || now - changed < min_age) continue;
        if (fs::remove(it->path(), entry_ec)) ++removed;
    }
    return removed;
}

}  // namespace dorvane::platform
