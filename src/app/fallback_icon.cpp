/*
 * Draws a one-letter icon in memory. draw_letter_icon gets a font file from find_arial_ttf,
 * registers it with Qt and keeps the default font if either step yields nothing; it then measures
 * the letter and paints it in the middle of the square.
 */
#include "app/fallback_icon.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <system_error>
#include <vector>

#include "platform/paths.h"

namespace dorvane::app {

// The first match in the order of the roots wins, so outside Windows a copy in the home folder is
// taken before a system-wide one.
std::optional<std::filesystem::path> find_arial_ttf() {
    namespace fs = std::filesystem;
    std::vector<fs::path> roots;
#if defined(_WIN32)
    if (auto windir = platform::env("WINDIR"))
        roots.push_back(platform::from_utf8(*windir) / "Fonts");
    else
        roots.emplace_back("C:\\Windows\\Fonts");
#else
    const fs::path home = platform::home_dir();
    roots = {home / ".fonts", home / ".local/share/fonts", "/usr/local/share/fonts", "/usr/share/fonts"};
#endif
    for (const auto& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        // Folders that deny access are passed over. Any other error lands in ec, which ends the
        // walk of this root without an exception and moves on to the next root.
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            if (it->path().filename() == "arial.ttf" && it->is_regular_file(ec)) return it->path();
        }
    }
    return std::nullopt;
}

QImage draw_letter_icon(QChar letter) {
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(Qt::white);

    QFont font;
    if (auto ttf = find_arial_ttf()) {
        const int id = QFontDatabase::addApplicationFont(QString::fromStdString(platform::to_utf8(*ttf)));
        const QStringList families = id >= 0 ? QFontDatabase::applicationFontFamilies(id) : QStringList{};
        if (!families.isEmpty()) font = QFont(families.front());
    }
    // Set after the family is chosen, because assigning a new QFont above replaces the size too.
    font.setPixelSize(40);

    const QString text(letter);
    const QFontMetricsF metrics(font);
    // The box of the text drawn with its top-left line corner at (0, 0):
    // Qt measures from the baseline, so move it down by the ascent.
    const QRectF box = metrics.tightBoundingRect(text).translated(0, metrics.ascent());
    // A box 28 px wide gives x = (64 - 28) / 2 = 18.
    const double x = (64.0 - box.width()) / 2.0;
    const double y = (64.0 - box.height()) / 2.0;

    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(QPointF(x, y + metrics.ascent()), text);
    return image;
}

}  // namespace dorvane::app
