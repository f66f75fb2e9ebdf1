// Closing, quitting and the tray: the close question's three answers with
// the watcher active and none without it, the tray menu through the tray
// object, and a quit that does not wait for a stalled gateway request.
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QThread>
#include <map>

#include "app/fallback_icon.h"
#include "app/status_panel.h"
#include "app/tray_controller.h"
#include "app_fixture.h"
#include "history/history.h"
#include "outcomes.h"
#include "status/status_message.h"

namespace dorvane::testing {
namespace {

using app::MainWindow;

// Call order matters to the tests built on this fixture: start_watcher() and any change to adjust
// or tray_available come before make_window(), because the window takes its options there and the
// worker's pauses are set to ten minutes, so a later change could go unnoticed for a whole test.
class ClosingTest : public WindowTest {
protected:
    // A folder of its own, which the window's worker watches once it has
    // found the session working.
    void start_watcher() {
        std::filesystem::create_directories(watched);
        configure({{"directory", "watch_directories"}, watched.string()});
        // The fixture's gateway reports STARTING until told otherwise, and a worker that sees that
        // would not begin to watch the folder.
        gateway.set_session_status("WORKING");
    }
    // The QPointer turns null by itself when the window is deleted. Quitting only posts that
    // deletion, so the loop has to turn, and process_until sends the DeferredDelete events
    // explicitly. Once this returns true, a MainWindow& taken from make_window() dangles; only
    // fixture members may be used from then on.
    bool destroyed() {
        return process_until([&] { return window.isNull(); }, std::chrono::seconds(5));
    }

    // Finds an item by its exact text. It gives nullptr when the window, the icon, the menu or the
    // item is missing, and the tests trigger the result without a check, so a renamed menu item
    // has to be renamed here too.
    QAction* tray_action(const QString& text) {
        if (!window || !window->tray_icon() || !window->tray_icon()->contextMenu()) return nullptr;
        for (QAction* a : window->tray_icon()->contextMenu()->actions())
            if (a->text() == text) return a;
        return nullptr;
    }

