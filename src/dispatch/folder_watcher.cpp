#include "dispatch/folder_watcher.h"

#include <algorithm>
#include <atomic>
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
#include "common/worker.h"
#include "dispatch/xml_file_handler.h"
#include "platform/dir_watch.h"
#include "platform/paths.h"

namespace dorvane::dispatch {

namespace {

// The drop files detected and not yet done with, in the order of their
// creation. Lives on the watcher's thread alone: the events add, and between
// them one file at a time whose wait is over is taken.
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

// One registration: a listed folder, and its watch while it is watched.
struct Registration {
    std::string folder;  // as listed, for the log lines
    std::filesystem::path path;
    std::optional<int> watch;
    bool ever_watched = false;
    bool refusal_logged = false;
};

}  // namespace

// One run of the watcher: what its thread owns, shared with the
// FolderWatcher that started it, which may let it go before it ends.
struct FolderWatcher::Run {
    std::unique_ptr<platform::DirectoryWatch> watch;
    std::vector<Registration> registrations;  // the thread's alone once it runs
    std::shared_ptr<DropFileQueue> queue;
    std::chrono::milliseconds folder_check{};
    std::function<void()> on_change;
    std::atomic<bool> stop_requested{false};

    mutable std::mutex mutex;  // guards what follows
    std::vector<std::string> watched;
    bool ended = false;
    // Whether the end of the thread is told to on_change: not for a stop
    // that waits for it.
    bool tell_end = true;

    void publish() {
        std::vector<std::string> now;
        for (const auto& r : registrations)
            if (r.watch) now.push_back(r.folder);
        std::lock_guard lock(mutex);
        watched = std::move(now);
    }
    void changed() {
        publish();
        if (on_change) on_change();
    }

    void lose(Registration& r) {
        log::error("Watch directory disappeared: {}", r.folder);
        r.watch.reset();
        r.refusal_logged = false;
    }

    // Each registration not watched whose folder is there now is watched;
    // one watched whose folder is no longer there (a folder moved away takes
    // a Windows watch along, silently) is given up. True when that changed
    // what is watched.
    bool look_at_folders() {
        bool any = false;
        for (auto& r : registrations) {
            std::error_code ec;
            const bool there = std::filesystem::is_directory(r.path, ec);
            if (r.watch) {
                if (there) continue;
                watch->remove(*r.watch);
                lose(r);
                any = true;
                continue;
            }
            if (!there) continue;
            const Result<int> added = watch->add(r.path);
            if (!added) {
                if (!r.refusal_logged) log::error("Cannot watch {}: {}", r.folder, added.error_message());
                r.refusal_logged = true;
                continue;
            }
            r.watch = *added;
            any = true;
            if (r.ever_watched)
                log::info("Watch directory is back: {}", r.folder);
            else
                log::info("👀 Watching directory: {}", r.folder);
            r.ever_watched = true;
        }
        return any;
    }

    void deliver(const platform::WatchEvent& event) {
        for (const auto& r : registrations) {
            if (r.watch != event.watch) continue;
            const platform::CreatedEvent created{
                event.is_directory, r.path / event.name,
                event.renamed_from.empty() ? std::filesystem::path() : r.path / event.renamed_from};
            try {
                queue->add(created);
            } catch (...) {
                log::error_trace("Directory watch handler failed for {}", platform::display_path(created.path));
            }
            // A folder listed twice is one watch on Linux: its files are
            // handed over once.
            return;
        }
    }

    // The watcher's thread.
    void run() {
        using clock = std::chrono::steady_clock;
        // When the queue's work is due next: once at the start (files may be
        // waiting from before it), then as it says or after the next event.
        std::optional<clock::time_point> work_due = clock::now();
        auto next_look = clock::now() + folder_check;
        while (!stop_requested.load()) {
            const auto now = clock::now();
            if (now >= next_look) {
                if (look_at_folders()) changed();
                next_look = now + folder_check;
            }
            const auto until = work_due && *work_due < next_look ? *work_due : next_look;
            const auto wait =
                std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(until - now));
            Result<std::vector<platform::WatchEvent>> events = watch->read(wait);
            if (!events) {
                log::error("Directory watch stopped: {}", events.error_message());
                break;
            }
            if (stop_requested.load()) break;
            if (events->empty()) {
                if (work_due && clock::now() >= *work_due) {
                    const auto again = queue->run_one();
                    work_due = again ? std::optional(clock::now() + *again) : std::nullopt;
                }
                continue;
            }
            bool any = false;
            for (const auto& event : *events) {
                // A file already being handled finishes; none starts after a stop.
                if (stop_requested.load()) break;
                switch (event.kind) {
                    case platform::WatchEvent::Kind::lost:
                        log::warning(
                            "File system event queue overflowed: drop files created meanwhile may have been missed.");
                        queue->overflowed();
                        break;
                    case platform::WatchEvent::Kind::gone:
                        for (auto& r : registrations) {
                            if (r.watch != event.watch) continue;
                            lose(r);
                            any = true;
                        }
                        break;
                    case platform::WatchEvent::Kind::created:
                        deliver(event);
                        break;
                }
            }
            if (any) changed();
            // The events may have brought work: it runs once they are through.
            work_due = clock::now();
        }
        bool tell = false;
        {
            std::lock_guard lock(mutex);
            watched.clear();
            ended = true;
            tell = tell_end;
        }
        if (tell && on_change) on_change();
    }
};

