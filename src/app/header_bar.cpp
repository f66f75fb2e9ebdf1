#include "app/header_bar.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "app/logo.h"
#include "app/theme.h"
#include "app/widget_helpers.h"
#include "common/log.h"

namespace dorvane::app {

namespace {

// The logo without the plain backdrop it was drawn on: the pixels of the
// corners' colour become transparent (and the smoothed edges around them
// keep only what differs from it), so that the logo sits on the header in
// either palette instead of on a white box. A logo with no plain backdrop
// (corners that differ) stays as it is.
QImage without_backdrop(const QImage& logo) {
    QImage out = logo.convertToFormat(QImage::Format_ARGB32);
    const int w = out.width();
    const int h = out.height();
    if (w < 2 || h < 2) return out;
    // A logo drawn on transparency still carries the light edge it was
    // smoothed against: its backdrop is taken as white.
    const QRgb first = out.pixel(0, 0);
    const bool transparent = qAlpha(first) < 16;
    const QRgb corner = transparent ? qRgb(255, 255, 255) : first;
    const auto near = [corner, transparent](QRgb c) {
        if (transparent) return qAlpha(c) < 16;
        return qAlpha(c) > 0 && std::abs(qRed(c) - qRed(corner)) < 24 && std::abs(qGreen(c) - qGreen(corner)) < 24 &&
               std::abs(qBlue(c) - qBlue(corner)) < 24;
    };
    for (QPoint p : {QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1)})
        if (!near(out.pixel(p))) return out;
    std::vector<QPoint> todo;
    std::vector<char> seen(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
    const auto visit = [&](int x, int y) {
        const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
        if (seen[i] || !near(out.pixel(x, y))) return;
        seen[i] = 1;
        todo.emplace_back(x, y);
    };
    for (int x = 0; x < w; ++x) visit(x, 0), visit(x, h - 1);
    for (int y = 0; y < h; ++y) visit(0, y), visit(w - 1, y);
    while (!todo.empty()) {
        const QPoint p = todo.back();
        todo.pop_back();
        if (p.x() > 0) visit(p.x() - 1, p.y());
        if (p.x() + 1 < w) visit(p.x() + 1, p.y());
        if (p.y() > 0) visit(p.x(), p.y() - 1);
        if (p.y() + 1 < h) visit(p.x(), p.y() + 1);
    }
    // The counters of letters (the inside of an "o") are backdrop too,
    // though no edge reaches them: small enclosed patches of its colour. A
    // large one (a white letter on a coloured tile) is drawing.
    constexpr std::size_t kCounterMax = 150;
    std::vector<char> done = seen;
    for (int y0 = 0; y0 < h; ++y0)
        for (int x0 = 0; x0 < w; ++x0) {
            const std::size_t i0 =
                static_cast<std::size_t>(y0) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x0);
            if (done[i0] || !near(out.pixel(x0, y0))) continue;
            std::vector<std::size_t> patch{i0};
            done[i0] = 1;
            for (std::size_t k = 0; k < patch.size(); ++k) {
                const int x = static_cast<int>(patch[k] % static_cast<std::size_t>(w));
                const int y = static_cast<int>(patch[k] / static_cast<std::size_t>(w));
                const QPoint around[] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
                for (const QPoint& n : around) {
                    if (n.x() < 0 || n.y() < 0 || n.x() >= w || n.y() >= h) continue;
                    const std::size_t j =
                        static_cast<std::size_t>(n.y()) * static_cast<std::size_t>(w) + static_cast<std::size_t>(n.x());
                    if (done[j] || !near(out.pixel(n))) continue;
                    done[j] = 1;
                    patch.push_back(j);
                }
            }
            if (patch.size() <= kCounterMax)
                for (std::size_t j : patch) seen[j] = 1;
        }
    // The backdrop and the smoothed edge around it (the pixels near it)
    // lose the backdrop's colour: each keeps only what differs from it, as
    // alpha, so that no light fringe is left around the drawing.
    const auto at = [&](int x, int y) {
        return seen[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] != 0;
    };
    const auto fringe = [&](int x, int y) {
        // Two pixels: the resize to 200 x 60 smooths an edge over about that.
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                const int nx = x + dx, ny = y + dy;
                if (nx >= 0 && ny >= 0 && nx < w && ny < h && at(nx, ny)) return true;
            }
        return false;
    };
    const int br = qRed(corner), bg = qGreen(corner), bb = qBlue(corner);
    QImage result = out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!fringe(x, y)) continue;
            const QRgb c = out.pixel(x, y);
            // How far the pixel is from the backdrop, per channel, 0..1.
            // (The resize overshoots a light backdrop a little at edges:
            // lighter than it still counts as it.)
            const auto part = [](int v, int b) {
                if (v >= b) return b >= 224 ? 0.0 : (v - b) / (255.0 - b);
                return b == 0 ? 0.0 : (b - v) / double(b);
            };
            const double a = std::max({part(qRed(c), br), part(qGreen(c), bg), part(qBlue(c), bb)});
            if (a <= 0.0) {
                result.setPixel(x, y, qRgba(0, 0, 0, 0));
                continue;
            }
            const auto un = [a](int v, int b) { return std::clamp(int(std::lround(b + (v - b) / a)), 0, 255); };
            result.setPixel(
                x, y, qRgba(un(qRed(c), br), un(qGreen(c), bg), un(qBlue(c), bb), int(std::lround(a * qAlpha(c)))));
        }
    return result;
}

