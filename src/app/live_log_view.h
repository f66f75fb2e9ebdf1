#pragma once

#include <QGroupBox>
#include <chrono>
#include <memory>

#include "common/log_handlers.h"

class QPlainTextEdit;

namespace dorvane::app {

struct Palette;

// The Live Log group: a read-only text that keeps every line taken from the
// live-log queue, in order, never trimmed, scrolled to its end on every
// append. Drains the queue itself every pump interval on the UI thread; the
// threads that log only ever touch the queue.
class LiveLogView final : public QGroupBox {
    Q_OBJECT

public:
    LiveLogView(std::shared_ptr<log::LogQueue> log_q, std::chrono::milliseconds pump_interval,
                QWidget* parent = nullptr);

    // The live-log pump: everything queued, then re-armed, however the run
    // ended.
    void process_log_queue();
    void append_log(const QString& msg);
    void apply_theme(const Palette& colors, bool with_focus_outline);

private:
    std::shared_ptr<log::LogQueue> log_q_;
    std::chrono::milliseconds pump_interval_;
    QPlainTextEdit* log_text_ = nullptr;
};

}  // namespace dorvane::app
