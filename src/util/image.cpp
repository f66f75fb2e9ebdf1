#include "util/image.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace dorvane::util {
namespace {

constexpr std::size_t kBytesPerPixel = 4;  // what Qt decodes most images into

bool allowed_format(const QByteArray& format) {
    return format == "png" || format == "jpeg" || format == "jpg" || format == "gif" || format == "bmp";
}

}  // namespace

Result<QImage> decode_image(std::string_view bytes, std::size_t max_bytes) {
    if (bytes.empty()) return make_error("empty image data");
    // fromRawData: the bytes outlive the reader, no copy is needed.
    const QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly)) return make_error("cannot read image data");

    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format();
    if (!allowed_format(format)) return make_error("not a PNG, JPEG, GIF or BMP image");

    // The declared size is checked before any pixel is allocated; the reader's
    // own limit backs this up for formats whose header says nothing.
    const QSize declared = reader.size();
    if (declared.isValid()) {
        if (declared.width() <= 0 || declared.height() <= 0) return make_error("image has no pixels");
        const auto need = static_cast<std::uint64_t>(declared.width()) * static_cast<std::uint64_t>(declared.height()) *
                          kBytesPerPixel;
        if (need > max_bytes) {
            return make_error("image too large: " + std::to_string(declared.width()) + "x" +
                              std::to_string(declared.height()));
        }
    }
    const std::size_t limit_mb = std::max<std::size_t>(1, (max_bytes + (1u << 20) - 1) >> 20);
    reader.setAllocationLimit(static_cast<int>(std::min<std::size_t>(limit_mb, 1u << 30)));

    QImage image;
    if (!reader.read(&image) || image.isNull()) {
        return make_error("cannot decode image: " + reader.errorString().toStdString());
    }
    if (static_cast<std::uint64_t>(image.sizeInBytes()) > max_bytes) return make_error("image too large");
    return image;
}

Result<std::string> encode_png(const QImage& image) {
    if (image.isNull()) return make_error("no image to encode");
    QByteArray out;
    QBuffer buffer(&out);
    if (!buffer.open(QIODevice::WriteOnly)) return make_error("cannot open PNG buffer");
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image)) return make_error("cannot encode PNG: " + writer.errorString().toStdString());
    buffer.close();
    return std::string(out.constData(), static_cast<std::size_t>(out.size()));
}

namespace {

constexpr double kLobes = 3.0;

double lanczos(double x) {
    x = std::abs(x);
    if (x < 1e-9) return 1.0;
    if (x >= kLobes) return 0.0;
    const double px = std::numbers::pi * x;
    return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// The input samples and weights that make up one output sample.
struct Taps {
    int first = 0;
    std::vector<float> weights;  // for first, first + 1, ...
};

// One Taps per output sample along an axis of in_size samples scaled to
// out_size. When shrinking, the kernel is widened by the shrink factor so that
// every input sample contributes; samples beyond the edge repeat the edge.
std::vector<Taps> make_taps(int in_size, int out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    const double stretch = std::max(scale, 1.0);
    const double support = kLobes * stretch;
    std::vector<Taps> taps(static_cast<std::size_t>(out_size));
    for (int i = 0; i < out_size; ++i) {
        const double center = (i + 0.5) * scale - 0.5;
        const int lo = static_cast<int>(std::floor(center - support));
        const int hi = static_cast<int>(std::ceil(center + support));
        const int first = std::clamp(lo, 0, in_size - 1);
        const int last = std::clamp(hi, 0, in_size - 1);
        std::vector<double> w(static_cast<std::size_t>(last - first + 1), 0.0);
        double sum = 0.0;
        for (int j = lo; j <= hi; ++j) {
            const double v = lanczos((j - center) / stretch);
            w[static_cast<std::size_t>(std::clamp(j, 0, in_size - 1) - first)] += v;
            sum += v;
        }
        Taps& t = taps[static_cast<std::size_t>(i)];
        t.first = first;
        t.weights.reserve(w.size());
        for (double v : w) t.weights.push_back(static_cast<float>(sum != 0.0 ? v / sum : 0.0));
    }
    return taps;
}

// A filtered sample as a byte: clamped to 0..255, then rounded half up.
inline int to_byte(float v) { return static_cast<int>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

}  // namespace

QImage resize_lanczos(const QImage& image, int width, int height) {
    if (image.isNull() || width <= 0 || height <= 0) return {};
    const QImage src = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const int in_w = src.width();
    const int in_h = src.height();

    // Horizontal pass into floats (premultiplied), then vertical pass into bytes.
    const std::vector<Taps> htaps = make_taps(in_w, width);
    std::vector<float> mid(static_cast<std::size_t>(width) * static_cast<std::size_t>(in_h) * 4);
    std::vector<float> row_f(static_cast<std::size_t>(in_w) * 4);
    for (int y = 0; y < in_h; ++y) {
        // Floats first, so the tap loop below is plain multiply-adds.
        const uchar* row = src.constScanLine(y);
        for (std::size_t i = 0; i < row_f.size(); ++i) row_f[i] = row[i];
        float* out = mid.data() + static_cast<std::size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            const Taps& t = htaps[static_cast<std::size_t>(x)];
            // One pixel's four channels side by side: the compiler keeps them
            // in one vector register.
            float a[4] = {0, 0, 0, 0};
            const float* p = row_f.data() + static_cast<std::size_t>(t.first) * 4;
            const float* w = t.weights.data();
            const std::size_t n = t.weights.size();
            for (std::size_t k = 0; k < n; ++k, p += 4)
                for (int c = 0; c < 4; ++c) a[c] += w[k] * p[c];
            for (int c = 0; c < 4; ++c) out[x * 4 + c] = a[c];
        }
    }

    const std::vector<Taps> vtaps = make_taps(in_h, height);
    QImage dst(width, height, QImage::Format_RGBA8888_Premultiplied);
    if (dst.isNull()) return {};
    std::vector<float> acc(static_cast<std::size_t>(width) * 4);
    for (int y = 0; y < height; ++y) {
        const Taps& t = vtaps[static_cast<std::size_t>(y)];
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            const float w = t.weights[k];
            const float* in = mid.data() + (static_cast<std::size_t>(t.first) + k) * width * 4;
            for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * in[i];
        }
        uchar* out = dst.scanLine(y);
        for (int x = 0; x < width; ++x) {
            const float* a = acc.data() + static_cast<std::size_t>(x) * 4;
            // Negative lobes overshoot; a premultiplied colour may not exceed
            // its alpha. Clamped first, so adding a half and truncating rounds
            // (std::round is a library call on the baseline instruction set).
            const int alpha = to_byte(a[3]);
            for (int c = 0; c < 3; ++c) out[x * 4 + c] = static_cast<uchar>(std::min(to_byte(a[c]), alpha));
            out[x * 4 + 3] = static_cast<uchar>(alpha);
        }
    }
    return dst.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
}

}  // namespace dorvane::util
