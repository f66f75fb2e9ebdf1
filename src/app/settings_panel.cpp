/*
 * Builds the form for the watched folders, the API key and the session, and signals when save,
 * logout or restart is pressed; it writes no settings itself. edits() reads the widgets into a
 * SettingsEdits, and has_unsaved_changes compares that with saved_, the baseline taken at the end
 * of the constructor and replaced by mark_saved. Qt's change signals of the two fields and the
 * folder list run update_unsaved_mark, so the label and the title follow each edit without a call
 * from outside.
 */
#include "app/settings_panel.h"

#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "app/theme.h"
#include "app/widget_helpers.h"
#include "configuration/config.h"

namespace dorvane::app {

namespace {

// Whether a row's folder was found when the row was added.
constexpr int kMissingRole = Qt::UserRole + 1;

// A row whose folder does not exist reads "<path> (not found)" in the
// disabled colour; the row's text stays the path, which is what is saved.
class FolderDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        // Comes first because it fills the option's text and palette from the row; changes made
        // before it would be overwritten.
        QStyledItemDelegate::initStyleOption(option, index);
        // A row without the mark yields an invalid variant, which reads as false and is drawn as
        // usual.
        if (!index.data(kMissingRole).toBool()) return;
        option->text += QStringLiteral(" (not found)");
        const QColor disabled(QStringLiteral("#888888"));
        option->palette.setColor(QPalette::Text, disabled);
        // The selected row is drawn in this colour, so a missing folder stays grey when it is
        // picked.
        option->palette.setColor(QPalette::HighlightedText, disabled);
    }
};

}  // namespace

// The folder is looked up once, here: one that is created or deleted later keeps its old mark
// until its row is added anew. A path that names a plain file counts as missing too. The list owns
// the item from addItem on.
void SettingsPanel::add_row(const QString& path) {
    auto* item = new QListWidgetItem(path);
    // Set before the item joins the list, so the row is complete when the insertion is signalled.
    item->setData(kMissingRole, !QFileInfo(path).isDir());
    folder_list_->addItem(item);
}

