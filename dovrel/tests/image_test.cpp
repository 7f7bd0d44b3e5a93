// Image files to 1-bit rasters, against ImageMagick's Rec. 709 luma
// threshold for PNGs of every colour type and against the BMP's own rows.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <random>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "Image.h"
#include "Mosquitto.h"
#include "TempDir.h"
#include "png_writer.h"

using ulvo::Dovrel::Image;
using ulvo::Dovrel::Image_close;
using ulvo::Dovrel::Image_open;
using dovreltest::writeBlackPng;

namespace {

struct Rgba {
    uint8_t r, g, b, a;
};

// The pixel count must equal width times height, because at() does not check its index.
struct Picture {
    int width, height;
    std::vector<Rgba> pixels;  // rows top first
    const Rgba& at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

// The assertion only leaves this helper, so a failed command marks the test as failed while the
// test body carries on. Standard error is folded into the output so that the message shows the
// tool's complaint.
void run(const std::string& command)
{
    int status = -1;
    const std::string out = testsupport::runCommand(command + " 2>&1", &status);
    ASSERT_EQ(status, 0) << command << ": " << out;
}

// The weights add up to 1, so white stays at 255 and the result can be held against the same 0 to
// 255 threshold as a plain grey.
double luma(double r, double g, double b) { return r * 0.2126 + g * 0.7152 + b * 0.0722; }

// Random pixels whose grey, laid on white, is at least 4 away from the
// threshold, so that rounding in either converter cannot change a dot.
Picture randomPicture(int width, int height, bool alpha, bool grey, unsigned seed)
{
    // A fixed seed gives the same picture on each run, so a failure can be repeated.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Picture p{width, height, {}};
    // Colours too near the threshold are drawn again, so the loop runs until enough are accepted
    // and not a fixed number of times.
    while (p.pixels.size() < size_t(width) * height) {
        Rgba c{uint8_t(byte(random)), uint8_t(byte(random)), uint8_t(byte(random)),
               uint8_t(alpha ? byte(random) : 255)};
        if (grey)
            c.g = c.b = c.r;
        const double a = c.a / 255.0;
        // Each channel is blended with white before the luma is taken. Black at alpha 128 gives
        // 255 * (1 - 128 / 255) = 127, only 0.5 from the threshold, so it is rejected. Of the
        // opaque greys, 124 to 131 are rejected, while 123 and 132 are 4.5 away and stay.
        const double l = luma(c.r * a + 255 * (1 - a), c.g * a + 255 * (1 - a), c.b * a + 255 * (1 - a));
        if (std::fabs(l - 127.5) >= 4)
            p.pixels.push_back(c);
    }
    return p;
}

// A palette picture: 16 colours, each far from the threshold.
Picture palettePicture(int width, int height)
{
    // Every pixel is picked from these 16 colours, so the picture fits a PNG palette without any
    // colour being changed, and the distance from the threshold survives.
    const Picture colours = randomPicture(16, 1, false, false, 7);
    std::mt19937 random(11);
    Picture p{width, height, {}};
    for (int i = 0; i < width * height; ++i)
        p.pixels.push_back(colours.pixels[random() % 16]);
    return p;
}

// Alpha is written even for opaque pictures, so one source format serves all variants and the
// convert options decide what is kept. The stream closes on return, so a command run next sees the
// whole file.
void writePam(const Picture& p, const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    out << "P7\nWIDTH " << p.width << "\nHEIGHT " << p.height << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    for (const Rgba& c : p.pixels)
        out.put(char(c.r)).put(char(c.g)).put(char(c.b)).put(char(c.a));
}

// A thresholded PGM (P5, ImageMagick writes it much faster than a PBM) as a
// raster: (width + 7) / 8 bytes a row, MSB left, 1 for a black pixel.
std::vector<uint8_t> readThresholded(const std::string& path, int& width, int& height)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> width >> height >> maxval;
    // Takes the single whitespace byte after the maximum value. Left in place, it would be read as
    // the first pixel and shift all the others by one.
    in.get();
    EXPECT_EQ(magic, "P5");
    EXPECT_EQ(maxval, 255);
    const int rowBytes = (width + 7) / 8;
    std::vector<uint8_t> bits(size_t(rowBytes) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // At the end of the file get() returns -1, which is neither 0 nor 255, so a file that
            // is too short fails here and is not taken for white.
            const int grey = in.get();
            EXPECT_TRUE(grey == 0 || grey == 255) << grey;
            // Dot 10 of a row, for example, lands in byte 10 / 8 = 1 under the mask 0x80 >> 2 =
            // 0x20.
            if (grey == 0)
                bits[size_t(y) * rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    return bits;
}

// Bits beyond the width carry no meaning.
std::vector<uint8_t> masked(std::vector<uint8_t> bits, int width)
{
    const int rowBytes = (width + 7) / 8;
    // Starts at the last byte of the first row and steps a whole row at a time. For width 37 the
    // remainder is 5, so the mask is 0xFF << 3 cut to a byte, 0xF8, which keeps the five left
    // dots. A width that is a multiple of 8 has no spare bits and is left alone.
    if (width % 8)
        for (size_t i = size_t(rowBytes) - 1; i < bits.size(); i += size_t(rowBytes))
            bits[i] &= uint8_t(0xFF << (8 - width % 8));
    return bits;
}

// PNG colour type (byte 25) and bit depth (byte 24) of the IHDR.
std::pair<int, int> pngKind(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The 8 byte signature, the chunk length and type, and the width and height take 24 bytes,
    // which puts the depth and colour type last in this buffer. It starts zeroed, so a missing or
    // short file gives a pair that matches no variant's depth. The pair holds the colour type
    // first, the reverse of the file's order.
    char header[26] = {};
    in.read(header, sizeof header);
    return {uint8_t(header[25]), uint8_t(header[24])};
}

class ImageFiles : public ::testing::Test {
protected:
    testsupport::TempDir dir;
};

// Each picture goes to PNG once and then takes two ways to a raster, through Image_open and
// through ImageMagick's own threshold, and the two must agree dot for dot.
TEST_F(ImageFiles, PngOfEveryColourTypeMatchesImageMagickThreshold)
{
    struct Variant {
        const char* name;
        Picture picture;
        const char* format;  // ImageMagick output options
        // What the written PNG's header must show, not an instruction to ImageMagick.
        int colourType, depth;
    };
    // 37 dots need 5 bytes a row with 3 bits to spare, so the row padding is exercised as well.
    const int w = 37, h = 23;
    const Variant variants[] = {
        {"rgb", randomPicture(w, h, false, false, 1), "-alpha off PNG24:", 2, 8},
        {"rgb16", randomPicture(w, h, false, false, 2), "-alpha off -depth 16 PNG48:", 2, 16},
        {"rgba", randomPicture(w, h, true, false, 3), "PNG32:", 6, 8},
        {"rgba16", randomPicture(w, h, true, false, 4), "-depth 16 PNG64:", 6, 16},
        {"grey", randomPicture(w, h, false, true, 5), "-alpha off -define png:color-type=0 -depth 8 PNG:", 0, 8},
        {"grey16", randomPicture(w, h, false, true, 6), "-alpha off -define png:color-type=0 -define png:bit-depth=16 -depth 16 PNG:", 0, 16},
        {"greyalpha", randomPicture(w, h, true, true, 7), "-define png:color-type=4 -depth 8 PNG:", 4, 8},
        {"palette", palettePicture(w, h), "-alpha off PNG8:", 3, 8},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const std::string source = dir.file(std::string(v.name) + ".pam");
        const std::string png = dir.file(std::string(v.name) + ".png");
        const std::string pgm = dir.file(std::string(v.name) + ".pgm");
        writePam(v.picture, source);
        run(std::string("convert '") + source + "' " + v.format + "'" + png + "'");
        // ImageMagick may choose another PNG type than the one wanted. Without this check a
        // variant could pass without testing the kind of file it is named after.
        EXPECT_EQ(pngKind(png), std::make_pair(v.colourType, v.depth));
        // Transparency is laid on white before the threshold, the same rule randomPicture uses to
        // keep its pixels away from it.
        run("convert '" + png + "' -background white -alpha remove -grayscale Rec709Luma -threshold 50% -depth 8 '" + pgm + "'");

        int ow = 0, oh = 0;
        const std::vector<uint8_t> expected = readThresholded(pgm, ow, oh);
        Image image;
        ASSERT_EQ(Image_open(png, image), 0);
        EXPECT_EQ(image.width, w);
        EXPECT_EQ(image.height, h);
        EXPECT_EQ(ow, w);
        EXPECT_EQ(masked(image.bits, w), masked(expected, w));
        // Closing must leave an empty image with zero sizes, not just release the raster.
        Image_close(image);
        EXPECT_TRUE(image.bits.empty());
        EXPECT_EQ(image.width, 0);
        EXPECT_EQ(image.height, 0);
    }
}

TEST_F(ImageFiles, GreenIsLightRedIsDark)
{
    // 9 pixels so that the second row byte is used too.
    Picture p{9, 2, {}};
    // With 9 pixels a row the colours alternate across the row end: pixel 8 is green and closes
    // the first row, pixel 9 is red and opens the second.
    for (int i = 0; i < 18; ++i)
        p.pixels.push_back(i % 2 ? Rgba{255, 0, 0, 255} : Rgba{0, 255, 0, 255});
    writePam(p, dir.file("gr.pam"));
    run("convert '" + dir.file("gr.pam") + "' -alpha off PNG24:'" + dir.file("gr.png") + "'");
    Image image;
    ASSERT_EQ(Image_open(dir.file("gr.png"), image), 0);
    ASSERT_EQ(image.bits.size(), 4u);
    EXPECT_EQ(image.bits[0], 0x55);  // red (grey 54) black, green (grey 182) white
    // Only the left bit of a row's second byte belongs to the picture, so the other seven are not
    // looked at.
    EXPECT_EQ(image.bits[1] & 0x80, 0);
    EXPECT_EQ(image.bits[2], 0xAA);  // the second row starts on its own byte, red first
    EXPECT_EQ(image.bits[3] & 0x80, 0x80);
}

// A 24-bit BMP written by hand, top-down when asked (negative height).
void writeBmp(const Picture& p, const std::string& path, bool topDown)
{
    // Rows are padded to a multiple of four bytes: 13 pixels take 39, and (39 + 3) & ~3 gives 40.
    const uint32_t stride = (uint32_t(p.width) * 3 + 3) & ~3u;
    const uint32_t dataSize = stride * uint32_t(p.height);
    // The two headers take 14 + 40 = 54 bytes. Everything starts at zero, so the header fields not
    // set below, such as the compression, and the row padding need no writing.
    std::vector<uint8_t> b(54 + dataSize, 0);
    auto le32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = uint8_t(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    le32(2, uint32_t(b.size()));
    le32(10, 54);
    le32(14, 40);
    le32(18, uint32_t(p.width));
    // A negative height is stored in two's complement, so -5 becomes 0xFFFFFFFB.
    le32(22, topDown ? uint32_t(-p.height) : uint32_t(p.height));
    b[26] = 1;
    b[28] = 24;
    le32(34, dataSize);
    for (int r = 0; r < p.height; ++r) {
        // File row r holds picture row y. In a bottom-up file of 5 rows, file row 0 takes picture
        // row 4.
        const int y = topDown ? r : p.height - 1 - r;
        for (int x = 0; x < p.width; ++x) {
            const Rgba& c = p.at(x, y);
            uint8_t* px = &b[54 + r * stride + x * 3];
            // BMP stores blue first, then green and red.
            px[0] = c.b;
            px[1] = c.g;
            px[2] = c.r;
        }
    }
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // caller opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

TEST_F(ImageFiles, BmpRowsInFileOrderRedDecides)
{
    // Red away from the threshold; green and blue opposite, so weighting would show.
    Picture p{13, 5, {}};  // 39 bytes a row, padded to 40
    std::mt19937 random(3);
    for (int i = 0; i < 13 * 5; ++i) {
        const bool dark = random() % 2;
        // The luma of the first colour is about 201 and that of the second about 49, so a
        // converter that weighted the channels would turn every dot the wrong way round.
        p.pixels.push_back(dark ? Rgba{20, 250, 250, 255} : Rgba{230, 0, 0, 255});
    }
    // ImageMagick writes the ordinary bottom-up file and gives, flipped, its rows in file order.
    writePam(p, dir.file("p.pam"));
    run("convert '" + dir.file("p.pam") + "' -alpha off BMP3:'" + dir.file("im.bmp") + "'");
    run("convert '" + dir.file("im.bmp") + "' -flip -channel R -separate +channel -threshold 50% -depth 8 '" + dir.file("im.pgm") + "'");
    int ow = 0, oh = 0;
    const std::vector<uint8_t> expected = readThresholded(dir.file("im.pgm"), ow, oh);

    Image image;
    ASSERT_EQ(Image_open(dir.file("im.bmp"), image), 0);
    EXPECT_EQ(image.width, 13);
    EXPECT_EQ(image.height, 5);
    EXPECT_EQ(masked(image.bits, 13), masked(expected, 13));
    // The first raster row is the picture's bottom row.
    EXPECT_EQ(bool(image.bits[0] & 0x80), p.at(0, 4).r < 128);

    // Our own files: bottom-up gives the same; top-down is stored top row first.
    writeBmp(p, dir.file("up.bmp"), false);
    Image up;
    ASSERT_EQ(Image_open(dir.file("up.bmp"), up), 0);
    EXPECT_EQ(masked(up.bits, 13), masked(expected, 13));
    writeBmp(p, dir.file("down.bmp"), true);
    Image down;
    ASSERT_EQ(Image_open(dir.file("down.bmp"), down), 0);
    // In a top-down file the first stored row is the picture's top row, so raster row y is
    // compared with picture row y, at 2 bytes for 13 dots.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x)
            EXPECT_EQ(bool(down.bits[size_t(y) * 2 + x / 8] & (0x80 >> (x % 8))), p.at(x, y).r < 128) << x << "," << y;
}

TEST_F(ImageFiles, RawRasterNamedBySize)
{
    // The length is given because the raster contains a zero byte, at which the literal would
    // otherwise end. 16 by 4 dots are 2 bytes times 4 rows, 8 bytes in all.
    const std::string raster("\x81\x42\x24\x18\xff\x00\x0f\xf0", 8);
    dir.write("logo_16x4.bin", raster);
    Image image;
    ASSERT_EQ(Image_open(dir.file("logo_16x4.bin"), image), 0);
    EXPECT_EQ(image.width, 16);
    EXPECT_EQ(image.height, 4);
    EXPECT_EQ(std::string(image.bits.begin(), image.bits.end()), raster);

    // One byte less than the name promises, which must give -4 and not a partly filled raster.
    dir.write("short_16x4.bin", raster.substr(0, 7));
    dir.write("nosize.bin", raster);
    dir.write("wide_16y4.bin", raster);
    // Sizes come from the file's own name, never from its folder's.
    ASSERT_EQ(::mkdir(dir.file("cache_x3_7").c_str(), 0700), 0);
    dir.write("cache_x3_7/wide_16y4.bin", raster);
    dir.write("cache_x3_7/plain.bin", raster);
    // The codes tell the causes apart: -1 for a file that is not there, -2 for a name without a
    // usable size, -4 for too little data.
    struct Case {
        const char* name;
        int result;
    } const cases[] = {
        {"short_16x4.bin", -4},
        {"nosize.bin", -2},
        {"wide_16y4.bin", -2},
        {"missing_16x4.bin", -1},
        {"cache_x3_7/wide_16y4.bin", -2},
        {"cache_x3_7/plain.bin", -2},
    };
    for (const Case& c : cases) {
        Image none;
        EXPECT_EQ(Image_open(dir.file(c.name), none), c.result) << c.name;
        EXPECT_TRUE(none.bits.empty()) << c.name;
    }
}

TEST_F(ImageFiles, FormatFromTheTextAfterTheLastDot)
{
    Picture p{8, 1, std::vector<Rgba>(8, Rgba{0, 0, 0, 255})};
    writePam(p, dir.file("p.pam"));
    run("convert '" + dir.file("p.pam") + "' -alpha off PNG24:'" + dir.file("p.png") + "'");
    struct Case {
        const char* name;
        int result;
    } const cases[] = {
        {"picture", -1},       // no dot
        {"picture.jpg", -1},
        {"picture.PNG", -1},   // case-sensitive
        {"picture.xpngx", 0},  // "png" anywhere after the dot
        {"pic.bmp.png", 0},
        {"pic.png.bmp", -1},   // a PNG read as BMP fails
        {"damaged.png", -2},
    };
    // 60 bytes still hold the signature and the header chunk, 33 bytes together, so the size can
    // be read but the file ends before its last chunk.
    run("cp '" + dir.file("p.png") + "' '" + dir.file("damaged.png") + "' && truncate -s 60 '" + dir.file("damaged.png") + "'");
    for (const Case& c : cases) {
        // The damaged file was prepared above and must not be replaced by a whole copy. The others
        // have identical contents, so only the name can make their results differ.
        if (std::string(c.name) != "damaged.png")
            run("cp '" + dir.file("p.png") + "' '" + dir.file(c.name) + "'");
        Image image;
        EXPECT_EQ(Image_open(dir.file(c.name), image), c.result) << c.name;
    }
}

// A picture wider than the printer is refused from its header or name, of
// every format; as wide as the printer is taken.
TEST_F(ImageFiles, WidthLimitCheckedBeforeDecoding)
{
    writeBlackPng(dir.file("over.png"), 392, 8);
    writeBlackPng(dir.file("fits.png"), 384, 8);
    run("convert -size 392x8 xc:black BMP3:'" + dir.file("over.bmp") + "'");
    run("convert -size 384x8 xc:black BMP3:'" + dir.file("fits.bmp") + "'");
    // At height 8 the raster has as many bytes as the picture has dots across: 392 / 8 * 8 = 392.
    // The data is therefore complete and only the width can cause the refusal.
    dir.write("over_392x8.bin", std::string(392, '\0'));
    dir.write("fits_384x8.bin", std::string(384, '\0'));
    struct Case {
        const char* name;
        int result;
    } const cases[] = {
        {"over.png", -2}, {"fits.png", 0}, {"over.bmp", -1}, {"fits.bmp", 0}, {"over_392x8.bin", -2}, {"fits_384x8.bin", 0},
    };
    for (const Case& c : cases) {
        Image image;
        EXPECT_EQ(Image_open(dir.file(c.name), image, 384), c.result) << c.name;
        EXPECT_EQ(image.bits.empty(), c.result != 0) << c.name;
        // The same file opens without the limit, which shows that the width and not a bad file
        // caused the refusal above. It also shows that an Image can be used again after a failed
        // open.
        EXPECT_EQ(Image_open(dir.file(c.name), image), 0) << c.name; // no limit of a printer
    }
}

TEST_F(ImageFiles, FifoDeviceAndOversizedRefusedAtOnce)
{
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo(dir.file("pipe.png").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("pipe_8x8.bin").c_str(), 0600), 0);
    // A device that delivers zeros without end, under a name that asks for just 8 bytes.
    ASSERT_EQ(::symlink("/dev/zero", dir.file("zero_8x8.bin").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("folder.bmp").c_str(), 0700), 0);
    // One byte over 8 MiB is refused and exactly 8 MiB is taken, although an 8 by 8 raster needs
    // only 8 bytes: the limit is on the file, and surplus data does no harm.
    run("truncate -s 8388609 '" + dir.file("big_8x8.bin") + "'");
    run("truncate -s 8388608 '" + dir.file("fits_8x8.bin") + "'");
    // Without a limit from the caller, 4096 dots across and 32768 rows are still the most taken.
    // The files lie on these bounds or one beyond.
    writeBlackPng(dir.file("wide.png"), 4097, 1);
    writeBlackPng(dir.file("tall.png"), 1, 32769);
    writeBlackPng(dir.file("tallest.png"), 1, 32768);
    run("convert -size 4097x1 xc:black BMP3:'" + dir.file("wide.bmp") + "'");
    run("convert -size 4096x2 xc:black PNG24:'" + dir.file("widest.png") + "'");

    struct Case {
        const char* name;
        int result;
    } const cases[] = {
        {"pipe.png", -2}, {"pipe_8x8.bin", -1}, {"zero_8x8.bin", -1}, {"folder.bmp", -1},
        {"big_8x8.bin", -1}, {"fits_8x8.bin", 0}, {"wide.png", -2}, {"tall.png", -2},
        {"wide.bmp", -1}, {"widest.png", 0}, {"tallest.png", 0},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        Image image;
        EXPECT_EQ(Image_open(dir.file(c.name), image), c.result) << c.name;
    }
    // Bounds the time of all the cases together. An open that blocks for good would hang the test
    // before it gets here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
