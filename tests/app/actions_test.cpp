// The Settings group's actions with scripted dialogs: the folder list, the
// eye button, saving (its writes, the watcher stopped before the dialog and
// the check after it), Logout and Restart on the saved settings.
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QThread>
#include <QTimer>
#include <cstdint>

#include <gmock/gmock.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "app/settings_panel.h"
#include "app_fixture.h"
#include "configuration/config.h"
#include "configuration/installation.h"

namespace dorvane::testing {
namespace {

using app::MainWindow;
using Answer = Dialogs::Answer;

QListWidget* list_of(MainWindow& w) { return w.findChild<QListWidget*>("folder_list"); }

// Save, Logout and Restart end on the UI thread after their background
// half; this runs the loop until then.
void settle(MainWindow& w) {
    ASSERT_TRUE(process_until([&] { return !w.busy(); }));
}

QStringList rows(MainWindow& w) {
    QStringList out;
    for (int i = 0; i < list_of(w)->count(); ++i) out << list_of(w)->item(i)->text();
    return out;
}

// Counts the times a file in a folder is replaced or written (inotify), or
// with IN_OPEN, opened.
class WriteCounter {
public:
    WriteCounter(const std::filesystem::path& folder, std::string name,
                 std::uint32_t events = IN_MOVED_TO | IN_CLOSE_WRITE)
        : name_(std::move(name)) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd_, folder.c_str(), events);
    }
    ~WriteCounter() { ::close(fd_); }
    int count() {
        alignas(inotify_event) char buf[8192];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->len && name_ == ev->name) ++count_;
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return count_;
    }

private:
    int fd_;
    std::string name_;
    int count_ = 0;
};

TEST_F(WindowTest, WindowReadsItsSettingsFromOneStore) {
    // Building the window (start-up lines, list, entries, logo, footer)
    // loads the settings once; the worker's first check (its thread starts
    // with the window) gets the same snapshot without opening the file
    // again. A file that already holds what a load would write is not
    // written again.
    configure({{"contact_details", "mobile"}, "+911234"});
    { configuration::Config settle_file; }
    WriteCounter reads(dir / "Dorvane", "config.json", IN_OPEN);
    WriteCounter writes(dir / "Dorvane", "config.json");
    MainWindow& w = make_window();
    wait_first_status(w);
    EXPECT_EQ(reads.count(), 1);
    EXPECT_EQ(writes.count(), 0);
    EXPECT_EQ(w.findChild<QLineEdit*>("api_key_edit")->text(), "key-123");
}

TEST_F(WindowTest, AddFolderListsTheNormalFormOnceAndOnlyOnce) {
    configure({{"directory", "watch_directories"}, "/srv/a"});
    MainWindow& w = make_window();
    dialogs->script.queue_folder("/srv//b/./c/");
    w.settings_panel().add_directory();
    EXPECT_EQ(rows(w), (QStringList{"/srv/a", "/srv/b/c"}));

    dialogs->script.queue_folder("/srv/b/c");
    w.settings_panel().add_directory();
    EXPECT_EQ(rows(w), (QStringList{"/srv/a", "/srv/b/c"}));
    ASSERT_FALSE(dialogs->script.shown().empty());
    EXPECT_EQ(dialogs->script.shown().back().title, "Info");
    EXPECT_EQ(dialogs->script.shown().back().text, "Directory already in list.");

    // Letter case makes a different folder; a cancelled chooser nothing.
    dialogs->script.queue_folder("/SRV/a");
    w.settings_panel().add_directory();
    dialogs->script.queue_folder(std::nullopt);
    w.settings_panel().add_directory();
    EXPECT_EQ(rows(w), (QStringList{"/srv/a", "/srv/b/c", "/SRV/a"}));
    // Nothing reached the configuration.
    EXPECT_EQ(configuration::text_or(configuration::Config().get({"directory", "watch_directories"})), "/srv/a");
}

