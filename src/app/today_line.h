#pragma once

#include <QLabel>
#include <chrono>
#include <functional>
#include <string>

#include "history/history.h"

class QTimer;

namespace dorvane::app {

// "Today: 14 sent · 12 delivered · 9 read · 1 not sent".
std::string today_line_text(const history::DayCounts& counts);

// The status area's line of today's sends and what became of them. Reads
// the counts every `interval` (the first time one interval after it is made)
// and at refresh(); hidden while today has no send and no failure. UI
// thread only; the counts are one indexed query.
class TodayLine final : public QLabel {
    Q_OBJECT

public:
    explicit TodayLine(std::function<history::DayCounts()> counts,
                       std::chrono::milliseconds interval = std::chrono::seconds(5), QWidget* parent = nullptr);

    void refresh();

private:
    std::function<history::DayCounts()> counts_;
    QTimer* timer_ = nullptr;
};

}  // namespace dorvane::app
