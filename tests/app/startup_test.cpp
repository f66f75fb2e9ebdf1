// Start-up pieces: the log folder rule, the logging set-up and its failure,
// the second instance's answer, and Qt dialogs asked from another thread.
#include "app/startup.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include "app/qt_dialogs.h"
#include "app_fixture.h"
#include "platform/paths.h"

namespace dorvane::testing {
namespace {

TEST(LogFolder, AllUsersProfileElseHomeConfig) {
    TempDir dir;
    {
        // The braces end this guard before the next one on the same variable begins, so the two
        // never overlap.
        EnvGuard all("ALLUSERSPROFILE", dir.path().string());
        EXPECT_EQ(app::log_base_dir(), dir.path() / "Dorvane" / "logs");
    }
    EnvGuard all("ALLUSERSPROFILE", std::nullopt);
    // Both home variables name the same folder, so one expectation holds whichever of them the
    // platform reads.
    EnvGuard home("HOME", dir.path().string());
    EnvGuard profile("USERPROFILE", dir.path().string());  // Windows' home
    EXPECT_EQ(app::log_base_dir(), dir.path() / ".config" / "Dorvane" / "logs");
}

TEST(Logging, FileFirstThenQueueAndNothingBelowInfo) {
    TempDir dir;
    // Neither "a" nor "a/logs" exists yet, so the set-up has to create both levels.
    auto q = app::setup_logging(dir / "a" / "logs");
    ASSERT_TRUE(q) << q.error_message();
    log::debug("UI Status: Connected and watching.");
    log::warning("careful");
    const auto file = dir / "a" / "logs" / log::daily_file_name(std::chrono::system_clock::now());
    const std::string text = read_file(file);
    EXPECT_EQ(text.find("Connected and watching"), std::string::npos);
    EXPECT_NE(text.find(" [WARNING] careful\n"), std::string::npos);
    // The queue carries the bare message, without time or level. The debug line was logged first,
    // so popping "careful" and then finding the queue empty shows that it was dropped here too.
    EXPECT_EQ((*q)->try_pop(), std::optional<std::string>("careful"));
    EXPECT_TRUE((*q)->empty());
    // Handlers are registered for the whole process. Left in place, they would go on receiving the
    // lines of later tests.
    log::remove_all_handlers();
}

TEST(Logging, FolderThatCannotBeMadeIsAnError) {
    TempDir dir;
    // A regular file stands where a parent folder is needed, so creating "file/logs" fails
    // whatever the user's permissions.
    write_file(dir / "file", "x");
    auto q = app::setup_logging(dir / "file" / "logs");
    EXPECT_FALSE(q);
    log::remove_all_handlers();
}

// The shared folder's file for the day belongs to another user (here: a
// folder stands in its place, which no user can open for appending): this
// user's lines go to a file of its own beside it, said once on stderr.
TEST(Logging, ADaysFileThatCannotBeOpenedIsReplacedByTheUsersOwn) {
    TempDir dir;
    // Taken once and used for both names, so the shared file and the user's own carry the same
    // date.
    const auto today = std::chrono::system_clock::now();
    const auto shared = dir / "logs" / log::daily_file_name(today);
    std::filesystem::create_directories(shared);
    ::testing::internal::CaptureStderr();
    auto q = app::setup_logging(dir / "logs");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(q) << q.error_message();
    log::warning("careful");
    log::remove_all_handlers();

    const auto own = dir / "logs" / log::daily_file_name(today, platform::user_name());
    // Spells the name out: for a user "ann" on 7 March 2025 it is app_2025-03-07-ann.log.
    EXPECT_EQ(own.filename().string(), log::format_local_time(today, "app_%Y-%m-%d-") + platform::user_name() + ".log");
    EXPECT_NE(read_file(own).find(" [WARNING] careful\n"), std::string::npos);
    // Comparing the whole captured text also proves that the notice came only once.
    EXPECT_EQ(err, "Dorvane: cannot open log file " + shared.string() + ": Is a directory; logging to " + own.string() +
                       " instead\n");
}

TEST(SecondInstance, WarnsAndEndsWithZero) {
    ScriptedDialogs dialogs;
    // The result is 0 here but 1 in refuse_unchecked_start: a program already running is an
    // ordinary end, an unanswered check is a failure.
    EXPECT_EQ(app::refuse_second_instance(dialogs), 0);
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, "warning");
    EXPECT_EQ(dialogs.shown()[0].title, "Dorvane");
    EXPECT_EQ(dialogs.shown()[0].text, "Dorvane is already running.");
}

TEST(SingleInstanceUnchecked, RefusesTheStartWithAnErrorAndStatusOne) {
    ScriptedDialogs dialogs;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app::refuse_unchecked_start(dialogs, "no lock file could be used (x)"), 1);
    // The reason handed in is appended to a fixed sentence. The dialog shows exactly this text,
    // and stderr gets it with a newline.
    const std::string text = "Dorvane could not make sure it runs only once: no lock file could be used (x)";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), text + "\n");
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, "error");
    EXPECT_EQ(dialogs.shown()[0].title, "Dorvane");
    EXPECT_EQ(dialogs.shown()[0].text, text);
}