TEST_F(WindowTest, RemoveSelectedDeletesOnlyTheSelectedRow) {
    configure({{"directory", "watch_directories"}, "/a;/b;/c"});
    MainWindow& w = make_window();
    w.settings_panel().remove_directory();
    EXPECT_EQ(rows(w).size(), 3);
    list_of(w)->setCurrentRow(1);
    w.settings_panel().remove_directory();
    EXPECT_EQ(rows(w), (QStringList{"/a", "/c"}));
    EXPECT_TRUE(dialogs->script.shown().empty());
}

TEST_F(WindowTest, AfterARemovalNothingIsSelected) {
    configure({{"directory", "watch_directories"}, "/a;/b;/c"});
    MainWindow& w = make_window();
    list_of(w)->setCurrentRow(0);
    w.settings_panel().remove_directory();
    EXPECT_EQ(rows(w), (QStringList{"/b", "/c"}));
    EXPECT_TRUE(list_of(w)->selectedItems().isEmpty());
    // A second click removes nothing the user did not pick.
    w.settings_panel().remove_directory();
    EXPECT_EQ(rows(w), (QStringList{"/b", "/c"}));
}

TEST_F(WindowTest, AFolderThatDoesNotExistIsMarkedNotFound) {
    const auto here = dir / "here";
    std::filesystem::create_directories(here);
    const QString gone = QString::fromStdString((dir / "gone").string());
    configure({{"directory", "watch_directories"}, here.string() + ";" + gone.toStdString()});
    MainWindow& w = make_window();
    auto shown = [&](int row) {
        QStyleOptionViewItem option;
        option.initFrom(list_of(w));
        auto* delegate = list_of(w)->itemDelegateForIndex(list_of(w)->model()->index(row, 0));
        // What the row draws: the delegate's style option for it. The member
        // is reached through a pointer to the base's (virtual) member, so the
        // delegate's own override runs without pretending it is another type.
        struct Peek : QStyledItemDelegate {
            using QStyledItemDelegate::initStyleOption;
        };
        constexpr auto init_style_option = &Peek::initStyleOption;
        (static_cast<QStyledItemDelegate*>(delegate)->*init_style_option)(&option, list_of(w)->model()->index(row, 0));
        return std::pair{option.text, option.palette.color(QPalette::Text)};
    };
    EXPECT_EQ(shown(0).first, QString::fromStdString(here.string()));
    EXPECT_EQ(shown(1).first, gone + " (not found)");
    EXPECT_EQ(shown(1).second, QColor("#888888"));
    EXPECT_NE(shown(0).second, QColor("#888888"));
    // The row itself, and so what Save writes, is the path alone.
    EXPECT_EQ(rows(w)[1], gone);
    EXPECT_EQ(w.settings_panel().edits().watch_directories, here.string() + ";" + gone.toStdString());
}

// Edits not saved yet are marked until Save; the key field and its button
// end where the session field ends; the folder list shows its scroll bar only
// when there is something to scroll.
TEST_F(WindowTest, UnsavedEditsAreMarkedAndTheFieldsLineUp) {
    const auto watched = dir / "watched";
    std::filesystem::create_directories(watched);
    configure({{"directory", "watch_directories"}, watched.string()});
    MainWindow& w = make_window();
    w.show();
    process_for(std::chrono::milliseconds(30));
    auto* unsaved = w.findChild<QLabel*>("unsaved_label");
    auto* group = w.findChild<QGroupBox*>("settings_group");
    ASSERT_NE(unsaved, nullptr);
    EXPECT_FALSE(unsaved->isVisible());
    EXPECT_EQ(group->title(), "Settings");
    EXPECT_FALSE(w.findChild<QScrollBar*>("folder_scrollbar")->isVisible());

    auto* session = w.findChild<QLineEdit*>("session_edit");
    auto* eye = w.findChild<QPushButton*>("show_key_button");
    const auto right = [&](QWidget* x) { return x->mapTo(&w, QPoint(x->width(), 0)).x(); };
    EXPECT_EQ(right(eye), right(session));
    EXPECT_EQ(right(w.findChild<QLineEdit*>("api_key_edit")) + 5, eye->mapTo(&w, QPoint(0, 0)).x());

    session->setText("shop02");
    EXPECT_TRUE(unsaved->isVisible());
    EXPECT_TRUE(w.settings_panel().has_unsaved_changes());
    EXPECT_NE(group->title(), "Settings");
    session->setText("default");  // back as saved
    EXPECT_FALSE(unsaved->isVisible());

    for (int i = 0; i < 6; ++i) {
        const auto more = dir / ("more" + std::to_string(i));
        std::filesystem::create_directories(more);
        dialogs->script.queue_folder(more.string());
        w.settings_panel().add_directory();
    }
    process_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(unsaved->isVisible());
    EXPECT_TRUE(w.findChild<QScrollBar*>("folder_scrollbar")->isVisible());
    w.save_config();
    settle(w);
    EXPECT_FALSE(unsaved->isVisible());
    EXPECT_FALSE(w.settings_panel().has_unsaved_changes());
    EXPECT_EQ(group->title(), "Settings");
}

