#include "app/live_log_view.h"

#include <QGridLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>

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
    log_text_->setWordWrapMode(QTextOption::WordWrap);
    log_text_->setFont(log_font());
    // Eight lines when there is room; the window's 780 px leave it less, and
    // it gives way first.
    log_text_->setMinimumHeight(QFontMetrics(log_font()).lineSpacing() + 8);
    auto* bar = new QScrollBar(Qt::Vertical);
    bar->setObjectName(QStringLiteral("log_scrollbar"));
    link_scroll_bar(log_text_, bar);
    grid->addWidget(padded(log_text_, 15, 15, 15, 15), 0, 0);
    grid->addWidget(padded(bar, 0, 15, 15, 15), 0, 1);
    grid->setRowStretch(0, 1);
    grid->setColumnStretch(0, 1);

    QTimer::singleShot(pump_interval_, this, &LiveLogView::process_log_queue);
}

void LiveLogView::process_log_queue() {
    try {
        // One insert for the whole run keeps a burst of lines cheap; each
        // message is still a line of its own.
        QString batch;
        bool any = false;
        while (auto msg = log_q_->try_pop()) {
            if (any) batch += QLatin1Char('\n');
            batch += QString::fromStdString(*msg);
            any = true;
        }
        if (any) append_log(batch);
    } catch (...) {
    }
    QTimer::singleShot(pump_interval_, this, &LiveLogView::process_log_queue);
}

void LiveLogView::append_log(const QString& msg) {
    log_text_->appendPlainText(msg);
    QScrollBar* bar = log_text_->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void LiveLogView::apply_theme(const Palette& colors, bool with_focus_outline) {
    log_text_->setStyleSheet(plain_widget_style("QPlainTextEdit", colors, with_focus_outline));
    if (with_focus_outline) log_text_->setFont(log_font());
}

}  // namespace dorvane::app
