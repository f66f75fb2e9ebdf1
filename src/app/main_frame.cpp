#include "app/main_frame.h"

#include <QEvent>
#include <QGridLayout>
#include <QVBoxLayout>
#include <algorithm>

#include "app/theme.h"
#include "app/widget_helpers.h"

namespace dorvane::app {

MainFrame::MainFrame(QWidget* header, QWidget* status, QWidget* settings, QWidget* live_log, QWidget* footer,
                     QWidget* parent)
    : QFrame(parent), header_(header), footer_(footer) {
    setObjectName(QStringLiteral("main_frame"));
    set_role(this, role::FRAME);
    auto* main_layout = new QVBoxLayout(this);
    main_layout->setContentsMargins(0, 0, 0, 0);
    main_layout->setSpacing(0);
    main_layout->addWidget(header_);

    body_ = new QFrame;
    body_->setObjectName(QStringLiteral("body"));
    set_role(body_, role::FRAME);
    auto* body_layout = new QGridLayout(body_);
    // The body's own 10 px and each group's 10 px margin.
    body_layout->setContentsMargins(20, 20, 20, 20);
    body_layout->setHorizontalSpacing(20);
    body_layout->addWidget(status, 0, 0);
    body_layout->addWidget(settings, 0, 1);
    body_layout->setColumnStretch(0, 2);
    body_layout->setColumnStretch(1, 1);
    body_layout->setRowStretch(0, 1);
    main_layout->addWidget(body_, 1);

    log_holder_ = new QFrame;
    set_role(log_holder_, role::FRAME);
    auto* log_holder_layout = new QVBoxLayout(log_holder_);
    log_holder_layout->setContentsMargins(10, 10, 10, 10);
    log_holder_layout->addWidget(live_log);
    main_layout->addWidget(log_holder_, 1);

    main_layout->addWidget(footer_, 0);
    // A filter on itself sees the resize before the layout acts on it.
    installEventFilter(this);
}

bool MainFrame::eventFilter(QObject* watched, QEvent* event) {
    if (watched == this && event->type() == QEvent::Resize) share_extra_height();
    return QFrame::eventFilter(watched, event);
}

// Qt's stretch alone would share the whole height; stretch factors in
// proportion to the wanted heights give each exactly its share of the extra.
void MainFrame::share_extra_height() {
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    const int body_wanted = body_->sizeHint().height();
    const int log_wanted = log_holder_->sizeHint().height();
    const int fixed = header_->height() + footer_->sizeHint().height();
    const int extra = std::max(0, height() - fixed - body_wanted - log_wanted);
    layout->setStretch(1, std::max(1, body_wanted + extra / 2));
    layout->setStretch(2, std::max(1, log_wanted + extra - extra / 2));
}

}  // namespace dorvane::app