TEST_F(WindowTest, EyeButtonShowsAndMasksTheKey) {
    MainWindow& w = make_window();
    auto* entry = w.findChild<QLineEdit*>("api_key_edit");
    auto* eye = w.findChild<QPushButton*>("show_key_button");
    // A shipped picture of a fixed size, not an emoji that fonts draw (or
    // not) at any size.
    const auto picture = [&] { return eye->icon().pixmap(20, 20).toImage(); };
    EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(eye->text().isEmpty());
    ASSERT_FALSE(eye->icon().isNull());
    EXPECT_EQ(eye->size(), QSize(40, entry->sizeHint().height()));
    EXPECT_EQ(eye->toolTip(), "Show the API key");
    const QImage shown_eye = picture();
    eye->click();
    EXPECT_EQ(entry->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(eye->toolTip(), "Hide the API key");
    EXPECT_NE(picture(), shown_eye);
    eye->click();
    EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
    EXPECT_EQ(picture(), shown_eye);
    EXPECT_EQ(entry->text(), "key-123");
    // Masked with "*", one for each character.
    EXPECT_EQ(entry->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, entry), int('*'));
}

TEST_F(WindowTest, SaveWritesWhatChangedAndTheWorkerRestartsItsWatcher) {
    const auto watched = dir / "watched";
    std::filesystem::create_directories(watched);
    configure({{"directory", "watch_directories"}, watched.string()});
    gateway.set_session_status("WORKING");
    MainWindow& w = make_window();
    wait_first_status(w);
    ASSERT_TRUE(watching(w));

    list_of(w)->clear();
    w.findChild<QLineEdit*>("api_key_edit")->setText(" new key ");
    w.findChild<QLineEdit*>("session_edit")->setText("");

    int checks_at_dialog = -1;
    dialogs->on_show = [&](const std::string&, const std::string& title) {
        if (title != "Configuration Saved") return;
        checks_at_dialog = gateway.status_requests.load();
    };
    WriteCounter writes(dir / "Dorvane", "config.json");
    w.findChild<QPushButton*>("save_button")->click();
    settle(w);

    // Of the store's own save at construction, the four settings and the
    // final save, only the three settings that change the file write it
    // (folders, key, session; the address stays).
    EXPECT_EQ(writes.count(), 3);
    ASSERT_EQ(dialogs->script.shown().size(), 1u);
    EXPECT_EQ(dialogs->script.shown()[0].text,
              "Configuration has been saved successfully.\n\nWhatsApp status will re-check and the file watcher will "
              "restart if connected.");
    const configuration::Config saved;
    EXPECT_EQ(configuration::text_or(saved.get({"directory", "watch_directories"})), "");
    EXPECT_EQ(configuration::text_or(saved.get({"whatsapp", "api_key"})), " new key ");
    EXPECT_EQ(configuration::text_or(saved.get({"whatsapp", "session"})), "");
    EXPECT_EQ(configuration::text_or(saved.get({"whatsapp", "base_url"})), gateway.base_url());
    EXPECT_EQ(w.watch_directories(), "");
    // The check after the dialog: with an empty session the worker does not
    // even ask the gateway, so its "not configured" line shows it ran.
    EXPECT_EQ(checks_at_dialog, gateway.status_requests.load());
    EXPECT_TRUE(process_until(
        [&] { return was_logged("API Key, Session, or Base URL is not configured. Please set them in settings."); }));
    // The worker stopped its watcher on its own thread; the new settings
    // list no folder, and the session is not configured: none is watched.
    EXPECT_TRUE(was_logged("File observer stopped."));
    EXPECT_TRUE(w.status_worker()->watched_folders().empty());
}