    // Only the path is set here, from the base class's temporary folder, which is constructed
    // first. The folder itself does not exist until start_watcher() creates it.
    std::filesystem::path watched = dir / "watched";
};

// Closing always asks: with the watcher active and, above all, while the
// gateway is away or a QR code waits, when Dorvane has to keep running.
// The text tells the state in force; keeping it running is the default.
TEST_F(ClosingTest, CloseAsksWithTheStateAndQuitQuits) {
    MainWindow& w = make_window();
    w.show();
    // Put on the panel by hand, with no turn of the event loop before close(), so that the message
    // of the worker's own check does not replace it.
    w.status_panel().show_status(status::StatusMessage::gateway_unreachable(gateway.base_url()));
    // The dialog is answered from inside close(), so the answer has to be queued first. It is an
    // index into the buttons: 0 keeps Dorvane running, 1 quits, and nullopt stands for a question
    // closed without a choice.
    dialogs->script.queue_choice(1);
    w.close();
    const auto shown = dialogs->script.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, "choice");
    EXPECT_EQ(shown[0].title, "Quit or Minimize");
    EXPECT_EQ(shown[0].text,
              "The gateway cannot be reached; Dorvane keeps trying.\n\nWhile Dorvane is not running, no vouchers are "
              "sent.");
    EXPECT_EQ(shown[0].buttons, (std::vector<std::string>{"Keep running in the tray", "Quit Dorvane"}));
    EXPECT_EQ(shown[0].default_button, 0u);
    EXPECT_TRUE(destroyed());
    EXPECT_TRUE(was_logged("Quitting application..."));
}

TEST_F(ClosingTest, TheQuestionTellsTheStateInForce) {
    MainWindow& w = make_window();
    w.show();
    // The worker's first message would otherwise arrive at some point in the loop below and
    // overwrite the state under test.
    wait_first_status(w);
    const std::pair<status::StatusMessage, std::string> states[] = {
        {status::StatusMessage::of(status::StatusMessage::Kind::working), "WhatsApp is connected and watching."},
        {status::StatusMessage::of(status::StatusMessage::Kind::scan), "WhatsApp is waiting for a phone to be linked."},
        {status::StatusMessage::of(status::StatusMessage::Kind::not_configured),
         "The API key and session are not set up yet."},
    };
    // One window serves all three rounds, because closing the question without a choice leaves it
    // open. Clearing the script each time makes shown()[0] the question of this round.
    for (const auto& [message, state] : states) {
        w.status_panel().show_status(message);
        dialogs->script.clear();
        dialogs->script.queue_choice(std::nullopt);
        w.close();
        ASSERT_EQ(dialogs->script.shown().size(), 1u);
        EXPECT_EQ(dialogs->script.shown()[0].text, state + "\n\nWhile Dorvane is not running, no vouchers are sent.");
    }
}

TEST_F(ClosingTest, ClosingTheQuestionChangesNothing) {
    start_watcher();
    MainWindow& w = make_window();
    w.show();
    wait_first_status(w);
    memory->clear();
    dialogs->script.queue_choice(std::nullopt);
    w.close();
    ASSERT_EQ(dialogs->script.shown().size(), 1u);
    // A hide or a deletion that was wrongly posted would take effect only when the loop turns, so
    // the checks below wait for a few turns.
    process_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(window.isNull());
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(logged().empty());
    EXPECT_FALSE(w.status_worker()->watched_folders().empty());
}

TEST_F(ClosingTest, QuitStopsWatcherAndWorker) {
    start_watcher();
    MainWindow& w = make_window();
    w.show();
    // The worker has to be watching before the quit; otherwise the empty folder list and the
    // observer's log line below would prove nothing about stopping.
    ASSERT_TRUE(watching(w));
    dialogs->script.queue_choice(1);
    w.close();
    // The window goes at the next turn of the loop; the rest is done now.
    ASSERT_FALSE(window.isNull());
    // The worker may still be asked here, since the deletion is only posted and w stays valid
    // until the loop runs in destroyed().
    EXPECT_FALSE(w.status_worker()->is_running());
    EXPECT_TRUE(w.status_worker()->watched_folders().empty());
    EXPECT_TRUE(was_logged("File observer stopped."));
    EXPECT_TRUE(destroyed());
    EXPECT_TRUE(was_logged("Quitting application..."));
}

// The tray icon is there for the whole run; keeping Dorvane running hides
// the window, Show brings it back, the icon stays.
TEST_F(ClosingTest, KeepRunningHidesInTheTrayAndShowRestores) {
    start_watcher();
    MainWindow& w = make_window();
    w.show();
    ASSERT_NE(w.tray_icon(), nullptr);
    EXPECT_TRUE(w.tray_icon()->isVisible());
    EXPECT_EQ(w.tray_icon()->objectName(), "Dorvane");
    dialogs->script.queue_choice(0);
    w.close();
    EXPECT_FALSE(w.isVisible());
    ASSERT_NE(w.tray_icon(), nullptr);
    // logged() returns a new vector on each call, so one copy is kept: the iterators found below
    // can be compared with each other only if they belong to the same container.
    const auto lines = logged();
    const auto started = std::find(lines.begin(), lines.end(), "System tray icon started.");
    const auto minimized = std::find(lines.begin(), lines.end(), "Application minimized to system tray.");
    ASSERT_NE(started, lines.end());
    ASSERT_NE(minimized, lines.end());
    EXPECT_LT(started, minimized);
    // The line appears once although the window has since been hidden, which shows that the icon
    // was not started a second time for it.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "System tray icon started."), 1);
    QStringList items;
    for (QAction* a : w.tray_icon()->contextMenu()->actions()) items << a->text();
    EXPECT_EQ(items, (QStringList{"Show Dorvane", "Check WhatsApp Status", "Open Logs", "Quit"}));

    // The window is shown from a later turn of the loop, hence the wait instead of a direct check.
    tray_action("Show Dorvane")->trigger();
    EXPECT_TRUE(process_until([&] { return w.isVisible(); }));
    EXPECT_NE(w.tray_icon(), nullptr);
    EXPECT_TRUE(was_logged("Main window restored from the system tray."));

    // A second round with its own queued answer, since the first was used up: a restored window
    // must still ask and hide as before.
    dialogs->script.queue_choice(0);
    w.close();
    EXPECT_FALSE(w.isVisible());
    EXPECT_NE(w.tray_icon(), nullptr);
}

// The icon shows how things stand by a mark, and its tooltip is the status.
TEST_F(ClosingTest, TrayIconMarksTheStateAndTellsTheStatus) {
    MainWindow& w = make_window();
    wait_first_status(w);
    ASSERT_NE(w.tray_icon(), nullptr);
    using status::StatusMessage;
    // Rendered to a fixed size, because QImage compares by pixels while QIcon has no comparison of
    // its own.
    const auto image = [&] { return w.tray_icon()->icon().pixmap(32, 32).toImage(); };
    const struct {
        StatusMessage message;
        app::Health health;
    } rows[] = {{StatusMessage::of(StatusMessage::Kind::working), app::Health::ok},
                {StatusMessage::of(StatusMessage::Kind::connecting), app::Health::waiting},
                {StatusMessage::of(StatusMessage::Kind::key_refused), app::Health::error}};
    std::vector<QImage> seen;
    for (const auto& row : rows) {
        w.status_panel().show_status(row.message);
        EXPECT_EQ(w.tray().health(), row.health);
        EXPECT_EQ(w.tray_icon()->toolTip(), app::status_display(row.message).label);
        seen.push_back(image());
    }
    // All three pairs are compared, as two icons that each differ from the third could still be
    // equal to each other.
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[1], seen[2]);
    EXPECT_NE(seen[0], seen[2]);
}

