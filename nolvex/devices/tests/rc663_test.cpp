// The RC663 front end over both ways of reaching the chip: the platform's
// contactless device and the chip's UART on a pseudo-terminal. Both rigs
// put the same register model behind it.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <numeric>

#include <gtest/gtest.h>

#include "CLed.h"
#include "CRC663Serial.h"
#include "CRC663Spi.h"
#include "ModelDevice.h"
#include "PlatformHooks.h"
#include "PtyPair.h"
#include "RtsInterposer.h"
#include "WaitFor.h"
#include "rc663/Rc663.h"

namespace {

using rigtest::ModelDevice;

class Rig {
public:
    virtual ~Rig() = default;
    virtual CRC663Base& chip() = 0;
    sim::Rc663 model;
};

class SpiRig : public Rig {
public:
    CRC663Base& chip() override { return m_chip; }

private:
    ModelDevice m_device{model};
    platform::ScopedHook<platform::MifareBackend*> m_hook{platform::hooks().mifare, &m_device};
    CRC663Spi m_chip;
};

class SerialRig : public Rig {
public:
    explicit SerialRig(unsigned chipBaud = 115200, unsigned bridgeBaud = 9600) : bridge(bridgeBaud)
    {
        m_line.setAnswerMarginMs(1000); // a silent chip costs this much per read
        m_uart = std::make_unique<sim::Rc663Uart>(
            model, m_pty.master(), chipBaud, [this] { return m_pty.slaveBaud(); }, [] { return bool(g_rtsSet); });
        m_uart->setBridge(&bridge);
    }
    ~SerialRig() override
    {
        m_chip.reset(); // the writer flushes while the model still listens
        m_uart.reset();
    }
    CRC663Base& chip() override { return *m_chip; }
    sim::Rc663Uart& uart() { return *m_uart; }
    CDevSerial& line() { return m_line; }
    sim::Sc18im700 bridge;

private:
    testsupport::PtyPair m_pty;
    CDevSerial m_line{m_pty.slavePath()};
    std::unique_ptr<sim::Rc663Uart> m_uart;
    std::unique_ptr<CRC663Serial> m_chip = std::make_unique<CRC663Serial>(&m_line);
};

struct RigKind {
    std::string name;
    std::function<std::unique_ptr<Rig>()> make;
};
void PrintTo(const RigKind& kind, std::ostream* os) { *os << kind.name; }

class Rc663 : public ::testing::TestWithParam<RigKind> {
protected:
    void SetUp() override { m_rig = GetParam().make(); }
    Rig& rig() { return *m_rig; }
    CRC663Base& chip() { return m_rig->chip(); }
    sim::Rc663& model() { return m_rig->model; }

