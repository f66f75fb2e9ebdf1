#pragma once

#include <QGroupBox>
#include <deque>
#include <memory>
#include <string>

#include "common/log_handlers.h"

class QPlainTextEdit;

namespace dorvane::app {

struct Palette;

// What the Live Log shows of a message: the message, except that a
// successful send's line ends before the gateway's answer.
QString live_log_text(const std::string& message);
// The colour of a line of that level (errors and warnings), nullptr for the
// text colour.
const char* live_log_color(log::Level level);

// The Live Log keeps the newest lines only (the daily log file keeps them
// all): a gateway that is down for a day writes some 50 000.
inline constexpr int kLiveLogMaxLines = 10000;
// Lines the Live Log asks room for; at the window's default size it has it.
inline constexpr int kLiveLogLinesShown = 8;

// The Live Log group: a read-only text that keeps the newest
// kLiveLogMaxLines lines taken from the live-log queue, in order, wrapped
// to its width (anywhere, when a word is longer than the line), and follows
// the end while the user has not scrolled back. The threads that log only
// ever touch the queue; its push wakes the view with a queued call (one for
// a burst), and the view takes the lines on the UI thread.
class LiveLogView final : public QGroupBox {
    Q_OBJECT

public:
    explicit LiveLogView(std::shared_ptr<log::LogQueue> log_queue, QWidget* parent = nullptr);
    ~LiveLogView() override;

    // Every line on the queue into the view.
    void show_queued_lines();
    void append_log(const QString& msg);
    void apply_theme(const Palette& colors, bool with_focus_outline);
    // Whole lines of text the view shows at its present size.
    int visible_lines() const;
    QSize sizeHint() const override;

private:
    void append_lines(const std::deque<log::LiveLine>& lines);
    // The text's height for that many lines.
    int log_text_height(int lines) const;

    std::shared_ptr<log::LogQueue> log_queue_;
    log::LogQueue::WakeToken wake_ = 0;
    QPlainTextEdit* log_text_ = nullptr;
};

}  // namespace dorvane::app
