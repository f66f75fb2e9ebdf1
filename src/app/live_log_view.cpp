#include "app/live_log_view.h"

#include <QGridLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>
#include <deque>
#include <string>

#include "app/theme.h"
#include "app/widget_helpers.h"

namespace dorvane::app {

LiveLogView::LiveLogView(std::shared_ptr<log::LogQueue> log_q, std::chrono::milliseconds pump_interval, QWidget* parent)
    : QGroupBox(QStringLiteral("Live Log"), parent), log_q_(std::move(log_q)), pump_interval_(pump_interval) {
    setObjectName(QStringLiteral("log_group"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    log_text_ = new QPlainTextEdit;
    log_text_->setObjectName(QStringLiteral("log_text"));
    log_text_->setReadOnly(true);
    log_text_->setFrameShape(QFrame::NoFrame);
    log_text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A long token (a JSON answer, a URL) breaks anywhere rather than
    // widening the text: there is never a horizontal bar.
    log_text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log_text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log_text_->setMaximumBlockCount(kLiveLogMaxLines);
    log_text_->setFont(log_font());
    // Eight lines at the window's default size; a shorter window shows fewer.
    log_text_->setMinimumHeight(log_text_height(2));
    log_text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* bar = new QScrollBar(Qt::Vertical);
    bar->setObjectName(QStringLiteral("log_scrollbar"));
    link_scroll_bar(log_text_, bar);
    grid->addWidget(padded(log_text_, 15, 10, 10, 10), 0, 0);
    grid->addWidget(padded(bar, 0, 10, 15, 10), 0, 1);
    grid->setRowStretch(0, 1);
    grid->setColumnStretch(0, 1);

    QTimer::singleShot(pump_interval_, this, &LiveLogView::process_log_queue);
}

void LiveLogView::process_log_queue() {
    try {
        // One insert for the whole run keeps a burst of lines cheap; each
        // message is still a line of its own.
        // Of a burst only the lines the view keeps are inserted: the older
        // ones would be dropped again at once (the daily log has them all).
        std::deque<std::string> lines;
        while (auto msg = log_q_->try_pop()) {
            lines.push_back(std::move(*msg));
            if (lines.size() > static_cast<std::size_t>(kLiveLogMaxLines)) lines.pop_front();
        }
        if (!lines.empty()) {
            QString batch;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (i) batch += QLatin1Char('\n');
                batch += QString::fromStdString(lines[i]);
            }
            append_log(batch);
        }
    } catch (...) {
    }
    QTimer::singleShot(pump_interval_, this, &LiveLogView::process_log_queue);
}

int LiveLogView::log_text_height(int lines) const {
    const QFontMetrics metrics(log_text_->font());
    // The document's margin above and below, and the 1 px outline.
    const int margins = 2 * static_cast<int>(log_text_->document()->documentMargin()) + 2;
    return metrics.lineSpacing() * lines + margins;
}

QSize LiveLogView::sizeHint() const {
    QSize s = QGroupBox::sizeHint();
    const int wanted = log_text_height(kLiveLogLinesShown);
    return {s.width(), s.height() - log_text_->sizeHint().height() + wanted};
}

void LiveLogView::append_log(const QString& msg) {
    // The view follows new lines only while it shows the end: a user reading
    // back is not pulled away.
    QScrollBar* bar = log_text_->verticalScrollBar();
    const bool at_end = bar->value() >= bar->maximum();
    log_text_->appendPlainText(msg);
    if (at_end) bar->setValue(bar->maximum());
}

int LiveLogView::visible_lines() const {
    return log_text_->viewport()->height() / QFontMetrics(log_text_->font()).lineSpacing();
}

void LiveLogView::apply_theme(const Palette& colors, bool with_focus_outline) {
    log_text_->setStyleSheet(plain_widget_style("QPlainTextEdit", colors, with_focus_outline));
    if (with_focus_outline) log_text_->setFont(log_font());
}

}  // namespace dorvane::app
