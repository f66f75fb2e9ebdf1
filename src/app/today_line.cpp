#include "app/today_line.h"

#include <QTimer>

#include <fmt/format.h>

#include "app/theme.h"
#include "app/widget_helpers.h"

namespace dorvane::app {

std::string today_line_text(const history::DayCounts& c) {
    return fmt::format("Today: {} sent \u00b7 {} delivered \u00b7 {} read \u00b7 {} not sent", c.sent, c.delivered,
                       c.read, c.not_sent);
}

TodayLine::TodayLine(std::function<history::DayCounts()> counts, std::chrono::milliseconds interval, QWidget* parent)
    : QLabel(parent), counts_(std::move(counts)) {
    setObjectName(QStringLiteral("today_line"));
    set_role(this, role::LABEL);
    setAlignment(Qt::AlignCenter);
    setWordWrap(true);
    timer_ = new QTimer(this);
    timer_->setInterval(static_cast<int>(interval.count()));
    connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
    // Nothing of it runs before the window's first paint.
    timer_->start();
    setVisible(false);
}

void TodayLine::refresh() {
    const history::DayCounts c = counts_ ? counts_() : history::DayCounts{};
    const bool any = c.sent > 0 || c.not_sent > 0;
    if (any) setText(QString::fromStdString(today_line_text(c)));
    // Shown only inside its window: a label without a parent would become a
    // window of its own.
    if (parentWidget()) setVisible(any);
}

}  // namespace dorvane::app
