#include "app/theme.h"

#include <QColor>
#include <QFontDatabase>
#include <QStringList>

namespace dorvane::app {

QString ui_font_family() {
#if defined(_WIN32)
    return QStringLiteral("Segoe UI Variable Display");
#else
    // The installed families are searched on the first call only; a font installed while the
    // program runs is not noticed.
    static const QString family = [] {
        const QStringList installed = QFontDatabase::families();
        // The whole name must match, apart from case: "Helvetica Neue" does not count as
        // "Helvetica". The spelling returned is the one in this list.
        for (const char* f : {"SF Pro Display", "Helvetica", "Arial"})
            if (installed.contains(QString::fromLatin1(f), Qt::CaseInsensitive)) return QString::fromLatin1(f);
        return QStringLiteral("Arial");
    }();
    return family;
#endif
}

QFont main_font() { return QFont(ui_font_family(), 10); }

QFont bold_font() { return QFont(ui_font_family(), 10, QFont::Bold); }

QFont theme_button_font() { return QFont(QStringLiteral("Segoe UI Emoji"), 14); }

QFont title_font() { return QFont(QStringLiteral("Segoe UI Semilight"), 24); }

QFont log_font() {
    QFont f(QStringLiteral("Consolas"), 10);
    // The hint matters only where Consolas is missing: the font system is then asked for a
    // fixed-width substitute.
    f.setStyleHint(QFont::Monospace);
    return f;
}

QString style_sheet(const Palette& c, const QString& family) {
    const QString fam = QLatin1Char('"') + family + QLatin1Char('"');
    QString s;
    auto rule = [&s](const char* selector, const QString& body) {
        s += QLatin1String(selector) + QLatin1String(" { ") + body + QLatin1String(" }\n");
    };
    auto q = [](const char* colour) { return QString::fromLatin1(colour); };

    rule("QMainWindow", QStringLiteral("background: %1;").arg(q(c.bg)));
    rule(R"(QFrame[role="frame"])", QStringLiteral("background: %1; border: none;").arg(q(c.bg)));
    rule(R"(QFrame[role="header_frame"])", QStringLiteral("background: %1; border: none;").arg(q(c.header_bg)));
    rule(R"(QLabel[role="label"])",
         QStringLiteral("background: %1; color: %2; font: 10pt %3;").arg(q(c.bg), q(c.fg), fam));
    // Inside a group the captions sit on the group's own background.
    rule(R"(QGroupBox QLabel[role="label"])", QStringLiteral("background: transparent;"));
    rule(R"(QLabel[role="status_label"])",
         QStringLiteral("background: %1; color: %2; font: bold 16pt %3; padding: 10px;")
             .arg(q(c.header_bg), q(c.fg), fam));
    rule(R"(QLabel[role="status_error_label"])",
         QStringLiteral("background: %1; color: %2; font: bold 16pt %3; padding: 10px;")
             .arg(q(c.header_bg), q(STATUS_ERROR_FG), fam));
    rule(R"(QLabel[role="status_warning_label"])",
         QStringLiteral("background: %1; color: %2; font: bold 16pt %3; padding: 10px;")
             .arg(q(c.header_bg), q(STATUS_WARNING_FG), fam));
    rule(R"(QLabel[role="unsaved_label"])",
         QStringLiteral("background: transparent; color: %1; font: bold 10pt %2;").arg(q(STATUS_WARNING_FG), fam));
    rule(R"(QLabel[role="header_label"])",
         QStringLiteral("background: %1; color: %2; font: bold 14pt %3;").arg(q(c.header_bg), q(c.fg), fam));
    rule(R"(QPushButton[role="button"])", QStringLiteral("background: %1; color: %2; font: bold 10pt %3; border: 0px;"
                                                         " padding: 6px 10px; outline: 0px;")
                                              .arg(q(c.button_bg), q(c.button_fg), fam));
    rule(R"(QPushButton[role="button"]:hover, QPushButton[role="button"]:pressed)",
         QStringLiteral("background: %1;").arg(q(c.button_active)));
    rule(R"(QPushButton[role="button"]:disabled)", QStringLiteral("background: #cccccc; color: #888888;"));
    rule(R"(QLineEdit[role="text_field"])",
         QStringLiteral("background: %1; color: %2; border: 1px solid %3; padding: 6px 8px; font: 10pt %4;"
                        " lineedit-password-character: 42;")
             .arg(q(c.field_bg), q(c.field_fg), q(c.border_color), fam));
    rule(R"(QPushButton[role="toggle_button"])",
         QStringLiteral(
             "background: %1; color: %2; font: 14pt \"Segoe UI Emoji\"; padding: 0px; border: 0px; outline: 0px;")
             .arg(q(c.header_bg), q(c.toggle_fg)));
    rule(R"(QPushButton[role="toggle_button"]:hover, QPushButton[role="toggle_button"]:pressed)",
         QStringLiteral("background: %1;").arg(q(c.header_bg)));
    // Checked while the dark palette is on: the moon sits on a lit disc, so
    // that the button tells which palette is in force.
    rule(R"(QPushButton[role="toggle_button"]:checked)",
         QStringLiteral("background: %1; border-radius: 6px;").arg(q(c.button_bg)));
    // Message boxes are children of the window and follow its palette.
    rule("QMessageBox", QStringLiteral("background: %1;").arg(q(c.header_bg)));
    rule("QMessageBox QLabel", QStringLiteral("background: transparent; color: %1; font: 10pt %2;").arg(q(c.fg), fam));
    rule("QMessageBox QPushButton, QDialogButtonBox QPushButton",
         QStringLiteral("background: %1; color: %2; font: bold 10pt %3; border: 0px; padding: 6px 16px;"
                        " min-width: 64px;")
             .arg(q(c.button_bg), q(c.button_fg), fam));
    rule("QMessageBox QPushButton:hover, QMessageBox QPushButton:pressed",
         QStringLiteral("background: %1;").arg(q(c.button_active)));
    // Every other window and dialog (Sent History, the Messages dialog, the
    // message boxes) in the same palette.
    rule("QDialog", QStringLiteral("background: %1; color: %2;").arg(q(c.header_bg), q(c.fg)));
    rule("QDialog QLabel", QStringLiteral("background: transparent; color: %1; font: 10pt %2;").arg(q(c.fg), fam));
    rule("QDialog QPushButton",
         QStringLiteral("background: %1; color: %2; font: bold 10pt %3; border: 0px; padding: 6px 16px;"
                        " min-width: 64px;")
             .arg(q(c.button_bg), q(c.button_fg), fam));
    rule("QDialog QPushButton:hover, QDialog QPushButton:pressed",
         QStringLiteral("background: %1;").arg(q(c.button_active)));
    rule("QDialog QPushButton:disabled", QStringLiteral("background: #cccccc; color: #888888;"));
    rule("QDialog QLineEdit, QDialog QComboBox, QDialog QPlainTextEdit, QDialog QTextEdit, QDialog QSpinBox",
         QStringLiteral("background: %1; color: %2; border: 1px solid %3; padding: 4px 6px; font: 10pt %4;"
                        " selection-background-color: %5; selection-color: %6;")
             .arg(q(c.field_bg), q(c.field_fg), q(c.border_color), fam, q(c.menu_selected_bg), q(c.button_fg)));
    rule("QComboBox QAbstractItemView",
         QStringLiteral("background: %1; color: %2; selection-background-color: %3; selection-color: %4;")
             .arg(q(c.menu_bg), q(c.menu_fg), q(c.menu_selected_bg), q(c.button_fg)));
    rule("QTableView, QListView",
         QStringLiteral("background: %1; color: %2; gridline-color: %3; border: 1px solid %3;"
                        " selection-background-color: %4; selection-color: %5;")
             .arg(q(c.field_bg), q(c.field_fg), q(c.border_color), q(c.menu_selected_bg), q(c.button_fg)));
    rule("QHeaderView::section", QStringLiteral("background: %1; color: %2; border: 0px; border-right: 1px solid %3;"
                                                " border-bottom: 1px solid %3; padding: 4px 6px; font: bold 10pt %4;")
                                     .arg(q(c.header_bg), q(c.fg), q(c.border_color), fam));
    rule("QToolTip", QStringLiteral("background: %1; color: %2; border: 1px solid %3;")
                         .arg(q(c.header_bg), q(c.fg), q(c.border_color)));
    rule("QProgressBar",
         QStringLiteral("background: %1; border: 0px; min-height: 6px; max-height: 6px;").arg(q(c.progress_border)));
    rule("QProgressBar::chunk", QStringLiteral("background: %1;").arg(q(c.progress_chunk)));
    rule("QGroupBox", QStringLiteral("background: %1; border: 1px solid %2; margin-top: 14px; padding-top: 6px;"
                                     " font: bold 10pt %3;")
                          .arg(q(c.header_bg), q(c.border_color), fam));
    rule("QGroupBox::title", QStringLiteral("subcontrol-origin: margin; subcontrol-position: top left; left: 10px;"
                                            " background: %1; color: %2; padding: 5px 10px;")
                                 .arg(q(c.header_bg), q(c.groupbox_title_fg)));
    rule("QScrollBar:vertical", QStringLiteral("background: %1; border: 0px solid %2; width: 14px; margin: 14px 0px;")
                                    .arg(q(c.bg), q(c.border_color)));
    rule("QScrollBar::handle:vertical", QStringLiteral("background: %1; min-height: 20px;").arg(q(c.button_bg)));
    rule("QScrollBar::add-line:vertical",
         QStringLiteral(
             "background: %1; border: none; height: 14px; subcontrol-position: bottom; subcontrol-origin: margin;")
             .arg(q(c.bg)));
    rule("QScrollBar::sub-line:vertical",
         QStringLiteral(
             "background: %1; border: none; height: 14px; subcontrol-position: top; subcontrol-origin: margin;")
             .arg(q(c.bg)));
    // The arrows are small pictures in the palette's text colour (Qt draws
    // no coloured arrow of its own once the bar is styled).
    const QString fg_name = q(c.fg).mid(1);
    rule("QScrollBar::up-arrow:vertical",
         QStringLiteral("image: url(:/dorvane/arrow_up_%1.png); width: 9px; height: 5px;").arg(fg_name));
    rule("QScrollBar::down-arrow:vertical",
         QStringLiteral("image: url(:/dorvane/arrow_down_%1.png); width: 9px; height: 5px;").arg(fg_name));
    rule("QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical", QStringLiteral("background: none;"));
    return s;
}

QPalette application_palette(const Palette& c) {
    const auto q = [](const char* colour) { return QColor(QString::fromLatin1(colour)); };
    QPalette p;
    p.setColor(QPalette::Window, q(c.bg));
    p.setColor(QPalette::WindowText, q(c.fg));
    p.setColor(QPalette::Base, q(c.field_bg));
    p.setColor(QPalette::AlternateBase, q(c.header_bg));
    p.setColor(QPalette::Text, q(c.field_fg));
    p.setColor(QPalette::Button, q(c.header_bg));
    p.setColor(QPalette::ButtonText, q(c.fg));
    p.setColor(QPalette::Highlight, q(c.menu_selected_bg));
    p.setColor(QPalette::HighlightedText, q(c.button_fg));
    p.setColor(QPalette::ToolTipBase, q(c.header_bg));
    p.setColor(QPalette::ToolTipText, q(c.fg));
    p.setColor(QPalette::PlaceholderText, QColor(QStringLiteral("#888888")));
    p.setColor(QPalette::Link, q(c.button_bg));
    p.setColor(QPalette::Light, q(c.header_bg));
    p.setColor(QPalette::Midlight, q(c.border_color));
    p.setColor(QPalette::Mid, q(c.border_color));
    p.setColor(QPalette::Dark, q(c.border_color));
    p.setColor(QPalette::Shadow, q(c.bg));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(QStringLiteral("#888888")));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(QStringLiteral("#888888")));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(QStringLiteral("#888888")));
    return p;
}

