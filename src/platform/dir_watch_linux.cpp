// Directory watch over inotify.
//
// The delivery thread is detached from the moment it starts: it co-owns the
// watcher's state through a shared_ptr, so it may outlive the DirectoryWatcher
// object and never holds the process open. join() waits on a condition that
// the thread signals as its last act.

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "common/log.h"
#include "platform/delivery_thread.h"
#include "platform/dir_watch.h"
#include "platform/paths.h"

namespace dorvane::platform {
namespace {

constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// How many read batches a rename's cookie is remembered for. The two halves
// of a rename are queued together, so they arrive in one batch or, when a
// read fills the buffer between them, in the next one.
constexpr int kCookieBatches = 2;

std::string errno_text(int err) { return std::strerror(err); }

struct Registration {
    std::filesystem::path folder;
    DirectoryWatcher::Handler handler;
};

// Everything the delivery thread touches. Shared by the watcher object and
// the thread; destroyed (closing the descriptors) by whichever lets go last.
struct State : DeliveryThreadState {
    int inotify_fd = -1;
    int wake_fd = -1;
    // Watch descriptor → the registrations on it (one folder listed twice
    // gets the same descriptor and one registration per listing). Written
    // before start only, then owned by the thread.
    std::map<int, std::vector<Registration>> watches;

    ~State() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }
};

struct RawEvent {
    int wd;
    std::uint32_t mask;
    std::uint32_t cookie;
    std::string name;
};

void deliver(State& state, int wd, const std::string& name, bool is_directory) {
    auto it = state.watches.find(wd);
    if (it == state.watches.end()) return;
    for (const auto& reg : it->second) {
        // A handler already running finishes; none starts after a stop.
        if (state.stop_requested.load()) return;
        CreatedEvent event{is_directory, reg.folder / from_utf8(name)};
        try {
            reg.handler(event);
        } catch (...) {
            log::error_trace("Directory watch handler failed for {}", display_path(event.path));
        }
    }
}

void folder_gone(State& state, int wd) {
    auto it = state.watches.find(wd);
    if (it == state.watches.end()) return;
    log::error("Watch directory disappeared: {}", display_path(it->second.front().folder));
    ::inotify_rm_watch(state.inotify_fd, wd);
    state.watches.erase(it);
}

void run(const std::shared_ptr<State>& state) {
    // Cookies of IN_MOVED_FROM seen in watched folders, newest batch first.
    std::deque<std::unordered_set<std::uint32_t>> moved_from(kCookieBatches);
    alignas(inotify_event) char buffer[64 * 1024];

    while (!state->stop_requested.load()) {
        pollfd fds[2] = {{state->inotify_fd, POLLIN, 0}, {state->wake_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log::error("Directory watch stopped: poll failed: {}", errno_text(errno));
            break;
        }
        if (state->stop_requested.load()) break;
        if (!(fds[0].revents & POLLIN)) continue;

        const ssize_t n = ::read(state->inotify_fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            log::error("Directory watch stopped: read failed: {}", errno_text(errno));
            break;
        }

        std::vector<RawEvent> batch;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
            batch.push_back({ev->wd, ev->mask, ev->cookie, ev->len ? std::string(ev->name) : std::string()});
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }

        moved_from.pop_back();
        moved_from.emplace_front();
        for (const auto& ev : batch) {
            if (ev.mask & IN_MOVED_FROM && state->watches.count(ev.wd)) moved_from.front().insert(ev.cookie);
        }

        for (const auto& ev : batch) {
            if (state->stop_requested.load()) break;
            if (ev.mask & IN_Q_OVERFLOW) {
                log::warning("File system event queue overflowed: drop files created meanwhile may have been missed.");
                continue;
            }
            if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                folder_gone(*state, ev.wd);
                continue;
            }
            const bool is_directory = ev.mask & IN_ISDIR;
            if (ev.mask & IN_CREATE) {
                deliver(*state, ev.wd, ev.name, is_directory);
            } else if (ev.mask & IN_MOVED_TO) {
                bool renamed_within = false;
                for (auto& cookies : moved_from) {
                    if (cookies.erase(ev.cookie)) renamed_within = true;
                }
                if (!renamed_within) deliver(*state, ev.wd, ev.name, is_directory);
            }
            // A lone IN_MOVED_FROM is an entry moved out: nothing to report.
        }
    }

    state->finished();
}

class InotifyWatcher final : public DirectoryWatcher {
public:
    InotifyWatcher() : state_(std::make_shared<State>()) {}

    ~InotifyWatcher() override { stop(); }

    Status schedule(const std::filesystem::path& folder, Handler handler) override {
        if (started_) return make_error("Cannot watch " + display_path(folder) + ": the watcher has started");
        if (const Status s = open_descriptors(); !s) return s;
        const int wd = ::inotify_add_watch(state_->inotify_fd, folder.c_str(), kWatchMask);
        if (wd < 0) return make_error("Cannot watch " + display_path(folder) + ": " + errno_text(errno));
        state_->watches[wd].push_back({folder, std::move(handler)});
        return {};
    }

    Status start() override {
        if (started_) return make_error("The directory watcher has already started");
        if (const Status s = open_descriptors(); !s) return s;
        if (const Status s = DeliveryThreadState::start(state_, &run); !s) return s;
        started_ = true;
        return {};
    }

    void stop() override {
        state_->stop_requested.store(true);
        if (state_->wake_fd >= 0) {
            const std::uint64_t one = 1;
            // A full counter already wakes the thread; nothing to do on failure.
            [[maybe_unused]] const ssize_t w = ::write(state_->wake_fd, &one, sizeof one);
        }
    }

    bool join(std::chrono::milliseconds timeout) override {
        if (!started_) return true;
        return state_->wait_finished(timeout);
    }

    bool is_alive() const override { return state_->alive(); }

private:
    Status open_descriptors() {
        if (state_->inotify_fd < 0) {
            state_->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (state_->inotify_fd < 0) return make_error("Cannot start a directory watch: " + errno_text(errno));
        }
        if (state_->wake_fd < 0) {
            state_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            if (state_->wake_fd < 0) return make_error("Cannot start a directory watch: " + errno_text(errno));
        }
        return {};
    }

    std::shared_ptr<State> state_;
    bool started_ = false;
};

}  // namespace

std::unique_ptr<DirectoryWatcher> DirectoryWatcher::create() { return std::make_unique<InotifyWatcher>(); }

}  // namespace dorvane::platform
