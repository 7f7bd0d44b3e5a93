// The TL60 driver against the simulated printer behind a USB printer node
// (a raw pty whose printer-class requests the device seam answers).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "Mosquitto.h"
#include "Printers/Custom/TL60/Driver.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "device_seam.h"
#include "printer/Printer.h"

namespace TL60 = ulvo::Dovrel::Printers::Custom::TL60;
using ulvo::Dovrel::Types::QrCode;
using ulvo::Dovrel::Types::Style;
using Bytes = std::vector<uint8_t>;

namespace {

// Lets a test put any buffer in front of transmit.
class OpenDriver : public TL60::Driver {
public:
    using TL60::Driver::Driver;
    // Replaces the pending bytes instead of adding to them, so the transmission starts from
    // exactly what the test passes in. An exception from transmit reaches the caller.
    void send(const Bytes& bytes)
    {
        mBuffer = bytes;
        transmit();
    }
};

// Two commands, each with its value low byte first: GS L sets a left margin of 0x0012 = 18, GS W a
// print area 0x019C = 412 wide. The tests expect the pair three times during construction and once
// after each setConfig.
const Bytes kMargins = {0x1D, 0x4C, 0x12, 0x00, 0x1D, 0x57, 0x9C, 0x01};

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Members are destroyed in reverse order, so the simulated printer goes before the pty whose
// master end it was given. A driver is a local of its test and is gone before either.
class Tl60 : public ::testing::Test {
protected:
    testsupport::PtyPair pty;
    dovrel_test::DeviceSeam seam;
    std::unique_ptr<sim::Printer> printer;
    const std::string node = "/dev/usb/lp0";
    // The terms follow the groups spelled out in ConstructorTransmissionsInOrder, 44 bytes in
    // total; the 12 is nine bytes of code table and reverse commands plus 1C 25 00. open() waits
    // for this count, so a change to the start-up sequence must be made here too.
    static constexpr size_t kConstructorBytes = 2 + 3 + 8 + 12 + 8 + 8 + 3;

