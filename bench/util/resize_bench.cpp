#include <QImage>
#include <random>

#include <benchmark/benchmark.h>

#include "util/image.h"

namespace {

QImage noise(int w, int h) {
    QImage image(w, h, QImage::Format_ARGB32);
    std::mt19937 gen(3);
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) row[x] = gen();
    }
    return image;
}

// Arguments: source width, height, target width, height.
void BM_ResizeLanczos(benchmark::State& state) {
    const QImage src = noise(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        QImage out =
            dorvane::util::resize_lanczos(src, static_cast<int>(state.range(2)), static_cast<int>(state.range(3)));
        benchmark::DoNotOptimize(out.constBits());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}

BENCHMARK(BM_ResizeLanczos)
    ->Args({328, 328, 250, 250})    // a gateway QR code into the window
    ->Args({1024, 1024, 64, 64})    // a large logo shrunk to an icon
    ->Args({4000, 3000, 800, 600})  // a photo as a logo
    ->Args({200, 100, 800, 600})    // grown, proportions changed
    ->Unit(benchmark::kMillisecond);

}  // namespace
