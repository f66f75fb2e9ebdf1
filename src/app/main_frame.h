#pragma once

#include <QFrame>

namespace dorvane::app {

// The window's central frame: the header, the body with the Status group
// (two thirds of the width) beside the Settings group, the Live Log, and the
// footer, stacked. Header and footer keep their heights. Above what the body
// and the Live Log ask for, they share the extra height equally while the
// body has something to grow (a QR code), else the Live Log takes it; below it
// the body gives way first (the QR code shrinks) down to its minimum, then
// the Live Log down to its own. UI thread only.
class MainFrame final : public QFrame {
    Q_OBJECT

public:
    MainFrame(QWidget* header, QWidget* status, QWidget* settings, QWidget* live_log, QWidget* footer,
              QWidget* parent = nullptr);
};

}  // namespace dorvane::app
