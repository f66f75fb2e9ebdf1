/*
 * Stores received documents in a folder, each with a JSON description beside it. A document is
 * streamed into a temporary file through an Incoming, which owns the descriptor and the file until
 * accept renames it to its numbered final name. An Incoming dropped before that removes its file.
 * open must come first, as it creates the folder and continues the numbering from what is already
 * there; accept then numbers deliveries under the mutex.
 */
#include "outbox.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace dorvane::gateway_sim {
namespace {

// Writes beside the target and renames, so that a reader sees either no file or a complete one.
// The temporary name stays in the same folder because a rename cannot cross file systems.
Status write_whole(const std::filesystem::path& target, const std::string& bytes) {
    std::filesystem::path tmp = target.parent_path() / (".tmp-" + target.filename().string());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushed before the check so that an error in writing buffered bytes shows up in the
        // stream state.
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

// The source is left with fd -1 and an empty path, so its destructor neither closes the descriptor
// nor deletes the file that now belongs here.
Outbox::Incoming::Incoming(Incoming&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {
    other.path_.clear();
}

Outbox::Incoming::~Incoming() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
}

// write may take fewer bytes than offered, so the loop goes on with the rest; an interrupted call
// is repeated. size_ grows with each partial write and so matches what reached the file.
Status Outbox::Incoming::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return make_error(fmt::format("cannot write {}: {}", path_.string(), std::strerror(errno)));
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Truncating does not move the write position. Without the seek, the next append would land at the
// old offset and leave a gap of zero bytes before it.
Status Outbox::Incoming::rewind() {
    if (size_ == 0) return {};
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
        return make_error(fmt::format("cannot truncate {}: {}", path_.string(), std::strerror(errno)));
    }
    size_ = 0;
    return {};
}

Outbox::Outbox(std::filesystem::path folder) : folder_(std::move(folder)) {}

Status Outbox::open() {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return make_error("cannot create outbox " + folder_.string() + ": " + ec.message());
    for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
        const std::string name = entry.path().filename().string();
        std::uint64_t n = 0;
        const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), n);
        // A name counts only if digits at its start are followed by '-': "000041-..." raises last_
        // to 41, so the next delivery gets 42. Reading *ptr at the end of the name is valid, as a
        // std::string ends in a null character.
        if (err == std::errc() && ptr != name.data() && *ptr == '-') last_ = std::max(last_, n);
    }
    if (ec) return make_error("cannot read outbox " + folder_.string() + ": " + ec.message());
    return {};
}

// Replaces path separators and other special characters by '_', then strips leading dots and
// spaces, so "../a/b.pdf" becomes "_a_b.pdf". Bytes from 0x80 up are kept, which leaves UTF-8
// letters whole.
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
        // If a two-byte character occupies bytes 119 and 120, the cut moves back to 119 and the
        // character is dropped entirely.
        std::size_t cut = kMax;
        // Back off to the start of a UTF-8 sequence so none is split.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out.empty() ? "document" : out;
}

Result<Outbox::Incoming> Outbox::receive() {
    // The process id and the counter keep simultaneous uploads apart without taking the mutex.
    const std::filesystem::path path =
        folder_ / fmt::format(".tmp-incoming-{}-{}", ::getpid(), incoming_.fetch_add(1) + 1);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return make_error(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    return Incoming(fd, path);
}

Result<std::filesystem::path> Outbox::accept(Incoming& document, const Delivery& d) {
    // Closed before the rename because close can still report a write error. The exchange keeps
    // the destructor from closing it again, while path_ stays set so that a failure still removes
    // the file.
    if (::close(std::exchange(document.fd_, -1)) != 0) {
        return make_error(fmt::format("cannot write {}: {}", document.path_.string(), std::strerror(errno)));
    }
    std::lock_guard lock(mutex_);
    // The number is used up even if the rename fails, so gaps in the sequence are possible.
    const std::uint64_t seq = ++last_;
    const std::filesystem::path doc = folder_ / fmt::format("{:06}-{}-{}", seq, d.chat_id, safe_name(d.filename));
    std::error_code ec;
    std::filesystem::rename(document.path_, doc, ec);
    if (ec) return make_error("cannot rename into " + doc.string() + ": " + ec.message());
    // The file now belongs to the outbox; an empty path tells the destructor to leave it alone.
    document.path_.clear();
    const nlohmann::json meta = {{"seq", seq},
                                 {"chatId", d.chat_id},
                                 {"caption", d.caption},
                                 {"session", d.session},
                                 {"filename", d.filename},
                                 {"mimetype", d.mimetype},
                                 {"size", document.size()},
                                 {"file", doc.filename().string()}};
    // Invalid UTF-8 is replaced, since dump would otherwise throw on it.
    const std::string text = meta.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (Status st = write_whole(std::filesystem::path(doc.string() + ".json"), text); !st) return st.error();
    return doc;
}

}  // namespace dorvane::gateway_sim