// A save that does not reach the file says so and changes nothing in force:
// no confirmation, the watcher keeps its folders, no check is asked for.
// (The file is read-only; that keeps out root too, whom modes do not stop.)
TEST_F(WindowTest, AFailedSaveShowsTheErrorAndLeavesTheWatcherAsItWas) {
    const auto watched = dir / "watched";
    std::filesystem::create_directories(watched);
    configure({{"directory", "watch_directories"}, watched.string()});
    gateway.set_session_status("WORKING");
    MainWindow& w = make_window();
    wait_first_status(w);
    ASSERT_TRUE(watching(w));
    const auto file = dir / "Dorvane" / "config.json";
    const std::string before = read_file(file);
    std::filesystem::permissions(file,
                                 std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                     std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);

    list_of(w)->clear();
    w.findChild<QLineEdit*>("session_edit")->setText("other");
    const int checks_before = gateway.status_requests.load();
    w.findChild<QPushButton*>("save_button")->click();
    settle(w);

    ASSERT_EQ(dialogs->script.shown().size(), 1u);
    EXPECT_EQ(dialogs->script.shown()[0].kind, "error");
    EXPECT_EQ(dialogs->script.shown()[0].title, "Error");
    EXPECT_EQ(dialogs->script.shown()[0].text, "Configuration could not be saved: Permission denied");
    EXPECT_EQ(w.status_worker()->watched_folders(), std::vector<std::string>{watched.string()});
    EXPECT_EQ(w.watch_directories(), watched.string());
    EXPECT_EQ(read_file(file), before);
    EXPECT_TRUE(was_logged("Configuration could not be saved: Permission denied"));
    process_for(std::chrono::milliseconds(300));
    EXPECT_EQ(gateway.status_requests.load(), checks_before);
    std::filesystem::permissions(file, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
}

// A settings file that a store of the start kept aside is told once, in a
// warning over the window once it is shown: what happened and what to do,
// the parser's words under Details.
TEST_F(WindowTest, AFileKeptAsideAtStartIsShownOnceInAWarning) {
    (void)configuration::take_kept_aside_notices();
    write_file(dir / "Dorvane" / "config.json", "{\"whatsapp\": {\"session\": \"shop01\",}}");
    { const configuration::Config start_store; }
    MainWindow& w = make_window();
    process_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(dialogs->script.shown().empty()) << "shown before the window";
    w.show();
    ASSERT_TRUE(process_until([&] { return !dialogs->script.shown().empty(); }));
    const auto shown = dialogs->script.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, "warning");
    EXPECT_EQ(shown[0].title, "Warning");
    EXPECT_THAT(shown[0].text, ::testing::MatchesRegex("Your settings file could not be read and was set aside as "
                                                       "config\\.json\\.broken-[0-9-]+\\. Please enter the API key, "
                                                       "session and folders again\\."));
    EXPECT_THAT(shown[0].details, ::testing::HasSubstr(": parse error at line 1"));
    bool logged_notice = false;
    for (const auto& m : logged()) logged_notice = logged_notice || m.starts_with("config.json could not be used (");
    EXPECT_TRUE(logged_notice);
    process_for(std::chrono::milliseconds(200));
    EXPECT_EQ(dialogs->script.shown().size(), 1u);
    (void)w;
}

