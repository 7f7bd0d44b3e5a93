// The mPlus2 driver against the simulated printer on a pty.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "Mosquitto.h"
#include "Printers/Custom/mPlus2/Driver.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "printer/Printer.h"

using ulvo::Dovrel::Printers::Custom::mPlus2::Driver;
using ulvo::Dovrel::Types::QrCode;
using ulvo::Dovrel::Types::Style;
using Bytes = std::vector<uint8_t>;

namespace {

class MPlus2 : public ::testing::Test {
protected:
    // Declared before the printer, so it is destroyed after it and the simulator never outlives
    // the pty it was built on.
    testsupport::PtyPair pty;
    std::unique_ptr<sim::Printer> printer;

    void SetUp() override { printer = std::make_unique<sim::Printer>(pty, sim::Printer::Options{}); }

    // Returns a driver whose start-up bytes have arrived and been dropped, so that a test compares
    // only what its own calls send.
    std::unique_ptr<Driver> open()
    {
        auto driver = std::make_unique<Driver>(pty.slavePath());
        clearAfter(20);  // the constructor's bytes
        return driver;
    }
    // Forgets what was received once `count` bytes have arrived.
    void clearAfter(size_t count)
    {
        // The count must cover everything sent so far. With a smaller one the rest would arrive
        // after the clearing and be taken for output of the next step.
        EXPECT_TRUE(printer->waitForBytes(count, 20000));
        printer->clearReceived();
    }
    // Waits until the driver's last transmission has reached the printer.
    Bytes received(size_t atLeast)
    {
        // The result of the wait is ignored on purpose of comparison: if too little arrives, the
        // caller's check shows the bytes that did.
        printer->waitForBytes(atLeast, 2000);
        return printer->received();
    }
};

TEST_F(MPlus2, ConstructorAsksIdentityAndInitialises)
{
    Driver driver(pty.slavePath());
    // Two queries of three bytes come first, then the initialisation. The 0x2F after 1B 74 is code
    // table 47 and the 01 after 1B 7B is reverse, both as getConfig reports them below.
    EXPECT_EQ(received(20), (Bytes{0x1D, 0x49, 0x01, 0x1D, 0x49, 0x03, 0x1B, 0x40, 0x1B, 0x7B, 0x01,
                                          0x1B, 0x7B, 0x01, 0x1B, 0x74, 0x2F, 0x1C, 0x25, 0x00}));
    EXPECT_EQ(driver.getModel(), "PLUSII-USB, mPLUS2/PLUS2");
    EXPECT_EQ(driver.getFirmwareVersion(), "1.07");
    EXPECT_EQ(driver.getManufacturer(), "Custom");
    EXPECT_EQ(driver.getConnectionType(), Driver::Serial);
    EXPECT_EQ(pty.slaveBaud(), 115200u);
    EXPECT_EQ(driver.getConfig(), nlohmann::json::parse(R"({"charCodeTableNumber":47,"fontType":0,"reverse":true})"));
    EXPECT_TRUE(driver.getStyle().getReverse());
}

TEST_F(MPlus2, ModelTableAndSilentPrinter)
{
    // Set before the driver is built, because the constructor is what asks for the model.
    printer->setModelId(0xFF);
    EXPECT_EQ(Driver(pty.slavePath()).getModel(), "PLUS4");
    printer->setModelId(0x20);
    // An unknown model does not stop the driver from being built. Only getModel throws, and the
    // firmware version can still be read.
    Driver odd(pty.slavePath());
    EXPECT_THROW(odd.getModel(), std::runtime_error);
    EXPECT_EQ(odd.getFirmwareVersion(), "1.07");

    // No answers at all: the model reads as FF, the firmware stays empty, and
    // the waits are bounded (about half a second each).
    printer->setSilent(true);
    const auto start = std::chrono::steady_clock::now();
    Driver silent(pty.slavePath());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(silent.getModel(), "PLUS4");
    EXPECT_EQ(silent.getFirmwareVersion(), "");
    try {
        silent.getStatus();
        FAIL();
    } catch (const std::runtime_error& e) {
        // Unlike the constructor, which puts up with missing answers, a status request without one
        // is an error.
        EXPECT_STREQ(e.what(), "Serial Port Timeout");
    }
    EXPECT_THROW(Driver("/nonexistent/tty"), std::invalid_argument);
}

TEST_F(MPlus2, PaperSensorStatus)
{
    auto driver = open();
    struct Case {
        uint8_t paper;
        uint32_t bits;
    } const cases[] = {{0x00, 0x10}, {0x03, 0x10}, {0x0C, 0x40010}, {0x04, 0x40010}, {0x08, 0x40010}};
    // Either bit of 0x0C means out of paper, and the bits of 0x03 change nothing. 0x10 is present
    // in every status, and out of paper adds 0x40000, which gives 0x40010.
    for (const Case& c : cases) {
        printer->setPaper(c.paper);
        const auto status = driver->getStatus();
        EXPECT_EQ(status.toBitset().to_ulong(), c.bits) << int(c.paper);
        EXPECT_EQ(status.hasError(), c.bits != 0x10) << int(c.paper);
        EXPECT_EQ(status.hasOutOfPaper(), c.bits != 0x10) << int(c.paper);
    }
    // Two bytes for each of the five calls show that every getStatus asks the printer afresh. No
    // wait is needed, since each call returned with an answer to its query.
    Bytes queries;
    for (int i = 0; i < 5; ++i) {
        queries.push_back(0x1B);
        queries.push_back(0x76);
    }
    EXPECT_EQ(printer->received(), queries);
}

TEST_F(MPlus2, CutSendsNothingResetAndCodeTables)
{
    auto driver = open();
    driver->cut(true);
    driver->cut(false);
    driver->reset();
    // These four bytes are all that the three calls above may send. Anything extra in front would
    // break the comparison.
    EXPECT_EQ(received(4), (Bytes{0x1D, 0x55, 0x1B, 0x40}));

    clearAfter(4);
    driver->setConfig(nlohmann::json::parse(R"({"charCodeTableNumber":0,"reverse":false})"));
    EXPECT_FALSE(driver->getStyle().getReverse());
    driver->printUtf8Line("ä");
    // The settings travel ahead of the text: reverse off, table 0, then the line, where ä is 0x84
    // in that table.
    EXPECT_EQ(received(11), (Bytes{0x1B, 0x7B, 0x00, 0x1B, 0x74, 0x00, 0x1C, 0x25, 0x00, 0x84, 0x0A}));

    clearAfter(11);
    driver->setConfig(nlohmann::json::parse(R"({"charCodeTableNumber":47})"));
    driver->printUtf8Line("αΩ");
    // Table 47 turns the same kind of text into other bytes, α into 0xE1 and Ω into 0xD9. Reverse
    // goes out as 00 again although this configuration does not name it.
    EXPECT_EQ(received(12), (Bytes{0x1B, 0x7B, 0x00, 0x1B, 0x74, 0x2F, 0x1C, 0x25, 0x00, 0xE1, 0xD9, 0x0A}));

    // The table number is accepted here, and the missing mapping only shows when text has to be
    // converted.
    driver->setConfig(nlohmann::json::parse(R"({"charCodeTableNumber":1})"));
    try {
        driver->printUtf8Line("x");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not map selected charCodetable to a known codepage.");
    }
}

// Row y of a test image is black at dot x when (x + 2y) % 7 == 0.
std::vector<uint8_t> pattern(uint32_t width, uint32_t height)
{
    // The width must be a multiple of 8, as width / 8 is taken as the row length.
    std::vector<uint8_t> data(width / 8 * height, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if ((x + 2 * y) % 7 == 0)
                data[y * (width / 8) + x / 8] |= uint8_t(0x80 >> (x % 8));
    return data;
}

// Checks a part against the rows of the whole image that it should hold, starting at firstRow. Row
// 248, for example, is black at dot 1, since 1 + 496 = 71 * 7, while row 0 is black at dot 0.
void expectPattern(const sim::Printer::Picture& p, uint32_t firstRow)
{
    for (uint32_t y = 0; y < p.height(); ++y)
        for (uint32_t x = 0; x < p.width; ++x)
            ASSERT_EQ(p.rows[y][x], (x + 2 * (y + firstRow)) % 7 == 0) << x << "," << y + firstRow;
}

TEST_F(MPlus2, ImageInPartsOf248RowsLowerPartFirstUpsideDown)
{
    auto driver = open();
    for (bool reverse : {false, true}) {
        Style s;
        s.setReverse(reverse);
        driver->setStyle(s);
        // Setting the style sends three bytes at once, which must not count towards the image.
        clearAfter(3);
        const auto start = std::chrono::steady_clock::now();
        driver->printImgBuffer(pattern(384, 304), 384, 304);
        // A pause of one millisecond a row after each part.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(304));
        // Each part has 4 bytes in front and 3 behind. 384 dots are 48 bytes a row, and the rows
        // go in groups of eight: 248 / 8 = 31 and 56 / 8 = 7, so 11911 + 2695 = 14606 bytes.
        const size_t size = (4 + 48 * 31 * 8 + 3) + (4 + 48 * 7 * 8 + 3);
        ASSERT_EQ(received(size).size(), size);
        const Bytes sent = printer->received();
        EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), (Bytes{0x1D, 0x2A, 48, 31}));
        const auto pictures = printer->pictures();
        ASSERT_GE(pictures.size(), 2u);
        // Taken from the end, so that pictures of the earlier pass do not matter if the simulator
        // still holds them.
        const auto& first = pictures[pictures.size() - 2];
        const auto& second = pictures.back();
        ASSERT_EQ(first.height(), 248u);
        ASSERT_EQ(second.height(), 56u);
        // In reverse the lower 248 rows, 56 to 303, go first and the top 56 follow. Otherwise the
        // parts go from the top down.
        expectPattern(first, reverse ? 56 : 0);
        expectPattern(second, reverse ? 0 : 248);
        printer->clearReceived();
    }
}

