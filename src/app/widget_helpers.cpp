#include "app/widget_helpers.h"

#include <QAbstractScrollArea>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QWidget>

namespace dorvane::app {

void set_role(QWidget* w, const char* role) { w->setProperty("role", QString::fromLatin1(role)); }

// The layout makes the holder the parent of w. The holder itself starts without a parent, so the
// caller has to place it.
QWidget* padded(QWidget* w, int left, int top, int right, int bottom, Qt::Alignment align) {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    layout->addWidget(w, 0, align);
    return holder;
}

void link_scroll_bar(QAbstractScrollArea* area, QScrollBar* bar, bool only_when_needed) {
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QScrollBar* inner = area->verticalScrollBar();
    QObject::connect(inner, &QScrollBar::rangeChanged, bar, [bar, inner, only_when_needed](int min, int max) {
        bar->setRange(min, max);
        bar->setPageStep(inner->pageStep());
        bar->setSingleStep(inner->singleStep());
        if (only_when_needed) bar->setVisible(max > min);
    });
    QObject::connect(inner, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);
    QObject::connect(bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    bar->setRange(inner->minimum(), inner->maximum());
    if (only_when_needed) bar->setVisible(inner->maximum() > inner->minimum());
}

}  // namespace dorvane::app
