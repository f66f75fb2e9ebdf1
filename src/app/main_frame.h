#pragma once

#include <QFrame>

namespace dorvane::app {

// The window's central frame: the header, the body with the Status group
// (two thirds of the width) beside the Settings group, the Live Log, and the
// footer, stacked. Above what each asks for, the body and the Live Log share
// the extra height equally. UI thread only.
class MainFrame final : public QFrame {
    Q_OBJECT

public:
    MainFrame(QWidget* header, QWidget* status, QWidget* settings, QWidget* live_log, QWidget* footer,
              QWidget* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void share_extra_height();

    QWidget* header_;
    QWidget* body_ = nullptr;
    QWidget* log_holder_ = nullptr;
    QWidget* footer_;
};

}  // namespace dorvane::app
