/*
 * Stands in for the user at the dialogs: a test queues answers, runs the code that asks, then
 * reads back what was shown. Every dialog call is recorded, and a question then takes the front of
 * its queue. Yes/no and yes/no/cancel questions share one queue; choices and folders have their
 * own. An empty queue gives a fallback at once instead of waiting, so an answer must be queued
 * before its question comes.
 */
#pragma once

#include <cstddef>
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
        std::string kind;  // "info", "warning", "error", "yes_no", "yes_no_cancel", "folder", "choice"
        std::string title;
        std::string text;
        std::vector<std::string> buttons;  // of a choice
        std::size_t default_button = 0;
        std::string details;  // of a warning with details
    };

    void queue_answer(Answer a) {
        std::lock_guard lock(mutex_);
        answers_.push_back(a);
    }
    // The next choice's answer: a button's index, or nullopt (closed).
    void queue_choice(std::optional<std::size_t> button) {
        std::lock_guard lock(mutex_);
        choices_.push_back(button);
    }
    void queue_folder(std::optional<std::string> folder) {
        std::lock_guard lock(mutex_);
        folders_.push_back(std::move(folder));
    }
    std::vector<Shown> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    // Forgets only what was shown; answers still queued remain for later questions.
    void clear() {
        std::lock_guard lock(mutex_);
        shown_.clear();
    }

    void show_info(const std::string& title, const std::string& text) override { record("info", title, text); }
    void show_warning(const std::string& title, const std::string& text) override { record("warning", title, text); }
    void show_error(const std::string& title, const std::string& text) override { record("error", title, text); }
    bool ask_yes_no(const std::string& title, const std::string& text) override {
        record("yes_no", title, text);
        // Only Yes gives true, so a queued Cancel reads as false, like No.
        return next_answer(Answer::No) == Answer::Yes;
    }
    Answer ask_yes_no_cancel(const std::string& title, const std::string& text) override {
        record("yes_no_cancel", title, text);
        return next_answer(Answer::Cancel);
    }
    std::optional<std::size_t> ask_choice(const std::string& title, const std::string& text,
                                          const std::vector<std::string>& buttons,
                                          std::size_t default_button) override {
        std::lock_guard lock(mutex_);
        shown_.push_back({"choice", title, text, buttons, default_button, {}});
        // Unscripted, the default button is pressed.
        if (choices_.empty()) return default_button;
        // A queued nullopt is itself an answer: with default_button 1 it returns nullopt, while an
        // empty queue returns 1.
        auto c = choices_.front();
        choices_.pop_front();
        return c;
    }
    void show_warning_details(const std::string& title, const std::string& text, const std::string& details) override {
        std::lock_guard lock(mutex_);
        // Has the same kind as show_warning, so only details tells the two apart.
        shown_.push_back({"warning", title, text, {}, 0, details});
    }
    std::optional<std::string> choose_folder() override {
        record("folder", "", "");
        // Locked only after record() has returned, since record() takes the same non-recursive
        // mutex.
        std::lock_guard lock(mutex_);
        if (folders_.empty()) return std::nullopt;
        auto f = folders_.front();
        folders_.pop_front();
        return f;
    }

private:
    void record(const char* kind, const std::string& title, const std::string& text) {
        std::lock_guard lock(mutex_);
        shown_.push_back({kind, title, text, {}, 0, {}});
    }
    // Answers go out in the order queued: after Yes and No, the first question gets Yes, the
    // second No and a third the fallback.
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
    std::deque<std::optional<std::size_t>> choices_;
    std::vector<Shown> shown_;
};

}  // namespace dorvane