SettingsPanel::SettingsPanel(const WindowSettings& settings, std::shared_ptr<Dialogs> dialogs, QWidget* parent)
    : QGroupBox(QStringLiteral("Settings"), parent), dialogs_(std::move(dialogs)) {
    setObjectName(QStringLiteral("settings_group"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);

    auto caption = [](const char* text) {
        auto* l = new QLabel(QString::fromLatin1(text));
        set_role(l, role::LABEL);
        return padded(l, 15, 4, 15, 2, Qt::AlignLeft);
    };
    // Makes a styled push button and ties its click to handler. The panel is the connection's
    // context, so no handler runs after the panel is gone. The object name is what other code can
    // find the button by.
    auto button = [this](const char* text, const char* name, auto handler) {
        // "&" would mark a keyboard mnemonic; the label shows it as written.
        auto* b = new QPushButton(QString::fromUtf8(text).replace(QLatin1Char('&'), QLatin1String("&&")));
        b->setObjectName(QString::fromLatin1(name));
        set_role(b, role::BUTTON);
        connect(b, &QPushButton::clicked, this, handler);
        return b;
    };

    grid->addWidget(caption("Watch Directories"), 0, 0, 1, 2);

    auto* list_holder = new QFrame;
    set_role(list_holder, role::FRAME);
    auto* list_layout = new QHBoxLayout(list_holder);
    list_layout->setContentsMargins(0, 0, 0, 0);
    list_layout->setSpacing(5);
    folder_list_ = new QListWidget;
    folder_list_->setObjectName(QStringLiteral("folder_list"));
    folder_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    folder_list_->setFont(main_font());
    folder_list_->setFrameShape(QFrame::NoFrame);
    // setItemDelegate does not take ownership; the list as parent is what deletes the delegate.
    folder_list_->setItemDelegate(new FolderDelegate(folder_list_));
    // A long path is shortened in its middle rather than scrolled sideways.
    folder_list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    folder_list_->setTextElideMode(Qt::ElideMiddle);
    // Room for three rows and 8 pixels more: a line spacing of 17 gives 17 * 3 + 8 = 59. Further
    // rows are reached by scrolling.
    folder_list_->setFixedHeight(QFontMetrics(main_font()).lineSpacing() * 3 + 8);
    auto* list_bar = new QScrollBar(Qt::Vertical);
    list_bar->setObjectName(QStringLiteral("folder_scrollbar"));
    link_scroll_bar(folder_list_, list_bar, true);
    list_layout->addWidget(folder_list_, 1);
    list_layout->addWidget(list_bar);
    // Filled before the model's signals are connected below, so the stored folders do not count as
    // edits.
    for (const std::string& d : configuration::split_watch_directories(settings.watch_directories)) add_row(qs(d));
    grid->addWidget(padded(list_holder, 15, 2, 15, 2), 1, 0, 1, 2);

    auto* buttons = new QFrame;
    set_role(buttons, role::FRAME);
    auto* buttons_layout = new QHBoxLayout(buttons);
    buttons_layout->setContentsMargins(0, 0, 0, 0);
    buttons_layout->setSpacing(10);
    buttons_layout->addWidget(button("Add Folder", "add_folder_button", [this] { add_directory(); }), 1);
    buttons_layout->addWidget(button("Remove Selected", "remove_folder_button", [this] { remove_directory(); }), 1);
    grid->addWidget(padded(buttons, 15, 6, 15, 6), 2, 0, 1, 2);

    grid->addWidget(caption("API Key"), 3, 0, 1, 2);
    api_key_edit_ = new QLineEdit(qs(settings.api_key));
    api_key_edit_->setObjectName(QStringLiteral("api_key_edit"));
    set_role(api_key_edit_, role::TEXT_FIELD);
    api_key_edit_->setEchoMode(QLineEdit::Password);
    // Key field and eye button end where the session field below ends; the
    // button is a shipped picture of a fixed size, whatever the fonts.
    show_key_button_ = button("", "show_key_button", [this] { toggle_api_key_visibility(); });
    show_key_button_->setIconSize(QSize(20, 20));
    // The height is taken from the key field's size hint, so the button lines up with it when the
    // font changes its size; the width stays at 40.
    show_key_button_->setFixedSize(40, api_key_edit_->sizeHint().height());
    auto* key_row = new QFrame;
    set_role(key_row, role::FRAME);
    auto* key_layout = new QHBoxLayout(key_row);
    key_layout->setContentsMargins(0, 0, 0, 0);
    key_layout->setSpacing(5);
    key_layout->addWidget(api_key_edit_, 1);
    key_layout->addWidget(show_key_button_);
    grid->addWidget(padded(key_row, 15, 2, 15, 2), 4, 0, 1, 2);

    grid->addWidget(caption("Session"), 5, 0, 1, 2);
    session_edit_ = new QLineEdit(qs(settings.session));
    session_edit_->setObjectName(QStringLiteral("session_edit"));
    set_role(session_edit_, role::TEXT_FIELD);
    grid->addWidget(padded(session_edit_, 15, 2, 15, 2), 6, 0, 1, 2);

    unsaved_label_ = new QLabel(QStringLiteral("Unsaved changes"));
    unsaved_label_->setObjectName(QStringLiteral("unsaved_label"));
    set_role(unsaved_label_, role::UNSAVED_LABEL);
    // Hidden from the start, since the first update comes only with the first edit.
    unsaved_label_->setVisible(false);
    grid->addWidget(padded(unsaved_label_, 15, 6, 15, 0, Qt::AlignLeft), 7, 0, 1, 2);
    save_button_ = button("Save & Restart Watcher", "save_button", [this] { Q_EMIT save_requested(); });
    grid->addWidget(padded(save_button_, 15, 4, 15, 5), 8, 0, 1, 2);
    logout_button_ = button("Logout", "logout_button", [this] { Q_EMIT logout_requested(); });
    grid->addWidget(padded(logout_button_, 15, 5, 5, 8), 9, 0);
    restart_button_ = button("Restart", "restart_button", [this] { Q_EMIT restart_requested(); });
    grid->addWidget(padded(restart_button_, 5, 5, 15, 8), 9, 1);
    grid->setRowStretch(10, 1);

    // The baseline is read back from the widgets, not copied from settings: should splitting and
    // joining the folders change their spelling, the panel still opens without an unsaved mark. It
    // needs the list and both fields to exist, and goes before the connections so that the first
    // signal finds something to compare with.
    saved_ = edits();
    show_key_button_->setIcon(QIcon(QStringLiteral(":/dorvane/eye_FFFFFF.png")));
    show_key_button_->setToolTip(QStringLiteral("Show the API key"));
    connect(api_key_edit_, &QLineEdit::textChanged, this, [this] { update_unsaved_mark(); });
    connect(session_edit_, &QLineEdit::textChanged, this, [this] { update_unsaved_mark(); });
    // add_row and remove_directory insert and delete whole rows without editing one in place, so
    // these two signals cover the list.
    connect(folder_list_->model(), &QAbstractItemModel::rowsInserted, this, [this] { update_unsaved_mark(); });
    connect(folder_list_->model(), &QAbstractItemModel::rowsRemoved, this, [this] { update_unsaved_mark(); });
}

// Compares contents, not whether something was touched: typing a character and deleting it again
// clears the mark. The folders are compared as one joined string, so the same folders in another
// order count as a change.
bool SettingsPanel::has_unsaved_changes() const {
    const SettingsEdits now = edits();
    return now.watch_directories != saved_.watch_directories || now.api_key != saved_.api_key ||
           now.session != saved_.session;
}

void SettingsPanel::update_unsaved_mark() {
    if (!unsaved_label_) return;  // rows added while the panel is built
    const bool unsaved = has_unsaved_changes();
    unsaved_label_->setVisible(unsaved);
    setTitle(unsaved ? QStringLiteral("Settings \u2022") : QStringLiteral("Settings"));
}

// Takes the edits that were saved rather than reading the widgets again. The fields stay editable
// while a save runs, and what was typed meanwhile must still show as unsaved.
void SettingsPanel::mark_saved(const SettingsEdits& saved) {
    saved_ = saved;
    update_unsaved_mark();
}

void SettingsPanel::add_directory() {
    const std::optional<std::string> chosen = dialogs_->choose_folder();
    // A cancelled chooser leaves the list as it is.
    if (!chosen || chosen->empty()) return;
    // Brought to one spelling before the comparison: "/data/in/../out/" becomes "/data/out", and
    // on Windows the slashes turn into backslashes. The search below looks for exactly the same
    // text.
    const QString path = QDir::toNativeSeparators(QDir::cleanPath(qs(*chosen)));
    for (int i = 0; i < folder_list_->count(); ++i) {
        if (folder_list_->item(i)->text() == path) {
            dialogs_->show_info("Info", "Directory already in list.");
            return;
        }
    }
    add_row(path);
}

void SettingsPanel::remove_directory() {
    // Single selection mode means there is at most one entry.
    const QList<QListWidgetItem*> selected = folder_list_->selectedItems();
    if (selected.isEmpty()) return;
    // Deleting the item also takes it out of the list, and the removal signal then updates the
    // unsaved mark.
    delete selected.front();
    // Qt moves the selection to the next row; a second click must not remove
    // a row the user never picked.
    folder_list_->clearSelection();
    // clearSelection() leaves the current row in place; this drops it as well, and the Clear flag
    // keeps the move from selecting anything.
    folder_list_->setCurrentRow(-1, QItemSelectionModel::Clear);
}

// Covers only the three buttons that start an action. The fields and the folder list stay usable,
// so edits can go on while one runs.
void SettingsPanel::set_actions_enabled(bool enabled) {
    for (QPushButton* b : {save_button_, logout_button_, restart_button_}) b->setEnabled(enabled);
}

// The flag is flipped first, and echo mode, picture and tooltip all follow from it; the tooltip
// names what the next click will do. Only the display changes, not the text, so the panel does not
// become unsaved by it.
void SettingsPanel::toggle_api_key_visibility() {
    api_key_visible_ = !api_key_visible_;
    api_key_edit_->setEchoMode(api_key_visible_ ? QLineEdit::Normal : QLineEdit::Password);
    show_key_button_->setIcon(QIcon(api_key_visible_ ? QStringLiteral(":/dorvane/eye_off_FFFFFF.png")
                                                     : QStringLiteral(":/dorvane/eye_FFFFFF.png")));
    show_key_button_->setToolTip(api_key_visible_ ? QStringLiteral("Hide the API key")
                                                  : QStringLiteral("Show the API key"));
}

// Rows "/a" and "/b" give "/a;/b", and an empty list gives an empty string. text() returns the
// real key even while the field shows dots, so the result does not depend on the visibility
// switch.
SettingsEdits SettingsPanel::edits() const {
    QStringList rows;
    for (int i = 0; i < folder_list_->count(); ++i) rows << folder_list_->item(i)->text();
    return {rows.join(QLatin1Char(';')).toStdString(), api_key_edit_->text().toStdString(),
            session_edit_->text().toStdString()};
}

// Each call replaces the list's former style sheet instead of adding to it, so it can be repeated
// at every theme change.
void SettingsPanel::apply_theme(const Palette& colors, bool with_focus_outline) {
    folder_list_->setStyleSheet(plain_widget_style("QListWidget", colors, with_focus_outline));
    if (with_focus_outline) folder_list_->setFont(main_font());
}

}  // namespace dorvane::app
