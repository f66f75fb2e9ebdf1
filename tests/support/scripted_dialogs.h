/*
 * Stands in for real dialogs: each call is logged first and then, if it asks something, answered
 * from one of two first-in, first-out queues, one for button answers and one for folders. Both
 * kinds of button question draw on the same queue, so answers must be queued in the order the
 * questions will come. When a queue is empty the question gets its refusing answer instead of
 * blocking. One mutex guards the queues and the log.
 */
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/dialogs.h"

namespace dorvane {

// Answers from a script and records what was shown. Thread-safe.
class ScriptedDialogs final : public Dialogs {
public:
    struct Shown {
        std::string kind;  // "info", "warning", "error", "yes_no", "yes_no_cancel", "folder"
        std::string title;
        std::string text;
    };

    void queue_answer(Answer a) {
        std::lock_guard lock(mutex_);
        answers_.push_back(a);
    }
    void queue_folder(std::optional<std::string> folder) {
        std::lock_guard lock(mutex_);
        folders_.push_back(std::move(folder));
    }
    std::vector<Shown> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // Empties the log but leaves answers and folders still queued.
    void clear() {
        std::lock_guard lock(mutex_);
        shown_.clear();
    }

    void show_info(const std::string& title, const std::string& text) override { record("info", title, text); }
    void show_warning(const std::string& title, const std::string& text) override { record("warning", title, text); }
    void show_error(const std::string& title, const std::string& text) override { record("error", title, text); }
    // A queued Cancel counts as no here, since anything but Answer::Yes gives false.
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        record("yes_no", title, text);
        return next_answer(Answer::No) == Answer::Yes;
    }
    Answer ask_yes_no_cancel(const std::string& title, const std::string& text) override {
        record("yes_no_cancel", title, text);
        return next_answer(Answer::Cancel);
    }
    std::optional<std::string> choose_folder() override {
        record("folder", "", "");
        // Taken only after record() has released the mutex, which is not recursive and would
        // deadlock if locked twice.
        std::lock_guard lock(mutex_);
        if (folders_.empty()) return std::nullopt;
        auto f = folders_.front();
        folders_.pop_front();
        return f;
    }

private:
    void record(const char* kind, const std::string& title, const std::string& text) {
        std::lock_guard lock(mutex_);
        shown_.push_back({kind, title, text});
    }
    Answer next_answer(Answer fallback) {
        std::lock_guard lock(mutex_);
        if (answers_.empty()) return fallback;
        Answer a = answers_.front();
        answers_.pop_front();
        return a;
    }

    mutable std::mutex mutex_;
    std::deque<Answer> answers_;
    std::deque<std::optional<std::string>> folders_;
    std::vector<Shown> shown_;
};

}  // namespace dorvane
