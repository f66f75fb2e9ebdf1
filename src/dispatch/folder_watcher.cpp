#include "dispatch/folder_watcher.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "common/utf8.h"
#include "configuration/config.h"
#include "configuration/settings_store.h"
#include "dispatch/xml_file_handler.h"
#include "platform/dir_watch.h"
#include "platform/paths.h"

namespace dorvane::dispatch {

std::atomic<bool> watcher_active{false};

namespace {

// The drop files detected and not yet done with, in the order of their
// creation. Lives on the watcher's thread alone: its handlers add, its idle
// work takes one file at a time whose wait is over.
//
// With a sent history it also keeps the watcher's heartbeat there, and looks
// in the folders itself for drop files no event told of: at the start those
// written since the last heartbeat of the watcher before (while Dorvane was
// not running), and after lost events (an overflowed event queue) those
// written since the last event. A file is taken from such a look only when
// no history row came from it and this run has not handled it already.
class DropFileQueue final {
public:
    DropFileQueue(XMLFileHandler handler, std::shared_ptr<history::History> history,
                  std::vector<std::filesystem::path> folders, std::chrono::milliseconds heartbeat)
        : handler_(handler), history_(std::move(history)), folders_(std::move(folders)), heartbeat_(heartbeat) {}

    void add(const platform::CreatedEvent& event) {
        last_event_ = std::chrono::system_clock::now();
        if (auto p = handler_.detect(event, XMLFileHandler::Clock::now())) {
            // Written anew: handled as the new file it is, not as a change.
            std::erase_if(given_up_, [&](const GivenUp& g) { return g.pending.path == p->path; });
            // Found by a look at the folder already, and its event came too.
            if (std::any_of(pending_.begin(), pending_.end(), [&](const auto& q) { return q.path == p->path; })) return;
            handled_.insert(p->display);
            pending_.push_back(std::move(*p));
        }
    }

    // Before the watcher's thread starts: records this run in the history
    // and takes up the drop files written since the run before ended. A
    // history without an earlier run (one just created) has nothing to take.
    void begin_run() {
        if (!history_) return;
        const auto now = std::chrono::system_clock::now();
        last_event_ = now;
        const auto run = history_->begin_watcher_run(now);
        if (!run) return;
        run_ = run->id;
        next_beat_ = XMLFileHandler::Clock::now() + heartbeat_;
        if (!run->previous) return;
        const std::size_t n = look(*run->previous);
        if (n > 0) log::info("Found {} vouchers written while Dorvane was not running; sending them.", n);
        add_found();
    }

    // On the watcher's thread, after lost events: the drop files written
    // since the last event handled (a little before, for coarse file times).
    void overflowed() {
        try {
            const std::size_t n = look(last_event_ - std::chrono::seconds(2));
            if (n > 0) log::info("Found {} vouchers missed while the event queue overflowed; sending them.", n);
            add_found();
        } catch (const std::exception& e) {
            log::error("Cannot look for missed drop files: {}", e.what());
        }
    }

    // Handles the first file whose wait is over; how long until the next one
    // is due (nullopt when none is left).
    std::optional<std::chrono::milliseconds> run_one() {
        const auto now = XMLFileHandler::Clock::now();
        if (run_ && now >= next_beat_) {
            history_->watcher_heartbeat(*run_, std::chrono::system_clock::now());
            next_beat_ = now + heartbeat_;
        }
        look_at_given_up(now);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->due > now) continue;
            XMLFileHandler::Pending p = std::move(*it);
            it = pending_.erase(it);
            // A file still being written keeps its place and comes again later.
            if (!handler_.attempt(p)) {
                pending_.insert(it, std::move(p));
            } else if (p.given_up) {
                watch_given_up(std::move(p), now);
            }
            return std::chrono::milliseconds(0);
        }
        if (pending_.empty() && given_up_.empty() && !run_) return std::nullopt;
        auto next = now + std::chrono::hours(24);
        for (const auto& p : pending_) next = std::min(next, p.due);
        if (!given_up_.empty()) next = std::min(next, next_look_);
        if (run_) next = std::min(next, next_beat_);
        return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(next - now));
    }

