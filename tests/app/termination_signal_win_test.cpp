// The Windows termination request on a real window of the windows platform
// plugin: a close request from outside (a bare WM_CLOSE, as taskkill posts
// it; the end of the session) turns into TerminationSignal::requested and
// never reaches the window, while the user's own close (WM_SYSCOMMAND
// SC_CLOSE, what the title bar's X, Alt+F4 and the system menu send) reaches
// the window's closeEvent and is no termination request.
#include <QCloseEvent>
#include <QWidget>
#include <atomic>
#include <thread>

#include <windows.h>

#include "app/termination_signal.h"
#include "app_fixture.h"

namespace dorvane::testing {
namespace {

class CountingWidget final : public QWidget {
public:
    int closes = 0;

protected:
    void closeEvent(QCloseEvent* event) override {
        ++closes;
        event->ignore();
    }
};

enum class Delivery { posted, sent, sent_by_another_thread };

struct CloseCase {
    const char* name;
    UINT message;
    WPARAM wparam;
    Delivery delivery;
    int requests;
    int closes;
};

class TerminationWin : public ::testing::TestWithParam<CloseCase> {};

TEST_P(TerminationWin, OnlyACloseFromOutsideIsATerminationRequest) {
    const CloseCase& c = GetParam();
    app::TerminationSignal& termination = app::TerminationSignal::install();
    termination.connect_notifier();
    int requests = 0;
    std::atomic<int> handled_in_loop{0};
    std::atomic<int> handled_when_answered{-1};
    const auto direct = QObject::connect(&termination, &app::TerminationSignal::requested, [&] { ++requests; });
    // What the program's own handler does: it queues the quit for the loop.
    // (The receiver ends with the test, and with it any call still queued.)
    QObject receiver;
    QObject::connect(
        &termination, &app::TerminationSignal::requested, &receiver, [&] { ++handled_in_loop; }, Qt::QueuedConnection);

    CountingWidget widget;
    widget.show();
    const HWND hwnd = reinterpret_cast<HWND>(widget.winId());
    ASSERT_NE(hwnd, nullptr);
    process_for(std::chrono::milliseconds(100));

    std::thread sender;
    if (c.delivery == Delivery::sent_by_another_thread) {
        // As another program sends it: the window's thread answers it while
        // it waits for messages.
        sender = std::thread([&] {
            SendMessageW(hwnd, c.message, c.wparam, 0);
            handled_when_answered = handled_in_loop.load();
        });
    } else if (c.delivery == Delivery::sent) {
        SendMessageW(hwnd, c.message, c.wparam, 0);
    } else {
        ASSERT_TRUE(PostMessageW(hwnd, c.message, c.wparam, 0));
    }
    process_until([&] { return requests + widget.closes >= c.requests + c.closes; }, std::chrono::seconds(5));
    process_for(std::chrono::milliseconds(200));
    if (sender.joinable()) sender.join();
    // The session may end once WM_ENDSESSION is answered: the queued half
    // of the request has run by then, not only later in the loop.
    if (c.message == WM_ENDSESSION) {
        EXPECT_EQ(handled_when_answered.load(), c.requests);
    }
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(widget.closes, c.closes);
    EXPECT_TRUE(widget.isVisible());

    // A later close from outside is a request again, whatever came before.
    requests = 0;
    ASSERT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));
    EXPECT_TRUE(process_until([&] { return requests == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(widget.closes, c.closes);

    QObject::disconnect(direct);
}

INSTANTIATE_TEST_SUITE_P(
    Closes, TerminationWin,
    ::testing::Values(CloseCase{"posted_wm_close", WM_CLOSE, 0, Delivery::posted, 1, 0},
                      CloseCase{"wm_close_from_another_program", WM_CLOSE, 0, Delivery::sent_by_another_thread, 1, 0},
                      CloseCase{"system_menu_close", WM_SYSCOMMAND, SC_CLOSE, Delivery::sent, 0, 1},
                      CloseCase{"posted_system_menu_close", WM_SYSCOMMAND, SC_CLOSE, Delivery::posted, 0, 1},
                      CloseCase{"session_ends", WM_ENDSESSION, TRUE, Delivery::sent_by_another_thread, 1, 0},
                      CloseCase{"session_goes_on", WM_ENDSESSION, FALSE, Delivery::sent_by_another_thread, 0, 0}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace dorvane::testing