TEST_F(WindowTest, SaveStoresTheDefaultBaseUrlWhenNoneIsSet) {
    configure({{"whatsapp", "base_url"}, ""});
    MainWindow& w = make_window();
    w.save_config();
    settle(w);
    EXPECT_EQ(configuration::text_or(configuration::Config().get({"whatsapp", "base_url"})),
              configuration::installation_settings().default_base_url);
}

struct SessionActionRow {
    const char* name;
    bool restart;
    const char* confirm_title;
    const char* confirm_text;
    const char* confirm_button;
    const char* done_log;
    const char* done_title;
    const char* done_text;
    std::string failed_log;
    std::string error_title;
    std::string error_text;
    friend void PrintTo(const SessionActionRow& r, std::ostream* os) { *os << r.name; }
};

class SessionActionTest : public WindowTest, public ::testing::WithParamInterface<SessionActionRow> {
protected:
    void expect_failure_shown(const std::string& reason, const std::string& detail, bool gateway_sees_check);
    // Presses the button; the action goes on in the background.
    void start(MainWindow& w) {
        if (GetParam().restart)
            w.restart_session();
        else
            w.logout_session();
    }
    void act(MainWindow& w) {
        start(w);
        settle(w);
    }
};

TEST_P(SessionActionTest, UsesTheSavedKeyConfirmsAndChecks) {
    MainWindow& w = make_window();
    wait_first_status(w);
    w.findChild<QLineEdit*>("api_key_edit")->setText("typed but not saved");

    // Cancel: nothing is sent.
    dialogs->script.queue_choice(1);
    act(w);
    EXPECT_TRUE(gateway.session_calls().empty());

    const int checks_before = gateway.status_requests.load();
    dialogs->script.queue_choice(0);
    act(w);
    const auto calls = gateway.session_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, GetParam().restart ? "restart" : "logout");
    EXPECT_EQ(calls[0].second, "key-123");
    EXPECT_TRUE(was_logged(GetParam().done_log));
    const auto shown = dialogs->script.shown();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1].kind, "choice");
    EXPECT_EQ(shown[1].title, GetParam().confirm_title);
    EXPECT_EQ(shown[1].text, GetParam().confirm_text);
    EXPECT_EQ(shown[1].buttons, (std::vector<std::string>{GetParam().confirm_button, "Cancel"}));
    // The safe answer is the default.
    EXPECT_EQ(shown[1].default_button, 1u);
    EXPECT_EQ(shown[2].kind, "info");
    EXPECT_EQ(shown[2].title, GetParam().done_title);
    EXPECT_EQ(shown[2].text, GetParam().done_text);
    EXPECT_TRUE(process_until([&] { return gateway.status_requests.load() > checks_before; }));
}

TEST_P(SessionActionTest, MissingSessionGivesTheErrorAndNoRequest) {
    configure({{"whatsapp", "session"}, ""});
    MainWindow& w = make_window();
    dialogs->script.queue_choice(0);
    act(w);
    EXPECT_TRUE(gateway.session_calls().empty());
    const auto shown = dialogs->script.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].kind, "error");
    EXPECT_EQ(shown[1].title, "Error");
    EXPECT_EQ(shown[1].text, "API Key or Session not configured.");
}

// A gateway that cannot be reached, or that refuses the command: the
// failure is shown and no success is claimed; the status check is asked
// for before the dialog, so the status area does not wait for it.
void SessionActionTest::expect_failure_shown(const std::string& reason, const std::string& detail,
                                             bool gateway_sees_check) {
    const auto& row = GetParam();
    MainWindow& w = make_window();
    const int checks_before = gateway.status_requests.load();
    bool checked_before_dialog = false;
    dialogs->on_show = [&](const std::string&, const std::string& title) {
        if (gateway_sees_check && title == row.error_title)
            checked_before_dialog = process_until([&] { return gateway.status_requests.load() > checks_before; });
    };
    dialogs->script.queue_choice(0);
    act(w);
    EXPECT_FALSE(was_logged(row.done_log));
    bool failure_logged = false;
    for (const auto& m : logged()) failure_logged = failure_logged || m.starts_with(row.failed_log + reason);
    EXPECT_TRUE(failure_logged);
    const auto shown = dialogs->script.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].kind, "error");
    EXPECT_EQ(shown[1].title, row.error_title);
    EXPECT_THAT(shown[1].text, ::testing::StartsWith(row.error_text + reason));
    EXPECT_THAT(shown[1].text, ::testing::HasSubstr(detail));
    // (The check of an unreachable gateway reaches no gateway to count it.)
    if (gateway_sees_check) {
        EXPECT_TRUE(checked_before_dialog);
    }
}

