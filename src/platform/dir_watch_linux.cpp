// Directory watch over inotify, with an eventfd beside it for wake.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/dir_watch.h"
#include "platform/paths.h"

namespace dorvane::platform {
namespace {

constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// How many reads a rename's cookie is remembered for. The two halves of a
// rename are queued together, so they arrive in one read or, when a read
// fills the buffer between them, in the next one.
constexpr int kCookieReads = 2;

std::string errno_text(int err) { return std::strerror(err); }

class InotifyWatch final : public DirectoryWatch {
public:
    InotifyWatch(int inotify_fd, int wake_fd) : inotify_fd_(inotify_fd), wake_fd_(wake_fd) {}
    ~InotifyWatch() override {
        ::close(inotify_fd_);
        ::close(wake_fd_);
    }

    Result<int> add(const std::filesystem::path& folder) override {
        const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kWatchMask);
        if (wd < 0) return make_error(errno_text(errno));
        // The same folder added twice is one inotify watch: it stays open
        // until both are removed.
        ++users_[wd];
        return wd;
    }

    void remove(int watch) override {
        const auto it = users_.find(watch);
        if (it == users_.end()) return;
        if (--it->second > 0) return;
        users_.erase(it);
        ::inotify_rm_watch(inotify_fd_, watch);
    }

    Result<std::vector<WatchEvent>> read(std::chrono::milliseconds timeout) override {
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const auto ms = std::max<long long>(0, std::min<long long>(timeout.count(), 1 << 30));
        const int ready = ::poll(fds, 2, static_cast<int>(ms));
        if (ready < 0) {
            if (errno == EINTR) return std::vector<WatchEvent>{};
            return make_error("poll failed: " + errno_text(errno));
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);
            return std::vector<WatchEvent>{};
        }
        if (!(fds[0].revents & POLLIN)) return std::vector<WatchEvent>{};

        alignas(inotify_event) char buffer[64 * 1024];
        const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) return std::vector<WatchEvent>{};
            return make_error("read failed: " + errno_text(errno));
        }
        struct Raw {
            int wd;
            std::uint32_t mask;
            std::uint32_t cookie;
            std::string name;
        };
        std::vector<Raw> raw;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
            raw.push_back({ev->wd, ev->mask, ev->cookie, ev->len ? std::string(ev->name) : std::string()});
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
        moved_from_.pop_back();
        moved_from_.emplace_front();
        for (const auto& ev : raw)
            if (ev.mask & IN_MOVED_FROM) moved_from_.front()[ev.cookie] = {ev.wd, ev.name};

        std::vector<WatchEvent> events;
        for (const auto& ev : raw) {
            if (ev.mask & IN_Q_OVERFLOW) {
                events.push_back({WatchEvent::Kind::lost, -1});
                continue;
            }
            // A watch closed here already (removed, or gone before) tells
            // nothing more.
            if (!users_.contains(ev.wd)) continue;
            if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                users_.erase(ev.wd);
                // A folder moved away keeps its watch unless it is removed.
                ::inotify_rm_watch(inotify_fd_, ev.wd);
                events.push_back({WatchEvent::Kind::gone, ev.wd});
                continue;
            }
            const bool is_directory = ev.mask & IN_ISDIR;
            if (ev.mask & IN_CREATE) {
                events.push_back({WatchEvent::Kind::created, ev.wd, from_utf8(ev.name), {}, is_directory});
            } else if (ev.mask & IN_MOVED_TO) {
                // Within the same folder a rename tells its old name; from
                // another folder, watched or not, it is a plain arrival.
                std::string old_name;
                for (auto& cookies : moved_from_) {
                    const auto it = cookies.find(ev.cookie);
                    if (it == cookies.end()) continue;
                    if (it->second.first == ev.wd) old_name = it->second.second;
                    cookies.erase(it);
                }
                events.push_back({WatchEvent::Kind::created, ev.wd, from_utf8(ev.name),
                                  old_name.empty() ? std::filesystem::path() : from_utf8(old_name), is_directory});
            }
            // A lone IN_MOVED_FROM is an entry moved out: nothing to report.
        }
        return events;
    }

    void wake() override {
        const std::uint64_t one = 1;
        // A full counter already wakes the reader; nothing to do on failure.
        [[maybe_unused]] const ssize_t w = ::write(wake_fd_, &one, sizeof one);
    }

private:
    const int inotify_fd_;
    const int wake_fd_;
    std::map<int, int> users_;  // open watch -> how many adds hold it
    // Cookies of IN_MOVED_FROM, newest read first, each with its watch and
    // old name.
    std::deque<std::map<std::uint32_t, std::pair<int, std::string>>> moved_from_{kCookieReads};
};

}  // namespace

Result<std::unique_ptr<DirectoryWatch>> DirectoryWatch::open() {
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) return make_error("Cannot start a directory watch: " + errno_text(errno));
    const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        const int err = errno;
        ::close(inotify_fd);
        return make_error("Cannot start a directory watch: " + errno_text(err));
    }
    return std::unique_ptr<DirectoryWatch>(std::make_unique<InotifyWatch>(inotify_fd, wake_fd));
}

}  // namespace dorvane::platform
