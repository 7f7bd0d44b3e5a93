// QR codes printed as bit images, read back by two independent decoders:
// zbarimg gives the exact bytes, ZXingReader the bytes and the level.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <qrcodegen.hpp>

#include "Mosquitto.h"
#include "TempDir.h"
#include "escpos_capture.h"

using namespace dovrel_test;
using ulvo::Dovrel::Types::QrCode;
using ulvo::Dovrel::Types::Style;

namespace {

constexpr uint32_t kQuiet = 16;  // four modules of white around the symbol

void writePgm(const Raster& r, const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << r.width + 2 * kQuiet << " " << r.height + 2 * kQuiet << "\n255\n";
    for (uint32_t y = 0; y < r.height + 2 * kQuiet; ++y)
        for (uint32_t x = 0; x < r.width + 2 * kQuiet; ++x) {
            const bool inside = y >= kQuiet && y < r.height + kQuiet && x >= kQuiet && x < r.width + kQuiet;
            out.put(inside && r.rows[y - kQuiet][x - kQuiet] ? char(0) : char(255));
        }
}

std::string hexOf(const std::string& text)
{
    std::string hex;
    char two[4];
    for (unsigned char c : text) {
        std::snprintf(two, sizeof two, "%02X ", c);
        hex += two;
    }
    if (!hex.empty())
        hex.pop_back();
    return hex;
}

// The value of a "Name:   value" line of ZXingReader's report.
std::string field(const std::string& report, const std::string& name)
{
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            const size_t start = line.find_first_not_of(' ', name.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "<no " + name + ">";
}

// The longest run of letters that still fits a symbol the TL60 can print
// (4 × size ≤ 412 dots: version 21), at the level.
std::string nearCapacity(qrcodegen::QrCode::Ecc ecc)
{
    auto fits = [ecc](size_t n) {
        const std::string text(n, 'q');
        try {
            qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(text.c_str()), ecc, 1, 21, -1, false);
            return true;
        } catch (const qrcodegen::data_too_long&) {
            return false;
        }
    };
    size_t good = 1, bad = 4096;
    while (bad - good > 1) {
        const size_t mid = (good + bad) / 2;
        (fits(mid) ? good : bad) = mid;
    }
    return std::string(good, 'q');
}

struct QrCase {
    std::string text;
    const char* level;   // name given to QrCode
    const char* zxing;   // level ZXingReader reports
};

void PrintTo(const QrCase& c, std::ostream* os)
{
    *os << "\"" << c.text.substr(0, 40) << "\" at \"" << c.level << "\"";
}

class PrintedQr : public ::testing::TestWithParam<std::tuple<QrCase, bool>> {};

TEST_P(PrintedQr, DecodesToTheTextAtTheLevelAsked)
{
    const auto& [c, reverse] = GetParam();
    CaptureDriver d(kTL60);
    Style s;
    s.setReverse(reverse);
    d.setStyle(s);
    d.clear();
    d.printQR(QrCode(c.text, c.level));
    EXPECT_LE(d.largestBuffer, kTL60.bufferSize);
    const Raster r = rasterFromBands(d.sent(), reverse);
    EXPECT_EQ(r.width % 8, 0u);
    EXPECT_EQ(r.height % 24, 0u);

    testsupport::TempDir dir;
    writePgm(r, dir.file("qr.pgm"));
    int status = -1;
    const std::string zbar =
        testsupport::runCommand("zbarimg --raw -q -Sbinary '" + dir.file("qr.pgm") + "' 2>/dev/null", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(zbar, c.text);

    const std::string zxing = testsupport::runCommand("ZXingReader '" + dir.file("qr.pgm") + "'", &status);
    EXPECT_EQ(field(zxing, "Bytes"), hexOf(c.text));
    EXPECT_EQ(field(zxing, "EC Level"), c.zxing);
    // The symbol's corners where the dark dots end: no quiet zone was printed
    // and the decoder finds the symbol at the printed size.
    uint32_t side = 0;
    for (uint32_t x = 0; x < r.width; ++x)
        if (r.rows[0][x])
            side = x + 1;
    const uint32_t a = kQuiet, b = kQuiet + side;  // the reader gives the far edges exclusive
    EXPECT_EQ(field(zxing, "Position"), std::to_string(a) + "x" + std::to_string(a) + " " + std::to_string(b) + "x"
                                            + std::to_string(a) + " " + std::to_string(b) + "x" + std::to_string(b)
                                            + " " + std::to_string(a) + "x" + std::to_string(b) + " ");
}

std::vector<QrCase> cases()
{
    return {
        {"1", "l", "L"},
        {"Grüße — Καλημέρα — 日本", "m", "M"},
        {"https://example.org/tickets?id=12345&zone=A", "q", "Q"},
        {std::string("a\0b", 3), "", "M"},
        {"ULVO-TICKET-000123", "h", "H"},
        {nearCapacity(qrcodegen::QrCode::Ecc::LOW), "low", "L"},
        {nearCapacity(qrcodegen::QrCode::Ecc::MEDIUM), "medium", "M"},
        {nearCapacity(qrcodegen::QrCode::Ecc::QUARTILE), "quartile", "Q"},
        {nearCapacity(qrcodegen::QrCode::Ecc::HIGH), "high", "H"},
    };
}

INSTANTIATE_TEST_SUITE_P(Texts, PrintedQr, ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Bool()),
                         [](const auto& info) {
                             return "case" + std::to_string(info.index / 2) + (std::get<1>(info.param) ? "_reverse" : "");
                         });

TEST(PrintedQrSize, FourDotsAModuleAndWiderThanThePrinterRefused)
{
    CaptureDriver d(kTL60);
    Style s;
    s.setReverse(false);
    d.setStyle(s);
    d.clear();
    // "1" at level L is a version 1 symbol: 21 modules, 84 dots, in 88 × 96.
    d.printQR(QrCode("1", "l"));
    const Raster r = rasterFromBands(d.sent(), false);
    EXPECT_EQ(r.width, 88u);
    EXPECT_EQ(r.height, 96u);
    for (uint32_t y = 0; y < r.height; ++y)
        for (uint32_t x = 0; x < r.width; ++x) {
            if (x >= 84 || y >= 84)
                ASSERT_FALSE(r.rows[y][x]) << x << "," << y;
            else  // a module is a 4 × 4 square of equal dots
                ASSERT_EQ(r.rows[y][x], r.rows[y / 4 * 4][x / 4 * 4]) << x << "," << y;
        }
    // The finder pattern's corner: a dark 7-module square ring.
    EXPECT_TRUE(r.rows[0][0]);
    EXPECT_TRUE(r.rows[27][27]);
    EXPECT_FALSE(r.rows[4][4]);

    // One letter more than fits version 21 makes version 22: 420 dots > 412.
    d.clear();
    try {
        d.printQR(QrCode(nearCapacity(qrcodegen::QrCode::Ecc::HIGH) + "q", "h"));
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Width can not be larger than 412");
    }
    EXPECT_EQ(d.sent(), (Bytes{0x1B, 0x33, 0x18}));
    // Beyond the largest symbol: the encoder's own error.
    EXPECT_THROW(d.printQR(QrCode(std::string(3000, 'q'), "l")), qrcodegen::data_too_long);
}

} // namespace