// The time is passed in to take(), so the one-minute gap is tested without waiting.
TEST(NotSentNotices, OnePerMinuteAtMostTheRestTogether) {
    using app::NotSentNotices;
    NotSentNotices n(std::chrono::minutes(1));
    const auto t0 = NotSentNotices::Clock::now();
    // A take with nothing to tell does not start the gap: the failure added next is told at the
    // very same t0.
    EXPECT_FALSE(n.take(t0));
    n.add("INV-0012", "Verma Electricals");
    EXPECT_EQ(n.take(t0), "INV-0012 to Verma Electricals was not sent");
    n.add("INV-0013", "A");
    n.add("INV-0014", "B");
    n.add("INV-0015", "C");
    // The gap runs from the notice at t0. At 59 s the three failures are held back but kept; at
    // exactly 60 s they are released, as a count without names because there is more than one.
    EXPECT_FALSE(n.take(t0 + std::chrono::seconds(59)));
    EXPECT_EQ(n.take(t0 + std::chrono::seconds(60)), "3 vouchers not sent");
    // The earlier take emptied the list, so nothing is told again even though the gap is long
    // over.
    EXPECT_FALSE(n.take(t0 + std::chrono::seconds(200)));
}

TEST(NotSentNotices, TheUndeliveredCountJoinsTheFailuresUnderTheSameGap) {
    using app::NotSentNotices;
    NotSentNotices n(std::chrono::minutes(1));
    const auto t0 = NotSentNotices::Clock::now();
    // A count of zero adds nothing to tell, so it produces no notice and does not use up the gap.
    n.add_undelivered(0);
    EXPECT_FALSE(n.take(t0));
    n.add_undelivered(1);
    EXPECT_EQ(n.take(t0), "1 sent voucher not delivered after 6 hours");
    n.add("INV-0012", "Verma Electricals");
    // At 30 s both kinds wait under the one gap opened at t0. At 60 s they come out as a single
    // text, the failure first and the undelivered count after a semicolon, here in the plural for
    // 2.
    n.add_undelivered(2);
    EXPECT_FALSE(n.take(t0 + std::chrono::seconds(30)));
    EXPECT_EQ(n.take(t0 + std::chrono::seconds(60)),
              "INV-0012 to Verma Electricals was not sent; 2 sent vouchers not delivered after 6 hours");
    EXPECT_FALSE(n.take(t0 + std::chrono::seconds(200)));
}

