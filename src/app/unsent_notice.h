#pragma once

#include <QLabel>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class QTimer;

namespace dorvane::app {

// "{n} vouchers not sent today — see Tools → Sent History.", empty for none.
std::string unsent_notice_text(std::int64_t n);

// "The gateway refused the last {n} documents: {reason}".
std::string refusal_notice_text(std::int64_t n, const std::string& reason);

// The warning colour of the light or the dark palette.
const char* warning_color(bool dark);

// The status area's line about today's vouchers that did not go out (failed
// and not resent successfully, or left pending by an ended process), and
// the one about a refusal the gateway keeps giving. Reads
// the count every `interval` (the first time one interval after it is made)
// and at refresh(); hidden while it is 0. UI thread only; the count is a
// cheap indexed query.
class UnsentNotice final : public QLabel {
    Q_OBJECT

public:
    explicit UnsentNotice(std::function<std::int64_t()> count,
                          std::chrono::milliseconds interval = std::chrono::seconds(5), QWidget* parent = nullptr);

    void refresh();
    void set_dark(bool dark);
    // The line about a refusal the gateway keeps giving, shown above the
    // count while it gives one (empty for none); read with the count.
    void set_refusal(std::function<std::string()> refusal);

private:
    std::function<std::int64_t()> count_;
    std::function<std::string()> refusal_;
    QTimer* timer_ = nullptr;
    bool dark_ = false;
};

}  // namespace dorvane::app