// The logo on the label, or nothing (after logging why) when the setting is
// a data URL that cannot be shown.
std::optional<QImage> show_logo(const std::string& logo, QLabel* label) {
    if (logo.empty() || logo.find("data:image") == std::string::npos) return std::nullopt;
    Result<QImage> image = decode_base64_image(logo_base64_part(logo), 200, 60);
    if (!image) {
        log::error("Error loading logo for GUI and tray: {}", image.error_message());
        return std::nullopt;
    }
    const QPixmap photo = QPixmap::fromImage(without_backdrop(*image));
    if (photo.isNull()) {
        log::error("Error loading logo for GUI and tray: {}", "the image cannot be shown");
        return std::nullopt;
    }
    label->setPixmap(photo);
    return *image;
}

}  // namespace

HeaderBar::HeaderBar(const std::string& logo_path, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("header"));
    set_role(this, role::HEADER_FRAME);
    setFixedHeight(80);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(25, 0, 25, 0);

    auto* inner = new QFrame;
    set_role(inner, role::HEADER_FRAME);
    auto* grid = new QGridLayout(inner);
    grid->setContentsMargins(0, 10, 0, 10);
    grid->setSpacing(0);

    auto* header_label = new QLabel;
    header_label->setObjectName(QStringLiteral("header_label"));
    set_role(header_label, role::HEADER_LABEL);
    logo_image_ = show_logo(logo_path, header_label);
    if (!logo_image_) {
        header_label->setText(QStringLiteral("Dorvane"));
        // Overrides the role's header font for the title text only.
        header_label->setStyleSheet(QStringLiteral("font: 24pt \"Segoe UI Semilight\";"));
    }
    grid->addWidget(header_label, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);

    auto* middle = new QFrame;
    set_role(middle, role::HEADER_FRAME);
    grid->addWidget(middle, 0, 1);
    grid->setColumnStretch(1, 1);

    theme_button_ = new QPushButton;
    theme_button_->setObjectName(QStringLiteral("theme_button"));
    theme_button_->setIconSize(QSize(20, 20));
    set_role(theme_button_, role::TOGGLE_BUTTON);
    theme_button_->setCheckable(true);
    theme_button_->setFocusPolicy(Qt::TabFocus);
    theme_button_->setFixedSize(40, 40);
    set_dark(false);
    connect(theme_button_, &QPushButton::clicked, this, [this] { Q_EMIT theme_clicked(); });
    grid->addWidget(theme_button_, 0, 2, Qt::AlignRight | Qt::AlignVCenter);

    outer->addWidget(inner);
}

void HeaderBar::set_dark(bool dark) {
    theme_button_->setChecked(dark);
    // A moon to go dark, a sun to go light, in the palette's text colour.
    theme_button_->setIcon(
        QIcon(dark ? QStringLiteral(":/dorvane/sun_E0E0E0.png") : QStringLiteral(":/dorvane/moon_1D1D1F.png")));
    theme_button_->setToolTip(dark ? QStringLiteral("Dark palette (click for light)")
                                   : QStringLiteral("Light palette (click for dark)"));
}

// The footer is returned without a parent, so the caller has to place it in a layout or delete it.
// The texts are copied into the labels: later changes to settings do not show.
QWidget* make_footer(const WindowSettings& settings) {
    auto* footer = new QFrame;
    footer->setObjectName(QStringLiteral("footer"));
    set_role(footer, role::FRAME);
    footer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* grid = new QGridLayout(footer);
    grid->setContentsMargins(10, 8, 10, 10);
    grid->setSpacing(0);
    // The labels never run together, however narrow the window.
    grid->setHorizontalSpacing(20);
    const std::pair<const char*, const std::string*> items[] = {
        {"Mobile", &settings.mobile}, {"Website", &settings.website}, {"Email", &settings.email}};
    int column = 0;
    for (const auto& [caption, value] : items) {
        // Both places are filled in one pass, so a value that itself contains "%2" is shown as it
        // is.
        auto* l = new QLabel(QStringLiteral("%1: %2").arg(QString::fromLatin1(caption), qs(*value)));
        l->setObjectName(QStringLiteral("footer_") + QString::fromLatin1(caption).toLower());
        set_role(l, role::LABEL);
        grid->addWidget(l, 0, column, Qt::AlignLeft);
        grid->setColumnStretch(column, 1);
        ++column;
    }
    return footer;
}

}  // namespace dorvane::app
