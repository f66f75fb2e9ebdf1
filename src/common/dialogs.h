#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace dorvane {

// The modal dialogs that the window and the updater show. The window's
// implementation shows Qt message boxes; called from a background thread it
// hands the dialog to the UI thread and waits for the answer. Tests answer
// from a script (tests/support/scripted_dialogs.h).
class Dialogs {
public:
    enum class Answer { Yes, No, Cancel };

    virtual ~Dialogs() = default;
    virtual void show_info(const std::string& title, const std::string& text) = 0;
    virtual void show_warning(const std::string& title, const std::string& text) = 0;
    virtual void show_error(const std::string& title, const std::string& text) = 0;
    // Yes/no question; true for Yes.
    virtual bool ask_yes_no(const std::string& title, const std::string& text) = 0;
    // Yes/no/cancel question with Cancel as the default button; closing the
    // dialog without an answer is Cancel.
    virtual Answer ask_yes_no_cancel(const std::string& title, const std::string& text) = 0;
    // The desktop's folder chooser; nullopt when the user cancels.
    virtual std::optional<std::string> choose_folder() = 0;

    // A question whose buttons say what they do ("Quit Dorvane"), from left
    // to right; default_button is the one Enter presses. The index of the
    // button chosen, or nullopt when the dialog was closed without one. The
    // fallback asks a yes/no/cancel question: Yes for the first button, No
    // for the second.
    virtual std::optional<std::size_t> ask_choice(const std::string& title, const std::string& text,
                                                  const std::vector<std::string>& buttons, std::size_t default_button) {
        (void)default_button;
        switch (ask_yes_no_cancel(title, text)) {
            case Answer::Yes:
                return buttons.empty() ? std::nullopt : std::optional<std::size_t>(0);
            case Answer::No:
                return buttons.size() < 2 ? std::nullopt : std::optional<std::size_t>(1);
            case Answer::Cancel:
                break;
        }
        return std::nullopt;
    }
    // A warning that says what happened and what to do in text, with the
    // technical reason kept under "Details". The fallback shows both.
    virtual void show_warning_details(const std::string& title, const std::string& text, const std::string& details) {
        show_warning(title, details.empty() ? text : text + "\n\nDetails: " + details);
    }
};

}  // namespace dorvane
