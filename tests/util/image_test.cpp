/*
 * Checks decoding, PNG encoding and Lanczos resizing of images held in memory. Inputs are made on
 * the spot: Qt encodes most of the valid ones, while small helpers assemble headers that declare
 * huge sizes with almost no data behind them. The decoding tests pass these bytes to decode_image
 * and look at size, colour or refusal. The resizing tests choose pictures whose correct result is
 * known beforehand, such as flat colours or a checkerboard, and mostly measure the distance from
 * it with max_deviation.
 */
#include "util/image.h"

#include <QBuffer>
#include <QImageWriter>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace dorvane::util {
namespace {

std::string encode_as(const QImage& image, const char* format) {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    EXPECT_TRUE(writer.write(image)) << format << ": " << writer.errorString().toStdString();
    // The explicit length matters because encoded images contain zero bytes, at which a plain C
    // string would end.
    return std::string(out.constData(), static_cast<std::size_t>(out.size()));
}

// The default format stores alpha unpremultiplied, so a fully transparent pixel still keeps its
// colour, which the transparency test relies on.
QImage flat(int w, int h, QColor colour, QImage::Format format = QImage::Format_ARGB32) {
    QImage image(w, h, format);
    image.fill(colour);
    return image;
}

// The largest difference of any channel from the colour, over all pixels.
int max_deviation(const QImage& image, QColor colour) {
    int worst = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // pixelColor gives plain channel values whatever the pixel format, so images of
            // different formats can be measured alike. Alpha counts as a channel too.
            worst = std::max({worst, std::abs(c.red() - colour.red()), std::abs(c.green() - colour.green()),
                              std::abs(c.blue() - colour.blue()), std::abs(c.alpha() - colour.alpha())});
        }
    }
    return worst;
}

// Little-endian writers for hand-made headers.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    // The lowest byte goes first: 60000 is 0xEA60 and is stored as 60 EA 00 00. The string must
    // already reach at + 4 bytes.
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// PNG's CRC-32, worked out bit by bit: it starts from all ones and is inverted at the end.
// Decoders may reject a chunk whose sum is wrong, and then the declared size would never be put to
// the test.
std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xffffffffu;
    // Reading the bytes as unsigned keeps values from 0x80 up from being sign-extended into the
    // upper bits of the sum.
    for (unsigned char ch : data) {
        crc ^= ch;
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in only for a set bit.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Builds a PNG chunk as big-endian length, type, data and CRC. The input must begin with the four
// type letters; the length leaves them out while the CRC covers them. "IEND" alone gives length 0,
// and the 17 characters of the IHDR text give 13.
std::string chunk(const std::string& type_and_data) {
    std::string out;
    const auto size = static_cast<std::uint32_t>(type_and_data.size() - 4);
    for (int i = 3; i >= 0; --i) out += static_cast<char>((size >> (8 * i)) & 0xff);
    out += type_and_data;
    const std::uint32_t crc = crc32(type_and_data);
    for (int i = 3; i >= 0; --i) out += static_cast<char>((crc >> (8 * i)) & 0xff);
    return out;
}

// A well-formed PNG header declaring side x side pixels, followed by a few
// bytes of pixel data: a decoder that trusts the header allocates gigabytes.
std::string png_declaring(std::uint32_t side) {
    std::string ihdr = "IHDR";
    // Width and height, both big-endian, unlike the fields that put32 writes.
    for (std::uint32_t v : {side, side}) {
        for (int i = 3; i >= 0; --i) ihdr += static_cast<char>((v >> (8 * i)) & 0xff);
    }
    // The given length keeps the zero bytes, which would otherwise end the literal after two
    // characters.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
    return "\x89PNG\r\n\x1a\n" + chunk(ihdr) + chunk(std::string("IDAT\x78\x9c\x63\x00\x00", 9)) + chunk("IEND");
}

// A 32-bit BMP header declaring side x side pixels, with no pixels after it.
std::string bmp_declaring(std::uint32_t side) {
    // The file header takes 14 bytes and the info header 40, so 54 is both the total size and the
    // offset where pixels would begin.
    std::string bmp(54, '\0');
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(bmp, 2, 54);
    put32(bmp, 10, 54);
    put32(bmp, 14, 40);
    put32(bmp, 18, side);
    put32(bmp, 22, side);
    // One colour plane and 32 bits per pixel; both are 16-bit fields whose high byte is already
    // zero.
    bmp[26] = 1;
    bmp[28] = 32;
    return bmp;
}

// A 1x1 GIF whose only pixel is red (Qt writes no GIF, so it is spelt out).
const std::string kRedGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00"
    ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    35);

// One valid input with the size it must decode to. The expected colour is not stored here; the
// test derives it from the size.
struct Decodable {
    const char* name;
    std::string bytes;
    QSize size;
    int tolerance;  // per channel, at the pixel checked
};

