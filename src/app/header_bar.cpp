#include "app/header_bar.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <cstdlib>
#include <vector>

#include "app/logo.h"
#include "app/theme.h"
#include "app/widget_helpers.h"
#include "common/log.h"

namespace dorvane::app {

namespace {

// The logo without the plain backdrop it was drawn on: the pixels of the
// corners' colour that are reached from the edges become transparent, so
// that the logo sits on the header in either palette instead of on a white
// box. A logo with no plain backdrop (corners that differ) stays as it is.
QImage without_backdrop(const QImage& logo) {
    QImage out = logo.convertToFormat(QImage::Format_ARGB32);
    const int w = out.width();
    const int h = out.height();
    if (w < 2 || h < 2) return out;
    const QRgb corner = out.pixel(0, 0);
    const auto near = [corner](QRgb c) {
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
        out.setPixel(p, qRgba(0, 0, 0, 0));
        if (p.x() > 0) visit(p.x() - 1, p.y());
        if (p.x() + 1 < w) visit(p.x() + 1, p.y());
        if (p.y() > 0) visit(p.x(), p.y() - 1);
        if (p.y() + 1 < h) visit(p.x(), p.y() + 1);
    }
    return out;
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

    theme_btn_ = new QPushButton;
    theme_btn_->setObjectName(QStringLiteral("theme_btn"));
    theme_btn_->setIconSize(QSize(20, 20));
    set_role(theme_btn_, role::CHECK_BUTTON);
    theme_btn_->setCheckable(true);
    theme_btn_->setFocusPolicy(Qt::TabFocus);
    theme_btn_->setFixedSize(40, 40);
    set_dark(false);
    connect(theme_btn_, &QPushButton::clicked, this, [this] { Q_EMIT theme_clicked(); });
    grid->addWidget(theme_btn_, 0, 2, Qt::AlignRight | Qt::AlignVCenter);

    outer->addWidget(inner);
}

void HeaderBar::set_dark(bool dark) {
    theme_btn_->setChecked(dark);
    // A moon to go dark, a sun to go light, in the palette's text colour.
    theme_btn_->setIcon(QIcon(dark ? QStringLiteral(":/dorvane/sun_E0E0E0.png")
                                   : QStringLiteral(":/dorvane/moon_1D1D1F.png")));
    theme_btn_->setToolTip(dark ? QStringLiteral("Dark palette (click for light)")
                                : QStringLiteral("Light palette (click for dark)"));
}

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
