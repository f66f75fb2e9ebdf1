#include "app/main_frame.h"

#include <QGridLayout>
#include <QLayout>
#include <QVBoxLayout>
#include <QWidgetItem>
#include <algorithm>
#include <array>
#include <memory>

#include "app/theme.h"
#include "app/widget_helpers.h"

namespace dorvane::app {

namespace {

// Header, body, Live Log and footer from the top, by the rule above. Qt's box
// layout shrinks every item alike and shares extra height by stretch; the
// window wants the body to give way first and the extra shared equally.
class StackLayout final : public QLayout {
public:
    enum Slot { header, body, live_log, footer, slots };

    explicit StackLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    ~StackLayout() override = default;

    // Makes the widget a child of the layout's parent, then wraps it in an item that the array
    // owns. Filling a slot twice deletes the old item but not its widget, which stays a child of
    // the frame.
    void put(Slot slot, QWidget* w) {
        addChildWidget(w);
        items_[slot] = std::make_unique<QWidgetItem>(w);
        invalidate();
    }

    void addItem(QLayoutItem*) override {}  // only put() places items
    int count() const override { return static_cast<int>(items_.size()); }
    QLayoutItem* itemAt(int i) const override {
        return i >= 0 && i < count() ? items_[static_cast<std::size_t>(i)].get() : nullptr;
    }
    // The caller owns the returned item. The slot stays empty while count() does not shrink, and
    // setGeometry() places nothing until put() fills it again.
    QLayoutItem* takeAt(int i) override {
        if (i < 0 || i >= count()) return nullptr;
        return items_[static_cast<std::size_t>(i)].release();
    }
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal | Qt::Vertical; }

    QSize sizeHint() const override {
        return total([](const QLayoutItem& it) { return it.sizeHint(); });
    }
    QSize minimumSize() const override {
        return total([](const QLayoutItem& it) { return it.minimumSize(); });
    }

    void setGeometry(const QRect& r) override {
        QLayout::setGeometry(r);
        if (!complete()) return;
        const int header_h = items_[header]->sizeHint().height();
        const int footer_h = items_[footer]->sizeHint().height();
        const int body_hint = items_[body]->sizeHint().height();
        const int log_hint = items_[live_log]->sizeHint().height();
        const int body_min = items_[body]->minimumSize().height();
        const int log_min = items_[live_log]->minimumSize().height();
        const int room = std::max(0, r.height() - header_h - footer_h);

        int body_h = 0;
        int log_h = 0;
        if (room >= body_hint + log_hint) {
            // A body with nothing to grow (no QR code on show) leaves all of
            // the extra height to the Live Log.
            const int extra = room - body_hint - log_hint;
            const bool body_grows = (items_[body]->expandingDirections() & Qt::Vertical) != 0;
            body_h = body_hint + (body_grows ? extra / 2 : 0);
            log_h = room - body_h;
        } else {
            log_h = std::clamp(room - body_min, log_min, log_hint);
            body_h = std::max(body_min, room - log_h);
            log_h = std::max(0, room - body_h);
        }
        int y = r.y();
        const auto place = [&](Slot s, int h) {
            items_[s]->setGeometry(QRect(r.x(), y, r.width(), h));
            y += h;
        };
        place(header, header_h);
        place(body, body_h);
        place(live_log, log_h);
        place(footer, footer_h);
    }

private:
    bool complete() const {
        return std::all_of(items_.begin(), items_.end(), [](const auto& it) { return it != nullptr; });
    }
    template <class F>
    QSize total(F size_of) const {
        QSize s;
        if (!complete()) return s;
        for (const auto& it : items_) {
            const QSize one = size_of(*it);
            s.setWidth(std::max(s.width(), one.width()));
            s.setHeight(s.height() + one.height());
        }
        return s;
    }

    std::array<std::unique_ptr<QLayoutItem>, slots> items_;
};

}  // namespace

MainFrame::MainFrame(QWidget* header, QWidget* status, QWidget* settings, QWidget* live_log, QWidget* footer,
                     QWidget* parent)
    : QFrame(parent) {
    setObjectName(QStringLiteral("main_frame"));
    set_role(this, role::FRAME);
    auto* stack = new StackLayout(this);

    auto* body = new QFrame;
    body->setObjectName(QStringLiteral("body"));
    set_role(body, role::FRAME);
    auto* body_layout = new QGridLayout(body);
    // The body's own 10 px and each group's 10 px margin.
    body_layout->setContentsMargins(20, 20, 20, 20);
    body_layout->setHorizontalSpacing(20);
    body_layout->addWidget(status, 0, 0);
    body_layout->addWidget(settings, 0, 1);
    body_layout->setColumnStretch(0, 2);
    body_layout->setColumnStretch(1, 1);
    body_layout->setRowStretch(0, 1);

    // StackLayout applies no margins, so this holder supplies the space around the Live Log.
    auto* log_holder = new QFrame;
    set_role(log_holder, role::FRAME);
    auto* log_holder_layout = new QVBoxLayout(log_holder);
    log_holder_layout->setContentsMargins(10, 0, 10, 10);
    log_holder_layout->addWidget(live_log);

    stack->put(StackLayout::header, header);
    stack->put(StackLayout::body, body);
    stack->put(StackLayout::live_log, log_holder);
    stack->put(StackLayout::footer, footer);
}

}  // namespace dorvane::app