    void SetUp() override
    {
        // The mapping has to exist before a driver opens the node.
        seam.map(node, pty.slavePath());
        sim::Printer::Options options;
        options.personality = sim::Printer::Personality::TL60;
        printer = std::make_unique<sim::Printer>(pty.master(), options);
    }
    // Hands out a driver whose start-up bytes have arrived and been dropped, so what a test
    // receives comes from its own calls. Clearing before all 44 are in would leave the rest in
    // front of the next comparison.
    std::unique_ptr<OpenDriver> open(TL60::Timing timing = {})
    {
        auto driver = std::make_unique<OpenDriver>(node, timing);
        // Not an ASSERT, since a fatal assertion needs a function that returns void.
        EXPECT_TRUE(printer->waitForBytes(kConstructorBytes, 20000));
        printer->clearReceived();
        return driver;
    }
    // The result of the wait is ignored: after a timeout the caller's comparison fails and shows
    // the bytes that did come. Nothing is cleared here, so a test calls clearReceived between
    // steps.
    Bytes received(size_t atLeast)
    {
        printer->waitForBytes(atLeast, 5000);
        return printer->received();
    }
};

TEST_F(Tl60, ConstructorTransmissionsInOrder)
{
    TL60::Driver driver(node);
    EXPECT_EQ(seam.idQueries, 1);
    EXPECT_EQ(received(kConstructorBytes),
              join({{0x1B, 0x40}, {0x1B, 0x7B, 0x01}, kMargins, {0x1B, 0x74, 0x13, 0x1B, 0x7B, 0x01, 0x1B, 0x74, 0x13},
                    {0x1C, 0x25, 0x00}, kMargins, kMargins, {0x1B, 0x78, 0x02}}));
    EXPECT_EQ(driver.getModel(), "Custom TL60");
    EXPECT_EQ(driver.getManufacturer(), "Custom");
    EXPECT_EQ(driver.getConnectionType(), TL60::Driver::USB);
    EXPECT_EQ(driver.getConfig(), nlohmann::json::parse(R"({"charCodeTableNumber":19,"fontType":0,"reverse":true})"));
    EXPECT_TRUE(driver.getStyle().getReverse());
    // dovrel_detect depends on this exception type: it catches invalid_argument around
    // getFirmwareVersion and still goes on to print the status.
    EXPECT_THROW(driver.reset(), std::invalid_argument);
    EXPECT_THROW(driver.getFirmwareVersion(), std::invalid_argument);
    EXPECT_THROW(driver.verify(), std::invalid_argument);
}

TEST_F(Tl60, UnusableDeviceFailsTheConstructorAndClosesTheNode)
{
    // The identification query fails: the node is closed and the first
    // transmission reports the unusable descriptor.
    seam.setDeviceId("", false);
    EXPECT_THROW(TL60::Driver{node}, std::runtime_error);
    // The destructor of an object whose constructor threw does not run, so the descriptor must be
    // closed on the way out, and only once.
    EXPECT_EQ(seam.closes, 1);
    EXPECT_THROW(TL60::Driver{"/nonexistent/lp0"}, std::runtime_error);
}

TEST_F(Tl60, StatusReplies)
{
    TL60::Timing quick;
    // The silent row has no reply that could end the wait, so this budget bounds it.
    quick.readBudget = std::chrono::milliseconds(300);
    auto driver = open(quick);
    struct Case {
        const char* name;
        Bytes reply;
        bool silent;
        // The whole raw status. Bit 4 (0x10) is expected in every row, even without a reply, and
        // raises no error by itself. In the first byte after 10 0F, 01 gives bit 18 (out of paper)
        // and 80 gives bit 22 (paper on mark).
        uint32_t bits;
        bool error;
    } const cases[] = {
        {"full reply", {0x10, 0x0F, 0x05, 0x04, 0x81, 0x01}, false,
         (1u << 1) | (1u << 4) | (1u << 10) | (1u << 11) | (1u << 13) | (1u << 14) | (1u << 16) | (1u << 18), true},
        {"all clear", {0x10, 0x0F, 0x00, 0x00, 0x00, 0x00}, false, 0x10, false},
        {"paper on mark", {0x10, 0x0F, 0x80, 0x00, 0x00, 0x00}, false, 0x10 | (1u << 22), false},
        {"short reply reads zeros", {0x10, 0x0F, 0x01}, false, 0x10 | (1u << 18), true},
        {"silent printer", {}, true, 0x10, false},
    };
    for (const Case& c : cases) {
        printer->setTl60Status(c.reply);
        printer->setSilent(c.silent);
        const auto status = driver->getStatus();
        EXPECT_EQ(status.toBitset().to_ulong(), c.bits) << c.name;
        EXPECT_EQ(status.hasError(), c.error) << c.name;
    }
    // One query per row: neither the short nor the missing reply makes getStatus ask again.
    EXPECT_EQ(printer->queries().size(), 5u);
}

TEST_F(Tl60, CodeTablesCutsAndIncompleteWrite)
{
    auto driver = open();
    driver->setConfig(nlohmann::json::parse(R"({"charCodeTableNumber":1})"));
    // Reverse is absent from the object and keeps its value, hence 1B 7B 01.
    EXPECT_EQ(received(17), join({{0x1B, 0x7B, 0x01, 0x1B, 0x74, 0x01, 0x1C, 0x25, 0x00}, kMargins}));
    try {
        // Table 1 is accepted by setConfig; the missing codepage only matters once text has to be
        // converted.
        driver->printUtf8Line("x");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not map selected charCodetable to a known codepage.");
    }

    // A table beyond the printer's byte is left out, never cut to another one.
    printer->clearReceived();
    // 275 is 0x113, and its low byte 0x13 would select table 19. The settings are sent again with
    // table 1 still in force.
    driver->setConfig(nlohmann::json::parse(R"({"charCodeTableNumber":275})"));
    EXPECT_EQ(received(17), join({{0x1B, 0x7B, 0x01, 0x1B, 0x74, 0x01, 0x1C, 0x25, 0x00}, kMargins}));
    EXPECT_EQ(driver->getConfig()["charCodeTableNumber"], 1);
    printer->clearReceived();
    driver->setConfig(nlohmann::json::parse(R"({"charCodeTableNumber":19,"reverse":false})"));
    driver->printUtf8Line("€");  // 858 has the euro sign at D5
    EXPECT_EQ(received(19), join({{0x1B, 0x7B, 0x00, 0x1B, 0x74, 0x13, 0x1C, 0x25, 0x00}, kMargins, {0xD5, 0x0A}}));

    printer->clearReceived();
    driver->cut(true);
    driver->cut(false);
    EXPECT_EQ(received(4), (Bytes{0x1B, 0x69, 0x1B, 0x6D}));
    EXPECT_EQ(printer->cuts(), (std::vector<std::string>{"full", "partial"}));

    // 3000 bytes: 2048 go out, the rest is reported and dropped.
    printer->clearReceived();
    try {
        driver->send(Bytes(3000, 'A'));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Incomplete write (2048 of 3000)");
    }
    // Had the remaining 952 bytes stayed pending, they would go out ahead of this cut and the
    // total would not be 2048 + 2.
    driver->cut(true);
    const Bytes sent = received(2050);
    // Fatal, because end() - 2 below needs at least two bytes.
    ASSERT_EQ(sent.size(), 2050u);
    EXPECT_EQ(Bytes(sent.end() - 2, sent.end()), (Bytes{0x1B, 0x69}));
}

TEST_F(Tl60, QrCodeReadBackInBothOrientations)
{
    auto driver = open();
    for (bool reverse : {true, false}) {
        Style s = driver->getStyle();
        s.setReverse(reverse);
        driver->setStyle(s);
        const size_t before = printer->pictures().size();
        // A different text per pass, so a picture left from the first cannot satisfy the second.
        const std::string text = reverse ? "ULVO-TL60-UPSIDE-DOWN" : "ULVO-TL60-UPRIGHT";
        driver->printQR(QrCode(text, "m"));
        ASSERT_TRUE(testsupport::waitFor([&] { return printer->pictures().size() > before; },
                                         std::chrono::seconds(5)));
        // The picture is complete once the default line spacing came after it.
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                const Bytes r = printer->received();
                return r.size() >= 5 && Bytes(r.end() - 5, r.end()) == Bytes{0x1B, 0x32, 0x1B, 0x64, 0x00};
            },
            std::chrono::seconds(5)));
        const auto pictures = printer->pictures();
        testsupport::TempDir dir;
        ASSERT_TRUE(sim::Printer::writePbm(pictures.back(), dir.file("qr.pbm")));
        int status = -1;
        // A QR code can be read whichever way up it is, so the same check serves both
        // orientations.
        EXPECT_EQ(testsupport::runCommand("zbarimg --raw -q -Sbinary '" + dir.file("qr.pbm") + "' 2>/dev/null",
                                          &status),
                  text)
            << "reverse " << reverse;
        // The five-byte tail waited for above must come from the next pass's own picture.
        printer->clearReceived();
    }
}

} // namespace
