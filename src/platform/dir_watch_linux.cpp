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
#include <optional>
#include <thread>
#include <utility>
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
    int wd = -1;  // -1: not watched now (missing, or gone)
    bool ever_watched = false;
    bool refusal_logged = false;
};

// Everything the delivery thread touches. Shared by the watcher object and
// the thread; destroyed (closing the descriptors) by whichever lets go last.
struct State : DeliveryThreadState {
    int inotify_fd = -1;
    int wake_fd = -1;
    std::chrono::milliseconds folder_check{1000};
    // Written before start only, then owned by the thread.
    std::vector<Registration> registrations;
    DirectoryWatcher::Idle idle;
    DirectoryWatcher::WatchingChanged watching_changed;
    DirectoryWatcher::Overflowed overflowed;

    ~State() {
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    std::size_t watching() const {
        std::size_t n = 0;
        for (const auto& r : registrations) n += r.wd >= 0 ? 1 : 0;
        return n;
    }
    void report_watching() {
        if (watching_changed) watching_changed(watching());
    }
};

struct RawEvent {
    int wd;
    std::uint32_t mask;
    std::uint32_t cookie;
    std::string name;
};

void deliver(State& state, int wd, const std::string& name, bool is_directory, const std::string& old_name) {
    for (const auto& reg : state.registrations) {
        if (reg.wd != wd) continue;
        // A handler already running finishes; none starts after a stop.
        if (state.stop_requested.load()) return;
        CreatedEvent event{is_directory, reg.folder / from_utf8(name),
                           old_name.empty() ? std::filesystem::path() : reg.folder / from_utf8(old_name)};
        try {
            reg.handler(event);
        } catch (...) {
            log::error_trace("Directory watch handler failed for {}", display_path(event.path));
        }
    }
}

void folder_gone(State& state, int wd) {
    bool any = false;
    for (auto& reg : state.registrations) {
        if (reg.wd != wd) continue;
        if (!any) log::error("Watch directory disappeared: {}", display_path(reg.folder));
        any = true;
        reg.wd = -1;
        reg.refusal_logged = false;
    }
    if (!any) return;
    ::inotify_rm_watch(state.inotify_fd, wd);
    state.report_watching();
}

// Watches the registrations whose folder is (back) at its path.
void look_for_folders(State& state) {
    bool changed = false;
    for (auto& reg : state.registrations) {
        if (reg.wd >= 0) continue;
        std::error_code ec;
        if (!std::filesystem::is_directory(reg.folder, ec)) continue;
        const int wd = ::inotify_add_watch(state.inotify_fd, reg.folder.c_str(), kWatchMask);
        if (wd < 0) {
            if (!reg.refusal_logged) log::error("Cannot watch {}: {}", display_path(reg.folder), errno_text(errno));
            reg.refusal_logged = true;
            continue;
        }
        reg.wd = wd;
        changed = true;
        if (reg.ever_watched)
            log::info("Watch directory is back: {}", display_path(reg.folder));
        else
            log::info("👀 Watching directory: {}", display_path(reg.folder));
        reg.ever_watched = true;
    }
    if (changed) state.report_watching();
}

void run(const std::shared_ptr<State>& state) {
    using clock = std::chrono::steady_clock;
    // Cookies of IN_MOVED_FROM seen in watched folders, newest batch first,
    // each with its folder and old name.
    std::deque<std::map<std::uint32_t, std::pair<int, std::string>>> moved_from(kCookieBatches);
    alignas(inotify_event) char buffer[64 * 1024];
    // When the idle work wants to run next: once at the start (work may be
    // waiting from before it), then as it says or after the next event.
    std::optional<clock::time_point> idle_due = clock::now();
    auto next_check = clock::now() + state->folder_check;

    while (!state->stop_requested.load()) {
        auto now = clock::now();
        if (now >= next_check) {
            look_for_folders(*state);
            next_check = now + state->folder_check;
        }
        const auto until = idle_due && *idle_due < next_check ? *idle_due : next_check;
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (wait.count() < 0) wait = std::chrono::milliseconds(0);
        pollfd fds[2] = {{state->inotify_fd, POLLIN, 0}, {state->wake_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(wait.count(), 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            log::error("Directory watch stopped: poll failed: {}", errno_text(errno));
            break;
        }
        if (state->stop_requested.load()) break;
        if (!(fds[0].revents & POLLIN)) {
            // Nothing waiting: the idle work's turn when it is due.
            if (state->idle && idle_due && clock::now() >= *idle_due) {
                const auto again = state->idle();
                idle_due = again ? std::optional(clock::now() + *again) : std::nullopt;
            }
            continue;
        }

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
            if (ev.mask & IN_MOVED_FROM) moved_from.front()[ev.cookie] = {ev.wd, ev.name};
        }

        for (const auto& ev : batch) {
            if (state->stop_requested.load()) break;
            if (ev.mask & IN_Q_OVERFLOW) {
                log::warning("File system event queue overflowed: drop files created meanwhile may have been missed.");
                if (state->overflowed) state->overflowed();
                continue;
            }
            if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                folder_gone(*state, ev.wd);
                continue;
            }
            const bool is_directory = ev.mask & IN_ISDIR;
            if (ev.mask & IN_CREATE) {
                deliver(*state, ev.wd, ev.name, is_directory, {});
            } else if (ev.mask & IN_MOVED_TO) {
                // Within the same folder a rename tells its old name; from
                // another folder, watched or not, it is a plain arrival.
                std::string old_name;
                for (auto& cookies : moved_from) {
                    const auto it = cookies.find(ev.cookie);
                    if (it == cookies.end()) continue;
                    if (it->second.first == ev.wd) old_name = it->second.second;
                    cookies.erase(it);
                }
                deliver(*state, ev.wd, ev.name, is_directory, old_name);
            }
            // A lone IN_MOVED_FROM is an entry moved out: nothing to report.
        }
        // The events may have brought work: the idle work runs once they are
        // through.
        idle_due = clock::now();
    }

    state->finished();
}

class InotifyWatcher final : public WatcherOnDeliveryThread<State> {
public:
    explicit InotifyWatcher(std::chrono::milliseconds folder_check) : WatcherOnDeliveryThread(folder_check, &run) {}