TEST_F(MPlus2, ImageRefusals)
{
    auto driver = open();
    Style s;
    s.setReverse(false);
    driver->setStyle(s);
    clearAfter(3);
    // 300 rows: the first part of 248 goes out, the remaining 52 are refused.
    try {
        driver->printImgBuffer(pattern(384, 300), 384, 300);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Image width and height must be multiple of 8");
    }
    EXPECT_EQ(received(4 + 48 * 31 * 8 + 3).size(), 4u + 48 * 31 * 8 + 3);

    clearAfter(4 + 48 * 31 * 8 + 3);
    // With fewer than 248 rows there is no full part to send first, so 20 rows are refused
    // outright.
    EXPECT_THROW(driver->printImgBuffer(pattern(384, 20), 384, 20), std::out_of_range);
    try {
        driver->printImgBuffer(pattern(392, 8), 392, 8);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Width must be smaller than 384");
    }
    // One row of 384 dots needs 48 bytes, one more than given.
    EXPECT_THROW(driver->printImgBuffer(Bytes(47), 384, 1), std::invalid_argument);
    // The status answer comes back only after the printer has read everything sent before it, so
    // bytes of a refused image would show up in front of the query.
    driver->getStatus();  // nothing of the refused images went out
    EXPECT_EQ(printer->received(), (Bytes{0x1B, 0x76}));
}