FolderWatcher::FolderWatcher(Options options) : options_(std::move(options)) {}

FolderWatcher::~FolderWatcher() { stop(StopMode::end_sends); }

bool FolderWatcher::running() const { return thread_ && thread_->running(); }

std::vector<std::string> FolderWatcher::watched() const {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        run = published_;
    }
    if (!run) return {};
    std::lock_guard lock(run->mutex);
    return run->watched;
}

WatchOutcome FolderWatcher::start(const WatchSettings& settings, std::shared_ptr<history::History> history) {
    WatchOutcome outcome;
    if (running()) {
        log::info("File observer already running, skipping start.");
        outcome.kind = WatchOutcome::Kind::already_running;
        return outcome;
    }
    thread_.reset();
    run_.reset();
    if (settings.folders.empty()) return outcome;

    outcome.kind = WatchOutcome::Kind::failed;
    Result<std::unique_ptr<platform::DirectoryWatch>> opened = platform::DirectoryWatch::open();
    if (!opened) {
        outcome.reason = opened.error_message();
        return outcome;
    }
    auto run = std::make_shared<Run>();
    run->watch = std::move(*opened);
    run->folder_check = settings.timings.folder_check;
    run->on_change = options_.on_change;

    // The missing folders first; each is watched once it appears.
    std::vector<std::filesystem::path> paths;
    for (const std::string& folder : settings.folders) {
        Registration r;
        r.folder = folder;
        r.path = platform::from_utf8(folder);
        std::error_code ec;
        if (!std::filesystem::exists(r.path, ec)) {
            log::error("Watch directory does not exist: {}", folder);
            outcome.problems.push_back({folder, "does not exist"});
        }
        paths.push_back(r.path);
        run->registrations.push_back(std::move(r));
    }
    for (auto& r : run->registrations) {
        std::error_code ec;
        if (!std::filesystem::exists(r.path, ec)) continue;
        const Result<int> added = run->watch->add(r.path);
        if (!added) {
            log::error("Cannot watch {}: {}", r.folder, added.error_message());
            r.refusal_logged = true;
            outcome.problems.push_back({r.folder, added.error_message()});
            continue;
        }
        r.watch = *added;
        r.ever_watched = true;
        log::info("👀 Watching directory: {}", r.folder);
        outcome.watched.push_back(r.folder);
    }
    const WatcherTimings& t = settings.timings;
    run->queue = std::make_shared<DropFileQueue>(
        XMLFileHandler(XMLFileHandler::Waits{t.settle_wait, t.writer_quiet, t.writer_wait, t.number_check}, history,
                       options_.on_send, options_.timeouts),
        history, std::move(paths), t.heartbeat);
    run->queue->begin_run();
    run->publish();

    auto thread = std::make_unique<Worker>();
    if (const Status started = thread->start(
            "dorvane-watch", [run](std::stop_token) { run->run(); }, t.stop_wait);
        !started) {
        outcome.kind = WatchOutcome::Kind::failed;
        outcome.watched.clear();
        outcome.reason = "Cannot start the directory watch thread: " + started.error_message();
        return outcome;
    }
    if (!outcome.watched.empty()) outcome.kind = WatchOutcome::Kind::watching;
    run_ = std::move(run);
    thread_ = std::move(thread);
    stop_wait_ = t.stop_wait;
    std::lock_guard lock(mutex_);
    published_ = run_;
    return outcome;
}

void FolderWatcher::stop(StopMode mode) {
    {
        std::lock_guard lock(mutex_);
        published_.reset();
    }
    if (!running()) {
        thread_.reset();
        run_.reset();
        return;
    }
    log::info("Stopping file observer...");
    {
        std::lock_guard lock(run_->mutex);
        run_->tell_end = false;
    }
    run_->stop_requested.store(true);
    run_->watch->wake();
    if (mode == StopMode::end_sends) thread_->request_stop();
    bool ended = thread_->wait(stop_wait_);
    if (!ended) {
        std::lock_guard lock(run_->mutex);
        // Ended meanwhile: it is returning; otherwise its end is told.
        if (!run_->ended) run_->tell_end = true;
        ended = run_->ended;
    }
    if (ended) {
        (void)thread_->wait(stop_wait_);
        thread_.reset();
        run_.reset();
    }
    log::info("File observer stopped.");
}

}  // namespace dorvane::dispatch