// A sent voucher still not delivered 6 hours after its send is counted in
// the tray's notice once a day, whether the window shows or not.
TEST_F(ClosingTest, SentVouchersNotDeliveredAfterSixHoursAreCountedOnceADay) {
    const auto file = history::History::file_in(dir / "Dorvane");
    {
        history::History h(file);
        const auto now = history::Clock::now();
        int n = 0;
        // Ages on both sides of the limit: 7 and 8 hours are counted, 2 hours is not, which gives
        // the 2 in the expected notice.
        for (const auto ago : {std::chrono::hours(7), std::chrono::hours(8), std::chrono::hours(2)}) {
            history::Entry e;
            e.when = now - ago;
            e.trn_no = "INV-" + std::to_string(++n);
            e.number = "9876500012";
            e.chat_id = "919876500012@c.us";
            h.complete(h.record_pending(e).value(),
                       dorvane::testing::sent_outcome(201, "{}", "true_919876500012@c.us_" + e.trn_no));
        }
    }
    adjust = [&](app::MainWindowOptions& o) {
        o.history_file = file;
        // Looking every 20 ms gives the 150 ms wait below room for several rounds, and a gap of
        // zero holds nothing back. Only the once-a-day rule can then keep the count at one.
        o.unsent_notice_interval = std::chrono::milliseconds(20);
        o.not_sent_notice_gap = std::chrono::milliseconds(0);
    };
    MainWindow& w = make_window();
    w.show();
    ASSERT_TRUE(process_until([&] { return !w.tray().notifications().empty(); }));
    EXPECT_EQ(w.tray().notifications(), QStringList{"2 sent vouchers not delivered after 6 hours"});
    process_for(std::chrono::milliseconds(150));
    EXPECT_EQ(w.tray().notifications().size(), 1) << "once a day";
}

// A voucher that fails while the window is hidden is told from the tray; a
// click on the notification opens Sent History.
TEST_F(ClosingTest, AFailureWhileHiddenIsToldFromTheTray) {
    const auto file = history::History::file_in(dir / "Dorvane");
    adjust = [&](app::MainWindowOptions& o) {
        o.history_file = file;
        o.unsent_notice_interval = std::chrono::milliseconds(20);
        // The gap has to be clearly longer than the 150 ms wait below, which must end inside it,
        // and still short enough for the second notice to come soon.
        o.not_sent_notice_gap = std::chrono::milliseconds(400);
    };
    MainWindow& w = make_window();
    w.show();
    history::History h(file);
    // Writes a voucher's whole course into the history file, pending and then failed, which is
    // where the window picks it up; no gateway request is involved.
    const auto fail = [&](const std::string& trn, const std::string& party) {
        history::Entry e;
        e.when = history::Clock::now();
        e.trn_no = trn;
        e.party = party;
        e.number = "9876500012";
        h.complete(h.record_pending(e).value(), dorvane::testing::failed_outcome(SendOutcome::Kind::not_taken, 401,
                                                                                 "401 Client Error: Unauthorized"));
    };
    fail("INV-0011", "Shown Window");  // while the window is shown: not told
    // Several 20 ms looks pass while the window is still visible, so that INV-0011 is dealt with
    // before the window hides and cannot turn up in a later notice.
    process_for(std::chrono::milliseconds(100));
    dialogs->script.queue_choice(0);
    w.close();
    ASSERT_FALSE(w.isVisible());
    fail("INV-0012", "Verma Electricals");
    ASSERT_TRUE(process_until([&] { return !w.tray().notifications().empty(); }));
    EXPECT_EQ(w.tray().notifications(), QStringList{"INV-0012 to Verma Electricals was not sent"});
    fail("INV-0013", "A");
    fail("INV-0014", "B");
    process_for(std::chrono::milliseconds(150));
    EXPECT_EQ(w.tray().notifications().size(), 1) << "at most one per gap";
    ASSERT_TRUE(process_until([&] { return w.tray().notifications().size() == 2; }));
    // Two, not three: INV-0012 has already been told, and INV-0011 failed while the window was
    // shown.
    EXPECT_EQ(w.tray().notifications().back(), "2 vouchers not sent");

    // The signal is emitted directly in place of a real click, which the test has no desktop to
    // make.
    Q_EMIT w.tray().notification_clicked();
    ASSERT_NE(w.sent_history()->window(), nullptr);
    EXPECT_TRUE(w.sent_history()->window()->isVisible());
}