    ~InotifyWatcher() override { stop(); }

    Result<Registered> schedule(const std::filesystem::path& folder, Handler handler) override {
        if (started_) return make_error("Cannot watch " + display_path(folder) + ": the watcher has started");
        if (const Status s = open_handles(); !s) return s.error();
        Registration reg{folder, std::move(handler)};
        const int wd = ::inotify_add_watch(state_->inotify_fd, folder.c_str(), kWatchMask);
        if (wd < 0) {
            const int err = errno;
            // Nothing there (or a dangling link): watched once it appears.
            if (err == ENOENT) {
                state_->registrations.push_back(std::move(reg));
                return Registered::waiting;
            }
            return make_error("Cannot watch " + display_path(folder) + ": " + errno_text(err));
        }
        reg.wd = wd;
        reg.ever_watched = true;
        state_->registrations.push_back(std::move(reg));
        return Registered::watching;
    }

    void stop() override {
        state_->stop_requested.store(true);
        if (state_->wake_fd >= 0) {
            const std::uint64_t one = 1;
            // A full counter already wakes the thread; nothing to do on failure.
            [[maybe_unused]] const ssize_t w = ::write(state_->wake_fd, &one, sizeof one);
        }
    }

private:
    Status open_handles() override {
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
};

}  // namespace

std::unique_ptr<DirectoryWatcher> DirectoryWatcher::create(std::chrono::milliseconds folder_check) {
    return std::make_unique<InotifyWatcher>(folder_check);
}

}  // namespace dorvane::platform