TEST(QtDialogs, QuestionFromAnotherThreadRunsOnTheUiThread) {
    app::QtDialogs dialogs;
    QThread* shown_on = nullptr;
    QString default_button;
    // Answers whatever box appears: No.
    QTimer answer;
    // Runs on the thread that runs this test. Until the box is up there is no active modal widget,
    // the cast gives null and the tick does nothing.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown_on = box->thread();
            default_button = box->defaultButton() ? box->defaultButton()->text() : QString();
            box->button(QMessageBox::No)->click();
        }
    });
    answer.start(10);

    // The asker writes result before it sets this flag, so the loop below ends only once the
    // answer is there.
    std::atomic<bool> done = false;
    Dialogs::Answer result = Dialogs::Answer::Yes;
    std::thread asker([&] {
        result = dialogs.ask_yes_no_cancel("Quit or Minimize", "?");
        done = true;
    });
    // Events must be processed while the asker waits. Joining at once would block the very thread
    // that has to show the box, and neither would go on.
    EXPECT_TRUE(process_until([&] { return done.load(); }));
    asker.join();
    EXPECT_EQ(result, Dialogs::Answer::No);
    EXPECT_EQ(shown_on, QApplication::instance()->thread());
    // Looks for the word only, because a button's text may also hold a shortcut marker, as in
    // "&Cancel".
    EXPECT_TRUE(default_button.contains("Cancel")) << default_button.toStdString();
}

// A choice shows its own buttons with the default one set; Escape presses
// "Cancel" when there is one.
TEST(QtDialogs, AChoiceShowsItsButtonsAndEscapeIsCancel) {
    app::QtDialogs dialogs;
    QStringList labels;
    QString default_button;
    bool press_escape = false;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        labels.clear();
        for (QAbstractButton* b : box->buttons()) labels << b->text();
        default_button = box->defaultButton() ? box->defaultButton()->text() : QString();
        if (press_escape) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(box, &escape);
        } else {
            for (QAbstractButton* b : box->buttons())
                if (b->text() == "Quit Dorvane") b->click();
        }
    });
    answer.start(10);
    EXPECT_EQ(dialogs.ask_choice("Quit or Minimize", "?", {"Keep running in the tray", "Quit Dorvane"}, 0),
              std::optional<std::size_t>(1));
    EXPECT_EQ(default_button, "Keep running in the tray");
    EXPECT_TRUE(labels.contains("Keep running in the tray") && labels.contains("Quit Dorvane") && labels.size() == 2)
        << labels.join(",").toStdString();
    press_escape = true;
    EXPECT_EQ(dialogs.ask_choice("Confirm Logout", "?", {"Log Out", "Cancel"}, 1), std::optional<std::size_t>(1));
    EXPECT_EQ(default_button, "Cancel");
}

}  // namespace
}  // namespace dorvane::testing
