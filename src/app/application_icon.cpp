/*
 * Makes a QIcon that loads its picture files only when they are drawn. application_icon maps the
 * shipped sides to resources, and icon_from_files wraps such a map in an engine that the QIcon
 * then owns. Size questions are answered from the map alone; drawing goes through pixmap, which
 * picks a file, keeps it in read_ once loaded, and scales it.
 */
#include "app/application_icon.h"

#include <QApplication>
#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>

#include "app/fallback_icon.h"

namespace dorvane::app {

namespace {

class FileIconEngine final : public QIconEngine {
public:
    explicit FileIconEngine(std::map<int, QString> files) : files_(std::move(files)) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        const int want = std::max(size.width(), size.height());
        if (files_.empty() || want <= 0) return {};
        // With the shipped sides, 40 takes the 48 picture, 48 takes its own, and 300 runs past the
        // end and falls back to 256.
        auto file = files_.lower_bound(want);
        if (file == files_.end()) file = std::prev(files_.end());
        // Creates an empty entry on first use. A file that can't be read leaves it null, so the
        // next call tries again.
        QPixmap& picture = read_[file->first];
        if (picture.isNull()) picture = QPixmap(file->second);
        if (picture.isNull()) return {};
        QPixmap out =
            picture.size() == size ? picture : picture.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // Disabled, active and selected looks come from the application's style, made from the
        // scaled copy so that the kept picture stays as read.
        if (mode != QIcon::Normal && QApplication::style()) {
            QStyleOption option;
            option.palette = QApplication::palette();
            out = QApplication::style()->generatedIconPixmap(mode, out, &option);
        }
        return out;
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        // On a display with ratio 2, a 32 x 32 rectangle asks for 64 x 64 pixels; the ratio set on
        // the picture brings it back to 32.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        QPixmap picture = pixmap(rect.size() * ratio, mode, state);
        picture.setDevicePixelRatio(ratio);
        painter->drawPixmap(rect, picture);
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        if (files_.empty()) return {};
        const int largest = files_.rbegin()->first;
        return size.boundedTo(QSize(largest, largest));
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (const auto& entry : files_) sizes.append(QSize(entry.first, entry.first));
        return sizes;
    }

    QIconEngine* clone() const override { return new FileIconEngine(*this); }
    QString key() const override { return QStringLiteral("DorvaneFileIconEngine"); }

private:
    std::map<int, QString> files_;
    std::map<int, QPixmap> read_;
};

}  // namespace

QIcon icon_from_files(std::map<int, QString> files) { return QIcon(new FileIconEngine(std::move(files))); }

QIcon application_icon() {
    if (!QFile::exists(QStringLiteral(":/dorvane/app_icon_64.png")))
        return QIcon(QPixmap::fromImage(draw_letter_icon(QLatin1Char('D'))));
    std::map<int, QString> files;
    for (int side : {16, 32, 48, 64, 128, 256}) files[side] = QStringLiteral(":/dorvane/app_icon_%1.png").arg(side);
    return icon_from_files(std::move(files));
}

}  // namespace dorvane::app