TEST_P(SessionActionTest, AnUnreachableGatewayIsShownAsAFailure) {
    configure({{"whatsapp", "base_url"}, "http://127.0.0.1:1/api/"});
    expect_failure_shown("Connection error: ", "127.0.0.1", false);
}

TEST_P(SessionActionTest, ARefusedCommandIsShownAsAFailure) {
    gateway.session_answer_status = 422;
    expect_failure_shown("422 Client Error: ", "Session 'default' is not running", true);
}

// With a gateway that takes its time the window keeps working: the buttons
// are disabled and the status reads "Please wait…" with the busy indicator
// running until the result's dialog,
// which is shown on the UI thread; the loop turns meanwhile.
TEST_P(SessionActionTest, ASlowGatewayLeavesTheWindowWorkingAndBusy) {
    MainWindow& w = make_window();
    wait_first_status(w);
    gateway.session_delay = std::chrono::milliseconds(1500);
    auto* label = w.findChild<QLabel*>("status_label");
    const QString before = label->text();
    std::vector<bool> buttons_enabled_at_dialog;
    QString label_at_dialog;
    bool dialog_on_ui_thread = false;
    dialogs->on_show = [&](const std::string&, const std::string& title) {
        if (title != GetParam().done_title) return;
        dialog_on_ui_thread = QThread::currentThread() == QCoreApplication::instance()->thread();
        label_at_dialog = label->text();
        for (const char* b : {"save_button", "logout_button", "restart_button"})
            buttons_enabled_at_dialog.push_back(w.findChild<QPushButton*>(b)->isEnabled());
    };
    dialogs->script.queue_choice(0);
    start(w);
    EXPECT_TRUE(w.busy());
    EXPECT_EQ(label->text(), QString::fromUtf8("Please wait\u2026"));
    EXPECT_TRUE(w.findChild<QProgressBar*>("progress")->isVisibleTo(&w));
    for (const char* b : {"save_button", "logout_button", "restart_button"})
        EXPECT_FALSE(w.findChild<QPushButton*>(b)->isEnabled()) << b;

    // A timer on the UI thread keeps firing while the request waits.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    ASSERT_TRUE(process_until([&] { return ticks >= 20 && !gateway.session_calls().empty(); }));
    EXPECT_TRUE(w.busy()) << "the gateway answers after 1.5 s";
    // A second click while busy starts nothing.
    start(w);
    settle(w);
    EXPECT_EQ(gateway.session_calls().size(), 1u);
    EXPECT_TRUE(dialog_on_ui_thread);
    EXPECT_EQ(buttons_enabled_at_dialog, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(label_at_dialog, before);
    EXPECT_TRUE(was_logged(GetParam().done_log));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionActionTest,
    ::testing::Values(SessionActionRow{"Logout", false, "Confirm Logout",
                                       "Log out of WhatsApp?\n\nYour phone is unlinked from Dorvane and has to scan a "
                                       "new QR code. No vouchers are sent until then.",
                                       "Log Out", "Logout command sent successfully.", "Logout",
                                       "Logout command sent. The session should restart shortly.",
                                       "Logout failed: ", "Logout Error", "Failed to logout: "},
                      SessionActionRow{"Restart", true, "Confirm Restart",
                                       "Restart the WhatsApp session?\n\nNo vouchers are sent until the session works "
                                       "again; the phone stays linked.",
                                       "Restart", "Restart command sent successfully.", "Restart",
                                       "Restart command sent. The session should restart shortly.",
                                       "Restart failed: ", "Restart Error", "Failed to restart: "}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dorvane::testing