private:
    // A file given up on while its writer seemed still at work, and how it
    // looked then.
    struct GivenUp {
        XMLFileHandler::Pending pending;
        std::optional<std::filesystem::file_time_type> modified;
        std::uintmax_t size = 0;
    };
    static void look(const std::filesystem::path& path, GivenUp& g) {
        std::error_code ec;
        const auto modified = std::filesystem::last_write_time(path, ec);
        g.modified = ec ? std::nullopt : std::optional(modified);
        g.size = std::filesystem::file_size(path, ec);
        if (ec) g.size = 0;
    }
    void watch_given_up(XMLFileHandler::Pending p, XMLFileHandler::Clock::time_point now) {
        GivenUp g{std::move(p), std::nullopt, 0};
        look(g.pending.path, g);
        if (given_up_.empty()) next_look_ = now + handler_.waits().settle;
        given_up_.push_back(std::move(g));
    }
    // Every settle wait: a given-up file that changed is read again (after
    // the same settle wait); one that is gone is forgotten.
    void look_at_given_up(XMLFileHandler::Clock::time_point now) {
        if (given_up_.empty() || now < next_look_) return;
        next_look_ = now + handler_.waits().settle;
        for (auto it = given_up_.begin(); it != given_up_.end();) {
            std::error_code ec;
            if (!std::filesystem::exists(it->pending.path, ec)) {
                it = given_up_.erase(it);
                continue;
            }
            GivenUp current{{}, std::nullopt, 0};
            look(it->pending.path, current);
            if (current.modified == it->modified && current.size == it->size) {
                ++it;
                continue;
            }
            pending_.push_back(handler_.given_up_again(it->pending, now));
            it = given_up_.erase(it);
        }
    }

    // The drop files in the folders written after since that this run has
    // not handled and no history row came from, oldest first, into found_;
    // how many.
    std::size_t look(std::chrono::system_clock::time_point since) {
        struct Found {
            std::chrono::system_clock::time_point written;
            std::filesystem::path path;
            std::string display;
        };
        std::vector<Found> found;
        for (const auto& folder : folders_) {
            std::error_code ec;
            for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code entry_ec;
                if (!it->is_regular_file(entry_ec)) continue;
                const std::filesystem::path path = folder / it->path().filename();
                if (!text::iends_with_ascii(platform::to_utf8(path), ".xml")) continue;
                const auto modified = std::filesystem::last_write_time(path, entry_ec);
                if (entry_ec) continue;
                const auto written = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                    std::chrono::file_clock::to_sys(modified));
                if (written <= since) continue;
                std::string display = utf8::for_log(platform::display_path(path));
                if (handled_.contains(display) ||
                    std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.display == display; }) ||
                    std::any_of(pending_.begin(), pending_.end(), [&](const auto& q) { return q.path == path; }) ||
                    std::any_of(given_up_.begin(), given_up_.end(),
                                [&](const GivenUp& g) { return g.pending.path == path; }))
                    continue;
                if (history_ && history_->has_drop_file(display)) continue;
                found.push_back({written, path, std::move(display)});
            }
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const Found& a, const Found& b) { return a.written < b.written; });
        found_.clear();
        for (auto& f : found) found_.push_back(std::move(f.path));
        return found_.size();
    }
    void add_found() {
        for (const auto& path : found_)
            if (auto p = handler_.detect({false, path}, XMLFileHandler::Clock::now())) {
                handled_.insert(p->display);
                pending_.push_back(std::move(*p));
            }
        found_.clear();
    }

    XMLFileHandler handler_;
    std::shared_ptr<history::History> history_;
    std::vector<std::filesystem::path> folders_;
    std::chrono::milliseconds heartbeat_;
    std::deque<XMLFileHandler::Pending> pending_;
    std::vector<GivenUp> given_up_;
    XMLFileHandler::Clock::time_point next_look_{};
    std::optional<std::int64_t> run_;
    XMLFileHandler::Clock::time_point next_beat_{};
    std::chrono::system_clock::time_point last_event_ = std::chrono::system_clock::now();
    // The drop files this run has taken up, as their rows name them.
    std::unordered_set<std::string> handled_;
    std::vector<std::filesystem::path> found_;
};

// The watcher lock and what it guards, and the activity lock: a leaf lock
// (taken under the watcher lock, or alone by the watcher's thread, never
// around anything else) that lets a stopped watcher's thread no longer
// touch watcher_active. Never destroyed, so that a stop or a delivery thread
// running while the process ends finds them intact.
struct WatcherState {
    std::mutex lock;
    std::unique_ptr<platform::DirectoryWatcher> file_observer;
    std::chrono::milliseconds stop_wait{};

