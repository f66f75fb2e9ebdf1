#pragma once

#include <QGroupBox>
#include <memory>

#include "app/session_actions.h"
#include "app/window_settings.h"
#include "common/dialogs.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace dorvane::app {

struct Palette;

// The Settings group: the watch-folder list with Add and Remove, the API key
// with its eye button, the session name, and the Save, Logout and Restart
// buttons. Edits stay in the widgets; the three buttons only emit their
// signal, and whoever composes the panel runs the action (SessionActions).
// UI thread only.
class SettingsPanel final : public QGroupBox {
    Q_OBJECT

public:
    // dialogs: the folder chooser and the "already in list" notice.
    SettingsPanel(const WindowSettings& settings, std::shared_ptr<Dialogs> dialogs, QWidget* parent = nullptr);

    void add_directory();
    void remove_directory();
    void toggle_api_key_visibility();
    // Save, Logout and Restart are disabled while one of them runs.
    void set_actions_enabled(bool enabled);
    // What the widgets hold now.
    SettingsEdits edits() const;
    // The edits are stored now: the unsaved-changes mark goes.
    void mark_saved(const SettingsEdits& saved);
    // Whether the widgets hold anything not saved yet (marked in the panel).
    bool has_unsaved_changes() const;
    void apply_theme(const Palette& colors, bool with_focus_outline);

Q_SIGNALS:
    void save_requested();
    void logout_requested();
    void restart_requested();

private:
    // Appends a row, marked when its folder does not exist.
    void add_row(const QString& path);
    void update_unsaved_mark();

    std::shared_ptr<Dialogs> dialogs_;
    bool api_key_visible_ = false;
    QListWidget* folder_list_ = nullptr;
    QLineEdit* api_key_edit_ = nullptr;
    QPushButton* show_key_button_ = nullptr;
    QLineEdit* session_edit_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* logout_button_ = nullptr;
    QPushButton* restart_button_ = nullptr;
    QLabel* unsaved_label_ = nullptr;
    SettingsEdits saved_;
};

}  // namespace dorvane::app