    std::vector<std::string> lines;
    platform::ScopedHook<std::function<void(int, const std::string&)>> sink{
        platform::hooks().logSink, [this](int, const std::string& text) { lines.push_back(text); }};
    std::unique_ptr<Rig> m_rig;
};

void writeConfig(sim::Rc663& model, std::vector<uint8_t> block, uint16_t valuesAt = 0, std::vector<uint8_t> values = {})
{
    std::copy(block.begin(), block.end(), model.eeprom().begin() + 0xC0);
    std::copy(values.begin(), values.end(), model.eeprom().begin() + valuesAt);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Rigs, Rc663,
                         ::testing::Values(RigKind{"Spi", [] { return std::unique_ptr<Rig>(new SpiRig); }},
                                           RigKind{"Serial", [] { return std::unique_ptr<Rig>(new SerialRig); }}),
                         [](const auto& info) { return info.param.name; });

TEST_P(Rc663, RegisterCache)
{
    ASSERT_TRUE(chip().init());
    model().clearCounts();
    uint8_t value = 0;
    ASSERT_TRUE(chip().writeReg(0x28, 0x11));
    ASSERT_TRUE(chip().writeReg(0x28, 0x11));
    ASSERT_TRUE(chip().readReg(0x00, &value)); // a chip read sends what is queued
    EXPECT_EQ(model().counts().writesOf(0x28), 1u);
    ASSERT_TRUE(chip().writeReg(0x28, 0x12));
    ASSERT_TRUE(chip().readReg(0x28, &value));
    EXPECT_EQ(value, 0x12);
    ASSERT_TRUE(chip().readReg(0x00, &value));
    EXPECT_EQ(model().counts().writesOf(0x28), 2u);
    EXPECT_EQ(model().counts().readsOf(0x28), 0u);
    EXPECT_EQ(model().peek(0x28), 0x12);

    // Never written: read from the chip each time. Not cacheable: always.
    ASSERT_TRUE(chip().readReg(0x30, &value));
    ASSERT_TRUE(chip().readReg(0x30, &value));
    EXPECT_EQ(model().counts().readsOf(0x30), 2u);
    ASSERT_TRUE(chip().writeReg(0x00, 0x00));
    ASSERT_TRUE(chip().writeReg(0x00, 0x00));
    EXPECT_EQ(model().counts().writesOf(0x00), 2u);
    EXPECT_EQ(model().counts().readsOf(0x00), 2u);
}

TEST_P(Rc663, ChipVersions)
{
    struct Case {
        uint8_t version;
        bool accepted;
    };
    for (const Case c : {Case{0x18, true}, Case{0x1A, true}, Case{0x19, false}}) {
        model().setVersion(c.version);
        EXPECT_EQ(chip().init(), c.accepted) << std::hex << int(c.version);
        EXPECT_EQ(chip().status(), c.accepted ? 1u : 0u);
        EXPECT_EQ(lines.back(), c.accepted ? "RC663 is detected" : "RC663: No answer or chip version mismatch");
    }
    model().setVersion(0x18);
    EXPECT_TRUE(chip().reset());
    EXPECT_EQ(model().resets(), 1u);
}

TEST_P(Rc663, ConfigurationBlockAndLedOrder)
{
    ASSERT_TRUE(chip().init());
    EXPECT_FALSE(chip().ledOrderFlag());
    EXPECT_EQ(lines.back(), "No config found in EEPROM");
    struct Case {
        uint8_t version, flags;
        bool order;
    };
    for (const Case c : {Case{2, 0x80, true}, Case{1, 0x80, false}, Case{2, 0x00, false}}) {
        writeConfig(model(), {'R', c.version, 0, 0, 0, 0, 0, 0, 0, 0, c.flags});
        EXPECT_EQ(chip().ledOrderFlag(), c.order);
    }
    CRC663Base::ConfigBlock block{};
    ASSERT_TRUE(chip().readConfigBlock(&block));
    EXPECT_EQ(block.version, 2);
}

TEST_P(Rc663, CustomAndBoardDefaultRegisters)
{
    ASSERT_TRUE(chip().init());
    struct Case {
        const char* name;
        int board;
        uint8_t first, count;
        uint32_t capacity;
        std::vector<std::pair<uint32_t, uint32_t>> table;
    };
    const std::vector<Case> cases = {
        {"three from 0x2B", 1, 0x2B, 3, 32, {{0x2B, 0xA0}, {0x2C, 0xA1}, {0x2D, 0xA2}}},
        {"from 0x29", 17, 0x29, 3, 32, {{0x2B, 0xA2}}},
        {"cut to the capacity", 2, 0x2B, 3, 2, {{0x2B, 0xA0}, {0x2C, 0xA1}}},
        {"board 7 keeps its defaults", 7, 0x2B, 3, 32, {{0x29, 0x15}, {0x37, 0x2F}, {0x39, 0x02}}},
        {"board 11", 11, 0x2B, 3, 32, {{0x37, 0x4F}}},
    };
    writeConfig(model(), {}, 0x0200, {0xA0, 0xA1, 0xA2});
    for (const Case& c : cases) {
        platform::ScopedHook<std::optional<int>> board(platform::hooks().boardType, c.board);
        writeConfig(model(), {'R', 1, c.first, 0x02, 0x00, c.count, 0x2B, 0x02, 0x00, 1, 0});
        std::vector<RegisterTable> table(32, RegisterTable{0xEE, 0xEE});
        chip().loadBoardDefaultRegisters(0, table.data(), c.capacity);
        chip().loadCustomRegisters(0, table.data(), c.capacity);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (uint32_t i = 0; i < c.capacity && table[i].reg; ++i)
            got.emplace_back(table[i].reg, table[i].value);
        EXPECT_EQ(got, c.table) << c.name;
    }
    // Type B of board 7.
    platform::ScopedHook<std::optional<int>> board(platform::hooks().boardType, 7);
    std::vector<RegisterTable> table(32);
    chip().loadBoardDefaultRegisters(1, table.data(), 32);
    EXPECT_EQ(table[0].value, 0x0Du);
    EXPECT_EQ(table[1].value, 0x3Eu);
    EXPECT_EQ(lines.back(), "Custom registers for 'Type A' are not allowed for current Board Type\n");
}

TEST_P(Rc663, EepromWriteAndLongFifoRead)
{
    ASSERT_TRUE(chip().init());
    const uint8_t data[2] = {0x12, 0x34};
    chip().writeEeprom(0x0021, data, 2);
    uint8_t back[2] = {};
    ASSERT_TRUE(chip().readEeprom(0x0021, 2, back));
    EXPECT_EQ(back[0], 0x12);
    EXPECT_EQ(back[1], 0x34);

    // 512-byte FIFO mode: 300 bytes in and out.
    ASSERT_TRUE(chip().writeReg(0x02, 0x00));
    std::vector<uint8_t> bytes(300);
    std::iota(bytes.begin(), bytes.end(), uint8_t(0));
    ASSERT_TRUE(chip().writeFIFO(bytes.data(), 300));
    std::vector<uint8_t> out(300, 0xEE);
    ASSERT_TRUE(chip().readFIFO(out.data(), 300));
    EXPECT_EQ(out, bytes);
}

TEST(Rc663Serial, FoundAtEitherSpeedThenMovedTo921600)
{
    for (unsigned baud : {115200u, 921600u}) {
        SerialRig rig(baud);
        ASSERT_TRUE(rig.chip().init()) << baud;
        EXPECT_EQ(rig.model.peek(0x3B), 0x1C);
        EXPECT_EQ(rig.uart().baud(), 921600u);
        EXPECT_EQ(rig.model.counts().readsOf(0x7F), 1u) << "found at " << baud;
        uint8_t value = 0;
        ASSERT_TRUE(rig.chip().readReg(0x7F, &value));
        EXPECT_EQ(value, 0x18);
    }
    SerialRig silent(460800); // answers at neither speed
    EXPECT_FALSE(silent.chip().init());
}

TEST(Rc663Serial, WrongWriteEchoFailsTheFlush)
{
    std::vector<std::string> lines;
    platform::ScopedHook<std::function<void(int, const std::string&)>> sink{
        platform::hooks().logSink, [&](int, const std::string& text) { lines.push_back(text); }};
    SerialRig rig;
    ASSERT_TRUE(rig.chip().init());
    rig.uart().corruptNextEcho();
    EXPECT_FALSE(rig.chip().writeReg(0x00, 0x00));
    EXPECT_EQ(lines.back(), "Write echo is wrong!");
    // Nothing is sent twice: the next access works.
    uint8_t value = 0;
    EXPECT_TRUE(rig.chip().readReg(0x7F, &value));
}

namespace {

// The last state set on each GPIO, from the platform's event log.
std::map<int, int> gpioStates(const platform::EventLog& events)
{
    std::map<int, int> states;
    for (const std::string& e : events.events()) {
        int id = 0, state = 0;
        if (std::sscanf(e.c_str(), "gpio %d set %d", &id, &state) == 2)
            states[id] = state;
    }
    return states;
}

} // namespace

TEST(Leds, GpioOutputs)
{
    struct Case {
        uint8_t mask;
        std::map<int, int> four, three;
    };
    for (const Case& c : {Case{0xF0, {{8, 1}, {9, 1}, {10, 1}, {11, 1}}, {{8, 1}, {10, 1}, {11, 1}}},
                          Case{0x40, {{8, 0}, {9, 1}, {10, 0}, {11, 0}}, {{8, 0}, {10, 1}, {11, 1}}},
                          Case{0x0F, {{8, 0}, {9, 0}, {10, 0}, {11, 0}}, {{8, 0}, {10, 0}, {11, 0}}},
                          Case{0x9F, {{8, 1}, {9, 0}, {10, 0}, {11, 1}}, {{8, 1}, {10, 0}, {11, 1}}}}) {
        platform::EventLog events;
        platform::ScopedHook<platform::EventLog*> hook{platform::hooks().events, &events};
        CLedFourGpio four;
        ASSERT_EQ(four.init(), 0);
        four.set(c.mask);
        EXPECT_EQ(gpioStates(events), c.four) << std::hex << int(c.mask);
        events.clear();
        CLedThreeGpio three;
        ASSERT_EQ(three.init(), 0);
        three.set(c.mask);
        EXPECT_EQ(gpioStates(events), c.three) << std::hex << int(c.mask);
    }
    CLedStub stub;
    EXPECT_EQ(stub.init(), 0);
}

TEST(Leds, Sc18im700Bridge)
{
    std::vector<std::string> lines;
    platform::ScopedHook<std::function<void(int, const std::string&)>> sink{
        platform::hooks().logSink, [&](int, const std::string& text) { lines.push_back(text); }};
    {
        SerialRig rig; // the bridge starts at 9,600 baud and is switched
        CLedSC18IM led(&rig.line());
        ASSERT_EQ(led.init(), 0);
        // Writes are not answered: the bridge takes them a moment later.
        ASSERT_TRUE(testsupport::waitFor([&] { return rig.bridge.baud() == 460800u; }, std::chrono::seconds(5)));
        EXPECT_EQ(rig.bridge.reg(2), 0xFF);
        for (const auto& [mask, port] : {std::pair<uint8_t, uint8_t>{0xF0, 0xF0}, {0x0F, 0xFF}, {0x80, 0xF7},
                                         {0x10, 0xFE}}) {
            led.set(mask);
            ASSERT_TRUE(testsupport::waitFor([&] { return rig.bridge.port() == port; }, std::chrono::seconds(5))) << std::hex << int(mask);
        }
        // The chip on the same line still answers.
        ASSERT_TRUE(rig.chip().init());
    }
    {
        SerialRig rig(115200, 460800); // already fast: nothing is written
        CLedSC18IM led(&rig.line());
        ASSERT_EQ(led.init(), 0);
        EXPECT_EQ(rig.bridge.reg(2), 0x00);
    }
}

// Nobody reads the line: once its buffer is full, writes fall short. Whether
// the pseudo-terminal still holds the filled buffer when the speed changes
// depends on the machine's timing, so this case runs by hand only
// (--gtest_also_run_disabled_tests).
TEST(Leds, DISABLED_Sc18im700FullLineRefusesTheSpeedChange)
{
    std::vector<std::string> lines;
    platform::ScopedHook<std::function<void(int, const std::string&)>> sink{
        platform::hooks().logSink, [&](int, const std::string& text) { lines.push_back(text); }};
    {
        testsupport::PtyPair pty;
        CDevSerial line(pty.slavePath());
        line.setAnswerMarginMs(10);
        ASSERT_TRUE(line.open());
        const std::vector<uint8_t> fill(1 << 20, 0);
        line.exchange(fill.data(), uint32_t(fill.size()), 1, nullptr, 0);
        CLedSC18IM led(&line);
        EXPECT_EQ(led.init(), 1);
        EXPECT_EQ(lines.back(), "Can't change speed for SC18IM700!");
    }
}

TEST_P(Rc663, LedPads)
{
    ASSERT_TRUE(chip().init());
    model().eeprom()[0x21] = 0x0F; // boundary scan on
    for (bool order : {false, true}) {
        writeConfig(model(), {'R', 2, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(order ? 0x80 : 0x00)});
        CLedRc663 led(&chip());
        EXPECT_EQ(led.init(), 0);
        EXPECT_EQ(model().peek(0x44) & 0x0F, 0x0F);
        led.set(0xF0);
        EXPECT_EQ(model().peek(0x45) & 0x0F, 0x00);
        led.set(0x80); // pad 3 with the flag, pad 0 without
        EXPECT_EQ(model().peek(0x45) & 0x0F, order ? 0x07 : 0x0E);
        led.set(0x8F);
        EXPECT_EQ(model().peek(0x45) & 0x0F, order ? 0x07 : 0x0E);
    }
    // The boundary scan bit was cleared once, with one reset.
    EXPECT_EQ(model().eeprom()[0x21], 0x07);
    EXPECT_EQ(model().resets(), 1u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Baundary scan is already disabled"), lines.end());
}