TEST_F(ClosingTest, WithoutSystemTrayKeepRunningMinimizes) {
    tray_available = false;
    start_watcher();
    MainWindow& w = make_window();
    w.show();
    dialogs->script.queue_choice(0);
    w.close();
    ASSERT_EQ(dialogs->script.shown().size(), 1u);
    EXPECT_EQ(dialogs->script.shown()[0].buttons, (std::vector<std::string>{"Keep running", "Quit Dorvane"}));
    EXPECT_FALSE(window.isNull());
    // Minimized and not hidden: with no tray icon there would be no menu to bring a hidden window
    // back.
    EXPECT_TRUE(w.isMinimized());
    EXPECT_EQ(w.tray_icon(), nullptr);
    EXPECT_TRUE(watching(w));
}

TEST_F(ClosingTest, TrayMenuPostsItsWorkToTheWindow) {
    start_watcher();
    MainWindow& w = make_window();
    wait_first_status(w);
    ASSERT_TRUE(watching(w));
    dialogs->script.queue_choice(0);
    w.close();
    ASSERT_NE(w.tray_icon(), nullptr);

    // Taken after the first check has ended. With ten-minute pauses no regular check follows
    // during the test, so a rise in the counter comes from the menu item.
    const int checks = gateway.status_requests.load();
    tray_action("Check WhatsApp Status")->trigger();
    // Posted, not run inside the menu's callback.
    EXPECT_EQ(gateway.status_requests.load(), checks);
    EXPECT_TRUE(process_until([&] { return gateway.status_requests.load() > checks; }));

    tray_action("Open Logs")->trigger();
    // Empty right after the trigger, for the same reason as the status check: the menu only posts
    // the work, and the folder is opened on a later turn.
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(process_until([&] { return !opened.empty(); }));
    EXPECT_EQ(opened.front(), dir / "logs");

    tray_action("Quit")->trigger();
    // This line is logged at once inside the trigger, while the quit itself follows from the loop,
    // which is why the two lines have a fixed order.
    EXPECT_TRUE(was_logged("Quit initiated from system tray."));
    EXPECT_TRUE(destroyed());
    const auto lines = logged();
    EXPECT_LT(std::find(lines.begin(), lines.end(), "Quit initiated from system tray."),
              std::find(lines.begin(), lines.end(), "Quitting application..."));
    EXPECT_TRUE(was_logged("File observer stopped."));
}

TEST_F(ClosingTest, TrayShowsTheLogoOrTheLetterIcon) {
    const QImage letter = app::draw_letter_icon(QChar('D'));
    EXPECT_EQ(letter.size(), QSize(64, 64));
    EXPECT_EQ(letter.pixelColor(0, 0), QColor(Qt::white));
    // Counts the dark pixels among the 4096 of the icon. More than 50 shows that a letter was
    // drawn on the white ground, without tying the test to a font's exact shape.
    int dark = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) dark += letter.pixelColor(x, y).lightness() < 100;
    EXPECT_GT(dark, 50);

    // A logo setting that cannot be read as an image leaves logo_image() empty, and the tray must
    // still have an icon to show.
    configure({{"gui", "logo_path"}, "not a data url"});
    start_watcher();
    MainWindow& w = make_window();
    dialogs->script.queue_choice(0);
    w.close();
    ASSERT_NE(w.tray_icon(), nullptr);
    EXPECT_FALSE(w.tray_icon()->icon().isNull());
    EXPECT_FALSE(w.logo_image().has_value());
}

