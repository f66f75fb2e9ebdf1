/*
 * Gives widgets a style role, margins and a detached scroll bar, all through plain Qt properties,
 * layouts and signal connections.
 */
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

void link_scroll_bar(QAbstractScrollArea* area, QScrollBar* bar) {
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QScrollBar* inner = area->verticalScrollBar();
    QObject::connect(inner, &QScrollBar::rangeChanged, bar, [bar, inner](int min, int max) {
        bar->setRange(min, max);
        bar->setPageStep(inner->pageStep());
        bar->setSingleStep(inner->singleStep());
    });
    // The two value connections do not chase each other, because setValue emits valueChanged only
    // when the value really changes.
    QObject::connect(inner, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);
    QObject::connect(bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    // rangeChanged reports later changes only, so the present range is copied once here.
    bar->setRange(inner->minimum(), inner->maximum());
}

}  // namespace dorvane::app
