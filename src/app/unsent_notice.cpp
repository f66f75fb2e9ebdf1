#include "app/unsent_notice.h"

#include <QTimer>

#include <fmt/format.h>

namespace dorvane::app {

std::string unsent_notice_text(std::int64_t n) {
    if (n <= 0) return {};
    return fmt::format("{} {} not sent today \u2014 see Tools \u2192 Sent History.", n,
                       n == 1 ? "voucher" : "vouchers");
}

std::string refusal_notice_text(std::int64_t n, const std::string& reason) {
    return fmt::format("The gateway refused the last {} documents: {}", n, reason);
}

const char* warning_color(bool dark) { return dark ? "#FFB340" : "#B25000"; }

UnsentNotice::UnsentNotice(std::function<std::int64_t()> count, std::chrono::milliseconds interval, QWidget* parent)
    : QLabel(parent), count_(std::move(count)) {
    setObjectName(QStringLiteral("unsent_notice"));
    setAlignment(Qt::AlignCenter);
    setWordWrap(true);
    set_dark(false);
    timer_ = new QTimer(this);
    timer_->setInterval(static_cast<int>(interval.count()));
    connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
    // The first count waits for the first tick: nothing of it runs before
    // the window's first paint.
    timer_->start();
    setVisible(false);
}

void UnsentNotice::set_refusal(std::function<std::string()> refusal) { refusal_ = std::move(refusal); }

void UnsentNotice::refresh() {
    std::string text = refusal_ ? refusal_() : std::string();
    if (const std::string unsent = unsent_notice_text(count_ ? count_() : 0); !unsent.empty())
        text = text.empty() ? unsent : text + "\n" + unsent;
    setText(QString::fromStdString(text));
    // Shown only inside its window: a label without a parent would become a
    // window of its own.
    if (parentWidget()) setVisible(!text.empty());
}

void UnsentNotice::set_dark(bool dark) {
    dark_ = dark;
    setStyleSheet(QStringLiteral("QLabel#unsent_notice { color: %1; background: transparent; }")
                      .arg(QString::fromLatin1(warning_color(dark_))));
}

}  // namespace dorvane::app
