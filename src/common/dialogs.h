#pragma once

#include <optional>
#include <string>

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
};

}  // namespace dorvane
