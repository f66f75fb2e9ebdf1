#pragma once

#include <QFont>
#include <QPalette>
#include <QString>

// Colours, fonts and the style sheet of the main window. Pure functions: the
// window decides when to apply them. UI thread only (QFont needs the GUI).
namespace dorvane::app {

// The 19 colour roles of one palette, as "#RRGGBB".
struct Palette {
    const char* bg;
    const char* fg;
    const char* header_bg;
    const char* border_color;
    const char* button_bg;
    const char* button_fg;
    const char* button_active;
    const char* field_bg;
    const char* field_fg;
    const char* progress_border;
    const char* progress_chunk;
    const char* menu_bg;
    const char* menu_fg;
    const char* menu_selected_bg;
    const char* toggle_fg;
    const char* groupbox_border;
    const char* groupbox_title_fg;
    const char* list_bg;
    const char* list_fg;
};

inline constexpr Palette LIGHT_PALETTE{
    "#F5F5F7", "#1D1D1F", "#FFFFFF", "#D2D2D7", "#007AFF", "#FFFFFF", "#0066D6", "#FFFFFF", "#1D1D1F", "#D2D2D7",
    "#007AFF", "#FFFFFF", "#1D1D1F", "#007AFF", "#1D1D1F", "#D2D2D7", "#007AFF", "#FFFFFF", "#1D1D1F",
};

inline constexpr Palette DARK_PALETTE{
    "#121212", "#E0E0E0", "#1E1E1E", "#2C2C2C", "#2A82DA", "#FFFFFF", "#3292F2", "#252525", "#FFFFFF", "#2C2C2C",
    "#2A82DA", "#1E1E1E", "#E0E0E0", "#2A82DA", "#E0E0E0", "#333333", "#2A82DA", "#1E1E1E", "#E0E0E0",
};

// The error colour of the status label, the same in both themes: readable as
// large bold text on the light and the dark header background alike.
inline constexpr const char* STATUS_ERROR_FG = "#FF3B30";
// The warning colour of the status label, readable on both themes' header.
inline constexpr const char* STATUS_WARNING_FG = "#C77700";

// Values of the dynamic property "role" that the style sheet selects on.
namespace role {
inline constexpr const char* FRAME = "frame";
inline constexpr const char* HEADER_FRAME = "header_frame";
inline constexpr const char* LABEL = "label";
inline constexpr const char* STATUS_LABEL = "status_label";
// The status label when it tells of a fault the user has to mend: the same
// look in the error colour.
inline constexpr const char* STATUS_ERROR_LABEL = "status_error_label";
// The status label when something needs the user's eye (the warning colour).
inline constexpr const char* STATUS_WARNING_LABEL = "status_warning_label";
inline constexpr const char* HEADER_LABEL = "header_label";
inline constexpr const char* BUTTON = "button";
inline constexpr const char* TEXT_FIELD = "text_field";
inline constexpr const char* TOGGLE_BUTTON = "toggle_button";
// The Settings group's note of edits not saved yet (the warning colour).
inline constexpr const char* UNSAVED_LABEL = "unsaved_label";
}  // namespace role

// The family of the window's text: "Segoe UI Variable Display" on Windows,
// elsewhere the first installed of "SF Pro Display", "Helvetica", "Arial"
// (the last one when none is installed; the font system then substitutes).
QString ui_font_family();

// The fixed fonts, whatever the platform.
QFont main_font();          // family 10
QFont bold_font();          // family 10 bold
QFont theme_button_font();  // "Segoe UI Emoji" 14
QFont title_font();         // "Segoe UI Semilight" 24
QFont log_font();           // "Consolas" 10, a monospace fall-back

// The style sheet of every style role (role::...) and of the Qt widgets the
// window uses, generated from the palette in force and the font family.
QString style_sheet(const Palette& colors, const QString& family);

// The application's palette from the colours, for what no style role
// reaches (the file chooser, the list views' frames, disabled text).
QPalette application_palette(const Palette& colors);

// Colours, outline and (after the first theme switch) the focus outline of
// the plain widgets: the directory list and the Live Log.
QString plain_widget_style(const char* widget_class, const Palette& colors, bool with_focus_outline);

// Background and text of the drop-down menus and the menu bar.
QString menu_style(const Palette& colors);

}  // namespace dorvane::app