TEST_F(ClosingTest, QuitDoesNotWaitForAStalledSend) {
    // A drop file whose send the gateway never answers holds the watcher's
    // thread; quitting gives it the 5 s stop limit and goes on.
    start_watcher();
    // Set before the window exists, so that the very first send is already held.
    gateway.hold_sends();
    MainWindow& w = make_window();
    ASSERT_TRUE(watching(w));
    // The PDF lies outside the watched folder and is written before the XML. The XML is what sets
    // off the send, and it names the PDF by path, so the PDF has to be there by then.
    const auto pdf = dir / "export" / "INV-1.pdf";
    std::filesystem::create_directories(pdf.parent_path());
    write_file(pdf, "%PDF-1.4\n%%EOF\n");
    write_file(watched / "INV-1.xml", "<ENVELOPE><MOBILE>9876543210</MOBILE><VOUCHER>invoice</VOUCHER><PATH>" +
                                          pdf.string() + "</PATH></ENVELOPE>");
    // The counter shows that the request has reached the gateway. Quitting earlier would not test
    // a thread stuck in a send.
    ASSERT_TRUE(process_until([&] { return gateway.send_requests.load() > 0; }, std::chrono::seconds(20)));

    const auto start = std::chrono::steady_clock::now();
    w.quit_app();
    EXPECT_TRUE(destroyed());
    // The watcher's stop limit is 5 s in kWatcherTimings; the sixth second is the allowance for
    // everything else that quitting does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    // Lets the held request finish before the fixture takes the gateway down.
    gateway.release_sends();
}

TEST_F(ClosingTest, MenusAndTheSilentUpdateCheck) {
    struct Call {
        bool silent;
        bool on_ui_thread;
    };
    // The update check runs on a thread other than the UI thread, as asserted below, so calls is
    // written there and read here; each access takes this lock.
    std::mutex m;
    std::vector<Call> calls;
    adjust = [&](app::MainWindowOptions& o) {
        o.update_check_delay = std::chrono::milliseconds(50);
        o.check_for_updates = [&](bool silent, std::shared_ptr<Dialogs>) {
            std::lock_guard lock(m);
            calls.push_back({silent, QThread::currentThread() == QCoreApplication::instance()->thread()});
        };
    };
    MainWindow& w = make_window();
    auto count = [&] {
        std::lock_guard lock(m);
        return calls.size();
    };
    // Nothing has been clicked yet: the first call comes from the 50 ms delay alone and is the
    // silent one. The second, from the menu, is not silent.
    ASSERT_TRUE(process_until([&] { return count() == 1; }));

    QStringList menus;
    std::map<QString, QAction*> items;
    for (QAction* top : w.menuBar()->actions()) {
        menus << top->text();
        for (QAction* a : top->menu()->actions()) items[a->text()] = a;
    }
    EXPECT_EQ(menus, (QStringList{"Tools", "Help"}));
    // The map is keyed by text over both menus, so two items with the same text would collapse
    // into one and show up as a wrong count.
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items.count(QString::fromUtf8("Messages\u2026")), 1u);
    EXPECT_EQ(items.count(QString::fromUtf8("Sent History\u2026")), 1u);
    items.at("Check for Updates")->trigger();
    ASSERT_TRUE(process_until([&] { return count() == 2; }));
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(calls[0].silent);
        EXPECT_FALSE(calls[1].silent);
        EXPECT_FALSE(calls[0].on_ui_thread);
        EXPECT_FALSE(calls[1].on_ui_thread);
    }
    items.at("Open Logs")->trigger();
    // Checked without a turn of the loop: the window's own menu opens the folder directly, unlike
    // the tray menu, which posts it.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], dir / "logs");
    // Without this wait the request of the worker's first check could raise the counter and pass
    // for the one the menu item asks for.
    wait_first_status(w);
    const int checks = gateway.status_requests.load();
    items.at("Check WhatsApp Status")->trigger();
    EXPECT_TRUE(process_until([&] { return gateway.status_requests.load() > checks; }));
}

}  // namespace
}  // namespace dorvane::testing
