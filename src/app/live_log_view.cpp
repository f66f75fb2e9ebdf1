#include "app/live_log_view.h"

#include <QGridLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <deque>
#include <string>

#include "app/theme.h"
#include "app/widget_helpers.h"

namespace dorvane::app {

LiveLogView::LiveLogView(std::shared_ptr<log::LogQueue> log_queue, QWidget* parent)
    : QGroupBox(QStringLiteral("Live Log"), parent), log_queue_(std::move(log_queue)) {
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

    wake_ = log_queue_->set_wake(
        [this] { QMetaObject::invokeMethod(this, &LiveLogView::show_queued_lines, Qt::QueuedConnection); });
}

// The queue outlives the view (the logger holds it): no wake may reach the
// view once it goes, and a call posted before goes with it.
LiveLogView::~LiveLogView() { log_queue_->clear_wake(wake_); }

QString live_log_text(const std::string& message) {
    QString text = QString::fromStdString(message);
    // A send that went out says so; the gateway's answer stays in the daily
    // log, where support reads it.
    static const QString sent = QString::fromUtf8("\u2705 Sent to ");
    static const QString answer = QString::fromUtf8(" \u2013 ");
    if (text.startsWith(sent)) {
        const qsizetype cut = text.indexOf(answer);
        if (cut > 0) text.truncate(cut);
    }
    return text;
}

const char* live_log_color(log::Level level) {
    if (level >= log::Level::Error) return STATUS_ERROR_FG;
    if (level == log::Level::Warning) return STATUS_WARNING_FG;
    return nullptr;
}

void LiveLogView::show_queued_lines() {
    try {
        // Of a burst only the lines the view keeps are inserted: the older
        // ones would be dropped again at once (the daily log has them all).
        std::deque<log::LiveLine> lines = log_queue_->take_all();
        if (lines.size() > static_cast<std::size_t>(kLiveLogMaxLines))
            lines.erase(lines.begin(), lines.end() - kLiveLogMaxLines);
        if (!lines.empty()) append_lines(lines);
    } catch (...) {
        // Those lines are missing from the view; the daily log has them.
    }
}

void LiveLogView::append_lines(const std::deque<log::LiveLine>& lines) {
    // The view follows new lines only while it shows the end: a user reading
    // back is not pulled away.
    QScrollBar* bar = log_text_->verticalScrollBar();
    const bool at_end = bar->value() >= bar->maximum();
    // One edit block for the whole run keeps a burst of lines cheap; each
    // message is still a line of its own, faults in their colour.
    QTextCursor cursor(log_text_->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    bool first = log_text_->document()->isEmpty();
    for (const log::LiveLine& line : lines) {
        QTextCharFormat format;
        if (const char* colour = live_log_color(line.level)) format.setForeground(QColor(QString::fromLatin1(colour)));
        if (!first) cursor.insertBlock(QTextBlockFormat(), format);
        first = false;
        cursor.insertText(live_log_text(line.message), format);
    }
    cursor.endEditBlock();
    if (at_end) bar->setValue(bar->maximum());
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