QImage sample() {
    QImage image = flat(13, 7, QColor(200, 40, 10));
    // The blue corner lies away from the middle pixel (6, 3), the one the decoding test compares.
    image.setPixelColor(0, 0, QColor(0, 0, 255));
    return image;
}

// GoogleTest finds this overload by the argument's type and prints the short name instead of the
// raw image bytes.
void PrintTo(const Decodable& row, std::ostream* os) { *os << row.name; }

class DecodeFormat : public ::testing::TestWithParam<Decodable> {};

TEST_P(DecodeFormat, DecodesSizeAndColour) {
    const auto& p = GetParam();
    const auto decoded = decode_image(p.bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error_message();
    EXPECT_EQ(decoded->size(), p.size);
    // Among the rows only the GIF is 1x1, so that size stands for pure red; the others show the
    // base colour of sample().
    const QColor expected = p.size == QSize(1, 1) ? QColor(255, 0, 0) : QColor(200, 40, 10);
    EXPECT_LE(max_deviation(decoded->copy(p.size.width() / 2, p.size.height() / 2, 1, 1), expected), p.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecodeFormat,
                         ::testing::Values(Decodable{"Png", encode_as(sample(), "png"), {13, 7}, 0},
                                           Decodable{"Jpeg", encode_as(sample(), "jpeg"), {13, 7}, 12},  // lossy
                                           Decodable{"Gif", kRedGif, {1, 1}, 0},
                                           Decodable{"Bmp", encode_as(sample(), "bmp"), {13, 7}, 0}),
                         [](const auto& row) { return std::string(row.param.name); });

struct Refused {
    const char* name;
    std::string bytes;
};

void PrintTo(const Refused& row, std::ostream* os) { *os << row.name; }

class DecodeRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(DecodeRefuses, WithAnError) {
    // The budget is 67108864 bytes, while 60000 x 60000 pixels of four bytes need 14.4 billion.
    // The 50x50 and 4x4 images would fit easily, so they must be refused for their content.
    const auto decoded = decode_image(GetParam().bytes, 64u << 20);
    ASSERT_FALSE(decoded.ok());
    EXPECT_FALSE(decoded.error_message().empty());
}

// The PNG signature and header chunk take 33 bytes, so the cut at 60 leaves the header whole and
// damages what follows. The PPM is a complete image that Qt itself wrote, refused for its format.
INSTANTIATE_TEST_SUITE_P(
    Inputs, DecodeRefuses,
    ::testing::Values(Refused{"Empty", ""}, Refused{"Garbage", "this is not an image at all, just text"},
                      Refused{"TruncatedPng", encode_as(flat(50, 50, Qt::red), "png").substr(0, 60)},
                      Refused{"HugeDeclaredPng", png_declaring(60000)},
                      Refused{"HugeDeclaredBmp", bmp_declaring(60000)},
                      Refused{"OtherFormatPpm", encode_as(flat(4, 4, Qt::red), "ppm")}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(DecodeImage, LimitIsTheCallersBudget) {
    const std::string png = encode_as(flat(100, 100, Qt::green), "png");
    // The limit counts decoded bytes, not file bytes, and is inclusive: 40000 is just enough and
    // 39999 is refused.
    EXPECT_TRUE(decode_image(png, 100 * 100 * 4).ok());
    EXPECT_FALSE(decode_image(png, 100 * 100 * 4 - 1).ok());
}

TEST(EncodePng, RoundTripsEveryPixel) {
    QImage image(31, 17, QImage::Format_ARGB32);
    // The fixed seed repeats the same pixels on each run. Alpha is random as well, so colours
    // under transparent pixels must survive too.
    std::mt19937 gen(7);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, gen());
    const auto png = encode_png(image);
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
    const auto back = decode_image(*png);
    ASSERT_TRUE(back.ok());
    // QImage equality also compares the pixel format, so the decoded image is brought to the
    // format of the original first.
    EXPECT_EQ(back->convertToFormat(QImage::Format_ARGB32), image);
    EXPECT_FALSE(encode_png(QImage()).ok());
}

struct Sizes {
    const char* name;
    QSize in;
    QSize out;
};

void PrintTo(const Sizes& row, std::ostream* os) { *os << row.name; }

class ResizeSize : public ::testing::TestWithParam<Sizes> {};

// A flat image has one right answer at any size and proportion.
TEST_P(ResizeSize, ExactSizeAndFlatStaysFlat) {
    const auto& p = GetParam();
    for (QColor colour : {QColor(10, 120, 250), QColor(90, 30, 200, 128)}) {
        const QImage out = resize_lanczos(flat(p.in.width(), p.in.height(), colour), p.out.width(), p.out.height());
        ASSERT_EQ(out.size(), p.out);
        // Eight-bit premultiplied storage can cost one step: 200 at alpha 128 becomes 100 and
        // comes back as 199. Opaque colours have no such loss and must match exactly.
        EXPECT_LE(max_deviation(out, colour), colour.alpha() == 255 ? 0 : 1);
    }
}

// The rows cover both directions at once, as in WideToTall, which shrinks the width 30 times while
// the height grows from 4 to 70.
INSTANTIATE_TEST_SUITE_P(Proportions, ResizeSize,
                         ::testing::Values(Sizes{"Same", {40, 30}, {40, 30}}, Sizes{"Shrink", {300, 200}, {64, 64}},
                                           Sizes{"Grow", {5, 3}, {80, 80}}, Sizes{"WideToTall", {90, 4}, {3, 70}},
                                           Sizes{"OnePixel", {1, 1}, {9, 5}}, Sizes{"ToOnePixel", {77, 33}, {1, 1}}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(ResizeLanczos, StretchKeepsLeftAndRightApart) {
    QImage image = flat(40, 10, Qt::red, QImage::Format_RGB32);
    for (int y = 0; y < 10; ++y)
        for (int x = 20; x < 40; ++x) image.setPixelColor(x, y, Qt::blue);
    // Halving the width puts the colour border at output column 10. Column 5 is centred on source
    // 11, and even a three-lobe filter, reaching six source pixels here, stops at 17, still in the
    // red; column 14 mirrors this in the blue.
    const QImage out = resize_lanczos(image, 20, 60);
    ASSERT_EQ(out.size(), QSize(20, 60));
    for (int y = 0; y < 60; ++y) {
        EXPECT_EQ(out.pixelColor(0, y), QColor(Qt::red));
        EXPECT_EQ(out.pixelColor(5, y), QColor(Qt::red));
        EXPECT_EQ(out.pixelColor(14, y), QColor(Qt::blue));
        EXPECT_EQ(out.pixelColor(19, y), QColor(Qt::blue));
        // Every row is the same: the image does not vary vertically.
        EXPECT_EQ(std::memcmp(out.constScanLine(y), out.constScanLine(0), 20 * 4), 0) << "row " << y;
    }
}

TEST(ResizeLanczos, ShrinkingAPatternKeepsItsMean) {
    // A one-pixel checkerboard shrunk by 4 is mid-grey everywhere; random noise
    // shrunk by 3 keeps its mean.
    QImage board(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) board.setPixelColor(x, y, (x + y) % 2 ? Qt::white : Qt::black);
    const QImage grey = resize_lanczos(board, 16, 16);
    // Inside, mid-grey to rounding; at the edges the repeated edge pixel
    // breaks the pattern a little.
    EXPECT_LE(max_deviation(grey.copy(2, 2, 12, 12), QColor(128, 128, 128)), 1);
    EXPECT_LE(max_deviation(grey, QColor(128, 128, 128)), 4);

    QImage noise(90, 60, QImage::Format_Grayscale8);
    std::mt19937 gen(11);
    double in_sum = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 90; ++x) {
            const int v = static_cast<int>(gen() % 256);
            // Writing through scanLine respects the row padding: Qt aligns rows to four bytes, so
            // 90 grey pixels occupy 92.
            noise.scanLine(y)[x] = static_cast<uchar>(v);
            in_sum += v;
        }
    const QImage small = resize_lanczos(noise, 30, 20);
    double out_sum = 0;
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) out_sum += qGray(small.pixel(x, y));
    // The divisors are the pixel counts, 30 * 20 and 90 * 60. The tolerance leaves room for
    // rounding and for edge pixels that weigh differently.
    EXPECT_NEAR(out_sum / 600, in_sum / 5400, 1.0);
}

TEST(ResizeLanczos, TransparentPixelsLendNoColour) {
    // Left half opaque red, right half fully transparent but green underneath:
    // without premultiplying, green would bleed into the red edge.
    QImage image = flat(20, 20, QColor(0, 255, 0, 0));
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 10; ++x) image.setPixelColor(x, y, QColor(255, 0, 0));
    const QImage out = resize_lanczos(image, 33, 7);
    for (int y = 0; y < out.height(); ++y) {
        for (int x = 0; x < out.width(); ++x) {
            const QColor c = out.pixelColor(x, y);
            // A fully transparent pixel shows no colour, so whatever green it stores is of no
            // concern.
            if (c.alpha() > 0) {
                EXPECT_LE(c.green(), 1) << x << "," << y;
            }
        }
    }
    // The outermost columns lie far from the border in the middle, so they must keep full and zero
    // alpha without any blending.
    EXPECT_EQ(out.pixelColor(0, 3).alpha(), 255);
    EXPECT_EQ(out.pixelColor(32, 3).alpha(), 0);
}

TEST(ResizeLanczos, NullOrEmptyGivesNull) {
    // A null source, a zero width and a negative height each give a null image, which callers can
    // test with isNull().
    EXPECT_TRUE(resize_lanczos(QImage(), 10, 10).isNull());
    EXPECT_TRUE(resize_lanczos(flat(4, 4, Qt::red), 0, 10).isNull());
    EXPECT_TRUE(resize_lanczos(flat(4, 4, Qt::red), 10, -1).isNull());
}

}  // namespace
}  // namespace dorvane::util