    std::mutex activity_lock;
    std::uint64_t generation = 0;  // of the watcher that may write watcher_active
};

WatcherState& state() {
    static auto* s = new WatcherState;
    return *s;
}

}  // namespace

bool watcher_running() {
    auto& s = state();
    std::lock_guard lock(s.lock);
    return s.file_observer && s.file_observer->is_alive();
}

void start_watch_directory(const WatcherTimings& timings, std::shared_ptr<history::History> history,
                           SendObserver on_send) {
    auto& s = state();
    std::lock_guard lock(s.lock);

    const std::string value = configuration::settings()->watch_directories;
    if (value.empty()) {
        log::error("No watch directory configured.");
        return;
    }

    const std::vector<std::string> pieces = configuration::split_watch_directories(value);
    std::vector<bool> present;
    std::size_t valid = 0;
    for (const std::string& piece : pieces) {
        std::error_code ec;
        const bool exists = std::filesystem::exists(platform::from_utf8(piece), ec);
        present.push_back(exists);
        if (exists)
            ++valid;
        else
            log::error("Watch directory does not exist: {}", piece);
    }
    // Missing folders are still registered below: each is watched as soon
    // as it appears.
    if (valid == 0 && !pieces.empty()) log::error("No valid watch directories found.");
    if (pieces.empty()) {
        log::error("No valid watch directories found.");
        return;
    }

    if (s.file_observer && s.file_observer->is_alive()) {
        log::info("File observer already running, skipping start.");
        return;
    }

    auto watcher = platform::DirectoryWatcher::create(timings.folder_check);
    std::vector<std::filesystem::path> folders;
    for (const auto& directory : pieces) folders.push_back(platform::from_utf8(directory));
    auto queue = std::make_shared<DropFileQueue>(
        XMLFileHandler(
            XMLFileHandler::Waits{timings.settle_wait, timings.writer_quiet, timings.writer_wait, timings.number_check},
            history, std::move(on_send)),
        history, std::move(folders), timings.heartbeat);
    std::size_t registered = 0;
    for (const auto& directory : pieces) {
        const auto scheduled = watcher->schedule(platform::from_utf8(directory),
                                                 [queue](const platform::CreatedEvent& e) { queue->add(e); });
        if (!scheduled) {
            // Tried again at the next start; the others are watched.
            log::error("{}", scheduled.error_message());
            continue;
        }
        ++registered;
        if (*scheduled == platform::DirectoryWatcher::Registered::watching)
            log::info("👀 Watching directory: {}", directory);
    }
    if (registered == 0) return;
    watcher->set_idle([queue] { return queue->run_one(); });
    watcher->set_overflowed([queue] { queue->overflowed(); });
    queue->begin_run();

    std::uint64_t generation = 0;
    {
        std::lock_guard activity(s.activity_lock);
        generation = ++s.generation;
        watcher_active.store(watcher->watching() > 0);
    }
    watcher->set_watching_changed([generation](std::size_t watched) {
        auto& st = state();
        std::lock_guard activity(st.activity_lock);
        if (st.generation == generation) watcher_active.store(watched > 0);
    });
    if (const Status started = watcher->start(); !started) {
        std::lock_guard activity(s.activity_lock);
        ++s.generation;
        watcher_active.store(false);
        throw std::runtime_error(started.error_message());
    }
    s.file_observer = std::move(watcher);
    s.stop_wait = timings.stop_wait;
}

void stop_watch_directory(StopMode mode) {
    auto& s = state();
    std::lock_guard lock(s.lock);
    if (!s.file_observer) return;
    if (!s.file_observer->is_alive()) {
        s.file_observer.reset();
        return;
    }
    log::info("Stopping file observer...");
    {
        std::lock_guard activity(s.activity_lock);
        ++s.generation;
        watcher_active.store(false);
    }
    s.file_observer->stop();
    if (mode == StopMode::end_sends) s.file_observer->interrupt();
    // A thread that ended is joined as its watcher goes; one that did not
    // keeps its watcher (the next start finds it alive).
    if (s.file_observer->join(s.stop_wait)) s.file_observer.reset();
    log::info("File observer stopped.");
}

}  // namespace dorvane::dispatch