TEST_F(MPlus2, QrCodeOf25ModulesIsOnePartReadBack)
{
    auto driver = open();
    const std::string text = "ULVO-QR-TEST-2";  // version 2 at level H: 25 modules
    driver->printQR(QrCode(text, "h"));
    // 104 dots each way are 13 bytes across and 13 groups of eight rows, 1352 bytes of picture.
    // That is below 248 rows, so a single part is enough.
    const size_t size = 4 + 13 * 13 * 8 + 3;
    const Bytes sent = received(size);
    ASSERT_EQ(sent.size(), size);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), (Bytes{0x1D, 0x2A, 13, 13}));
    const auto pictures = printer->pictures();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].width, 104u);
    EXPECT_EQ(pictures[0].height(), 104u);

    // Upside down is the default: the printed picture is the symbol as drawn.
    testsupport::TempDir dir;
    ASSERT_TRUE(sim::Printer::writePbm(pictures[0], dir.file("qr.pbm")));
    int status = -1;
    // An independent reader decodes the printed dots, so a mirrored, shifted or damaged symbol has
    // to get past more than a byte count.
    EXPECT_EQ(testsupport::runCommand("zbarimg --raw -q -Sbinary '" + dir.file("qr.pbm") + "' 2>/dev/null", &status),
              text);
}

} // namespace
