/*
 * Checks the ESC/POS driver's output byte for byte: style changes, single commands, line wrapping
 * and images. Most tests set a style on a CaptureDriver, clear the record and then print, so that
 * only the output of the call in question is compared. The default style is upside down, which
 * reverses the order of lines and bands, so tests that want the normal order call
 * setReverse(false) first. Where the split into transmissions matters, the list of transmissions
 * is compared; otherwise the joined bytes are, and images are decoded back into dots.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "escpos_capture.h"

using namespace dovrel_test;
using ulvo::Dovrel::Types::Barcode;
using ulvo::Dovrel::Types::Style;

namespace {

// Builds the expected record for printed text: one transmission per line, each closed by 0x0A. A
// line feed inside a text stays where it is.
std::vector<Bytes> lines(std::initializer_list<std::string> texts)
{
    std::vector<Bytes> out;
    for (const std::string& t : texts) {
        Bytes b(t.begin(), t.end());
        b.push_back(0x0A);
        out.push_back(b);
    }
    return out;
}

TEST(EscPosStyle, OnlyChangedFieldsAreSent)
{
    CaptureDriver d;
    // A new driver already holds the default style, so setting an equal one sends nothing.
    Style s;
    d.setStyle(s);
    EXPECT_TRUE(d.transmissions.empty());

    s.setReverse(false);
    d.setStyle(s);
    EXPECT_EQ(d.transmissions, (std::vector<Bytes>{{0x1B, 0x7B, 0x00}}));

    d.clear();
    // Size 1 is sent as 0x11, the same value in both halves of the byte. The three changed fields
    // go out in one transmission, and the unchanged ones are left out.
    s.setType(Style::B);
    s.setSize(1);
    s.setAlign(Style::Center);
    d.setStyle(s);
    EXPECT_EQ(d.transmissions, (std::vector<Bytes>{{0x1B, 0x4D, 0x01, 0x1D, 0x21, 0x11, 0x1B, 0x61, 0x01}}));
    EXPECT_EQ(d.getStyle().toJson(), s.toJson());

    // Every field, in order: font, spacing, size, justification, bold, underline, upside-down.
    d.clear();
    // Differs from the current style in every field, so all seven commands appear. Values too
    // large are cut down: spacing 0x105 is sent as 0x05 and size 0x13 as 0x33, its low half twice.
    // The unknown alignment 5 is sent as 0.
    Style all;
    all.setSpace(0x105);
    all.setSize(0x13);
    all.setAlign(Style::Align(5));
    all.setBold(true);
    all.setUnderlined(true);
    d.setStyle(all);
    EXPECT_EQ(d.sent(), (Bytes{0x1B, 0x4D, 0x00, 0x1B, 0x20, 0x05, 0x1D, 0x21, 0x33, 0x1B, 0x61, 0x00,
                               0x1B, 0x45, 0x01, 0x1B, 0x2D, 0x01, 0x1B, 0x7B, 0x01}));

    // An equal style transmits only what was already waiting.
    d.clear();
    d.sendRaw({0x07});
    d.setStyle(all);
    EXPECT_EQ(d.transmissions, (std::vector<Bytes>{{0x07}}));
}

TEST(EscPosCommands, DefaultsFeedCutBarcodeHex)
{
    CaptureDriver d;
    Style s;
    s.setReverse(false);
    s.setBold(true);
    d.setStyle(s);
    d.clear();
    d.setDefaults();
    // ESC @ resets the printer, which also ends bold, so no command for that follows. Upside-down
    // printing is on in the default style but not after a reset, so it has to be switched on
    // again.
    EXPECT_EQ(d.transmissions, (std::vector<Bytes>{{0x1B, 0x40}, {0x1B, 0x7B, 0x01}}));
    EXPECT_EQ(d.getStyle().toJson(), Style().toJson());

    d.clear();
    // The count is sent as one byte: 300 - 256 = 44, or 0x2C.
    d.feed(300);
    d.cut(true);
    d.cut(false);
    EXPECT_EQ(d.transmissions, (std::vector<Bytes>{{0x1B, 0x64, 0x2C}, {0x1D, 0x56, 0x30}, {0x1D, 0x56, 0x31}}));

    d.clear();
    // The third byte is the place of the readable text, 2 for "under" and 3 for "both". The
    // symbology is at index 14, followed by the length 3, the characters and a closing zero. The
    // loop below relies on these two positions.
    d.printBarcode(Barcode("ABC", "CODE128", "under"));
    EXPECT_EQ(d.transmissions, (std::vector<Bytes>{{0x1D, 0x48, 0x02, 0x1D, 0x66, 0x00, 0x1D, 0x68, 0xA2, 0x1D,
                                                    0x77, 0x02, 0x1D, 0x6B, 0x49, 0x03, 0x41, 0x42, 0x43, 0x00}}));
    const std::pair<const char*, uint8_t> symbologies[] = {{"UPCA", 65}, {"UPCE", 66}, {"JAN13", 67},
        {"JAN8", 68}, {"CODE39", 69}, {"ITF", 70}, {"CODABAR", 71}, {"CODE93", 72}, {"CODE32", 90}};
    for (const auto& [name, m] : symbologies) {
        d.clear();
        d.printBarcode(Barcode("1", name, "both"));
        EXPECT_EQ(d.sent()[2], 3);
        EXPECT_EQ(d.sent()[14], m) << name;
    }

    d.clear();
    EXPECT_THROW(d.verify(), std::invalid_argument);
    d.printHex("414");  // odd: "0414"
    EXPECT_EQ(d.transmissions, (std::vector<Bytes>{{0x04, 0x14, 0x0A}}));
}

TEST(EscPosText, WrapsByDotsOnTheTL60)
{
    CaptureDriver d(kTL60);
    Style s;
    s.setReverse(false);
    d.setStyle(s);
    d.clear();
    const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
    d.printString(thirty);
    // 412 / 18 gives 22 whole characters, so the 30 letters split into 22 and 8.
    EXPECT_EQ(d.transmissions, lines({thirty.substr(0, 22), thirty.substr(22)}));

    d.clear();
    // A text that fills the line exactly must not be followed by an empty line.
    d.printString(std::string(22, 'x'));
    EXPECT_EQ(d.transmissions, lines({std::string(22, 'x')}));

    d.clear();
    d.printString("");
    EXPECT_EQ(d.transmissions, (std::vector<Bytes>{{0x0A}}));

    // A line feed counts as a character and does not restart the count.
    d.clear();
    d.printString(std::string(20, 'a') + "\nbbb");
    // 20 letters, the line feed and one "b" make up the 22 characters of the first line.
    EXPECT_EQ(d.transmissions, lines({std::string(20, 'a') + "\nb", "bb"}));

    // Size 1 doubles the character width to 36 dots: 412 / 36 leaves 11 a line, so 30 characters
    // need 11, 11 and 8.
    s.setSize(1);
    d.setStyle(s);
    d.clear();
    d.printString(thirty);
    EXPECT_EQ(d.transmissions, lines({thirty.substr(0, 11), thirty.substr(11, 11), thirty.substr(22)}));

    // Font B with spacing: (14 + 2) dots a character, 25 a line.
    s.setSize(0);
    s.setType(Style::B);
    s.setSpace(2);
    d.setStyle(s);
    d.clear();
    d.printString(std::string(26, 'z'));
    EXPECT_EQ(d.transmissions, lines({std::string(25, 'z'), "z"}));

    // Upside down, the second line goes out first.
    s.setDefaults();
    d.setStyle(s);
    d.clear();
    d.printString(thirty);
    EXPECT_EQ(d.transmissions, lines({thirty.substr(22), thirty.substr(0, 22)}));
}

TEST(EscPosText, BufferNeverGrowsPastItsSize)
{
    for (Geometry g : {kTL60, kMPlus2}) {
        CaptureDriver d(g);
        // A size so large that every character is a line of its own, and a
        // spacing that lets a whole text fit on one line.
        Style s;
        s.setReverse(false);
        // With width 0 and no spacing a line never fills up, so the 5000 characters stay on one
        // line and only the buffer size splits them.
        s.setType(Style::FontType(9));  // unknown font: width 0
        d.setStyle(s);
        d.clear();
        const std::string text(5000, 'q');
        d.printString(text);
        EXPECT_LE(d.largestBuffer, g.bufferSize);
        EXPECT_FALSE(d.capacityChanged);
        Bytes expected(text.begin(), text.end());
        expected.push_back(0x0A);
        EXPECT_EQ(d.sent(), expected);
        // Rounds up: 5001 bytes with the final line feed take 10 transmissions of at most 512
        // bytes, or 5 of at most 1024.
        EXPECT_EQ(d.transmissions.size(), (5001 + g.bufferSize - 1) / g.bufferSize);
        EXPECT_EQ(d.transmissions.front().size(), g.bufferSize);
    }
}

// A 16 × 30 test image: row y has dot x black when (x + y) % 3 == 0.
std::vector<uint8_t> pattern(uint32_t width, uint32_t height)
{
    // Rows are packed without gaps, eight dots to a byte with the leftmost in the highest bit, so
    // the width must be a multiple of 8. Dot 9 of row 0 is 0x40 in the second byte.
    std::vector<uint8_t> data(width / 8 * height, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if ((x + y) % 3 == 0)
                data[y * (width / 8) + x / 8] |= uint8_t(0x80 >> (x % 8));
    return data;
}

TEST(EscPosImage, BandsInOrderWithWhitePadding)
{
    for (bool reverse : {false, true}) {
        CaptureDriver d(kTL60);
        Style s;
        s.setReverse(reverse);
        d.setStyle(s);
        d.clear();
        const uint32_t width = 16, height = 30;
        d.printImgBuffer(pattern(width, height), width, height);
        // Line spacing, two bands, the end: one transmission each.
        ASSERT_EQ(d.transmissions.size(), 4u);
        EXPECT_EQ(d.transmissions[0], (Bytes{0x1B, 0x33, 0x18}));
        // Five header bytes, three for each of the 16 columns and three for the closing feed: 56
        // in all.
        EXPECT_EQ(d.transmissions[1].size(), 5 + 3 * width + 3);
        EXPECT_EQ(d.transmissions[3], (Bytes{0x1B, 0x32, 0x1B, 0x64, 0x00}));
        const Raster r = rasterFromBands(d.sent(), reverse);
        ASSERT_EQ(r.width, width);
        // 30 rows need two bands of 24, so 18 white rows are added below the image.
        ASSERT_EQ(r.height, 48u);
        for (uint32_t y = 0; y < r.height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                ASSERT_EQ(r.rows[y][x], y < height && (x + y) % 3 == 0) << reverse << " " << x << "," << y;
        // The bottom band (18 white rows added) comes first when upside down.
        const Bytes& first = d.transmissions[1];
        // In normal order rows 0, 3 and 6 are black in column 0: 0x80 + 0x10 + 0x02 = 0x92. Upside
        // down the band starts at row 24, where rows 24 and 27 give 0x80 + 0x10 = 0x90, and row 30
        // is already padding.
        EXPECT_EQ(first[5], reverse ? 0x90 : 0x92);  // column 0, rows 0-7 of its band
        // Rows 18 and 21 are black: 0x20 + 0x04 = 0x24.
        EXPECT_EQ(first[7], reverse ? 0x00 : 0x24);  // column 0, rows 16-23 (white below row 29)
    }
}

TEST(EscPosImage, RefusalsSendLittleOrNothing)
{
    CaptureDriver d(kTL60);
    try {
        // The size check divides first, 12 / 8 = 1, so 48 bytes are enough for 24 rows and the
        // call gets as far as the width check. That comes after the line spacing command, which is
        // why those three bytes are sent.
        d.printImgBuffer(std::vector<uint8_t>(2 * 24), 12, 24);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Image width must be multiple of 8");
    }
    EXPECT_EQ(d.sent(), (Bytes{0x1B, 0x33, 0x18}));

    d.clear();
    try {
        // 416 is a multiple of 8, so it passes that check and fails only on the 412 dots of the
        // TL60.
        d.printImgBuffer(std::vector<uint8_t>(52 * 24), 416, 24);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Width can not be larger than 412");
    }
    EXPECT_EQ(d.sent(), (Bytes{0x1B, 0x33, 0x18}));

    // A buffer shorter than width / 8 × height: nothing at all.
    d.clear();
    // One byte fewer than the 2 * 24 needed. This is checked before anything is written, so the
    // buffer must be empty too, or the next print would carry leftovers.
    EXPECT_THROW(d.printImgBuffer(std::vector<uint8_t>(2 * 24 - 1), 16, 24), std::invalid_argument);
    EXPECT_THROW(d.printImgBuffer({}, 8, 1), std::invalid_argument);
    EXPECT_TRUE(d.sent().empty());
    EXPECT_TRUE(d.pending().empty());

    // Height 0: no band, no check.
    d.printImgBuffer({}, 13, 0);
    EXPECT_EQ(d.sent(), (Bytes{0x1B, 0x33, 0x18, 0x1B, 0x32, 0x1B, 0x64, 0x00}));
}

TEST(EscPosImage, WideImageCutByBufferThresholdKeepsOrder)
{
    CaptureDriver d(kTL60);  // 512-byte buffer, a 408-dot band takes 1229 bytes
    Style s;
    s.setReverse(false);
    d.setStyle(s);
    d.clear();
    // 408 is the largest multiple of 8 within 412 dots. Each band is bigger than the buffer and
    // has to go out in pieces, so the joined bytes are decoded rather than single transmissions.
    // The 50 rows fill three bands, 72 rows with padding.
    d.printImgBuffer(pattern(408, 50), 408, 50);
    EXPECT_LE(d.largestBuffer, 512u);
    const Raster r = rasterFromBands(d.sent(), false);
    ASSERT_EQ(r.height, 72u);
    for (uint32_t y = 0; y < r.height; ++y)
        for (uint32_t x = 0; x < 408; ++x)
            ASSERT_EQ(r.rows[y][x], y < 50 && (x + y) % 3 == 0);
}

} // namespace
