#pragma once

#include <QPointer>
#include <QWidget>

#include "common/dialogs.h"

namespace dorvane::app {

// Dialogs shown as Qt message boxes and the Qt folder chooser, modal on the
// given window (or application-modal without one). Callable from any thread:
// called from a thread other than the UI thread, the dialog is handed to the
// UI thread and the caller waits for the answer.
class QtDialogs final : public Dialogs {
public:
    explicit QtDialogs(QWidget* parent = nullptr) : parent_(parent) {}
    void set_parent(QWidget* parent) { parent_ = parent; }

    void show_info(const std::string& title, const std::string& text) override;
    void show_warning(const std::string& title, const std::string& text) override;
    void show_error(const std::string& title, const std::string& text) override;
    bool ask_yes_no(const std::string& title, const std::string& text) override;
    Answer ask_yes_no_cancel(const std::string& title, const std::string& text) override;
    std::optional<std::string> choose_folder() override;
    std::optional<std::size_t> ask_choice(const std::string& title, const std::string& text,
                                          const std::vector<std::string>& buttons, std::size_t default_button) override;
    void show_warning_details(const std::string& title, const std::string& text, const std::string& details) override;

private:
    QPointer<QWidget> parent_;
};

}  // namespace dorvane::app
