#pragma once

#include <QFrame>
#include <QImage>
#include <optional>
#include <string>

#include "app/window_settings.h"

class QPushButton;

namespace dorvane::app {

// The window's header: the logo (or the title "Dorvane" when the configured
// logo is no usable data URL) and the theme button. UI thread only.
class HeaderBar final : public QFrame {
    Q_OBJECT

public:
    // logo_path: gui.logo_path as stored.
    explicit HeaderBar(const std::string& logo_path, QWidget* parent = nullptr);

    // The logo at 200 x 60, when one is on show.
    const std::optional<QImage>& logo_image() const { return logo_image_; }
    void set_dark(bool dark);

Q_SIGNALS:
    void theme_clicked();

private:
    std::optional<QImage> logo_image_;
    QPushButton* theme_button_ = nullptr;
};

// The footer: "Mobile: ...", "Website: ...", "Email: ...".
QWidget* make_footer(const WindowSettings& settings);

}  // namespace dorvane::app