QString plain_widget_style(const char* widget_class, const Palette& c, bool with_focus_outline) {
    const QString cls = QString::fromLatin1(widget_class);
    QString s = QStringLiteral(
                    "%1 { background: %2; color: %3; border: 1px solid %4;"
                    " selection-background-color: %5; selection-color: %6; }\n")
                    .arg(cls, QString::fromLatin1(c.field_bg), QString::fromLatin1(c.field_fg),
                         QString::fromLatin1(c.border_color), QString::fromLatin1(c.menu_selected_bg),
                         QString::fromLatin1(c.button_fg));
    if (with_focus_outline)
        s += QStringLiteral("%1:focus { border: 1px solid %2; }\n").arg(cls, QString::fromLatin1(c.button_bg));
    return s;
}

// Items are transparent at rest and show the menu's background; the last rule fills the selected
// one and pairs menu_selected_bg with button_fg, as plain_widget_style does for its selection. A
// new palette must keep those two colours readable together.
QString menu_style(const Palette& c) {
    // The row under the pointer or the keyboard takes the selection colours;
    // a drop-down menu has an outline, so that a white menu over a white
    // header still shows where it ends.
    return QStringLiteral(
               "QMenuBar, QMenu { background: %1; color: %2; }\n"
               "QMenu { border: 1px solid %3; padding: 2px 0px; }\n"
               "QMenu::item { padding: 5px 24px 5px 16px; background: transparent; }\n"
               "QMenuBar::item { background: transparent; padding: 4px 8px; }\n"
               "QMenu::item:selected, QMenuBar::item:selected, QMenuBar::item:pressed"
               " { background: %4; color: %5; }\n")
        .arg(QString::fromLatin1(c.menu_bg), QString::fromLatin1(c.menu_fg), QString::fromLatin1(c.border_color),
             QString::fromLatin1(c.menu_selected_bg), QString::fromLatin1(c.button_fg));
}

}  // namespace dorvane::app
