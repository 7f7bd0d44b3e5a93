// The RC663 hardware layer on the CLRC663 model: register values after
// protocol settings and options, exchanges and their error paths, response
// times, and the chip's own commands.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "Iso14443a.h"
#include "PlainCard.h"
#include "Rc663Rig.h"

using rigtest::Bytes;
using rigtest::PlainCard;
using rigtest::Rc663Rig;

namespace {

constexpr uint8_t PROTOCOL_REGISTERS[15] = {0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
                                            0x30, 0x31, 0x33, 0x35, 0x37, 0x38, 0x39};
// Tables T0 and T3, in the order above, as the data sheet's protocol
// settings give them.
constexpr uint8_t T0[15] = {0x8E, 0x15, 0x11, 0x0A, 0x18, 0x18, 0x0F, 0x27, 0x00, 0xC0, 0xCF, 0x04, 0x3F, 0x12, 0x0A};
constexpr uint8_t T3[15] = {0x8F, 0xDB, 0x11, 0x0A, 0x18, 0x18, 0x0F, 0x02, 0x00, 0xC0, 0xCF, 0x07, 0x3F, 0x12, 0x02};

bool isReception(uint8_t reg) { return reg == 0x2D || reg == 0x35 || reg == 0x37 || reg == 0x38 || reg == 0x39; }

class Rc663Layer : public ::testing::Test {
protected:
    void* hw() { return &rig.rc663(); }
    sim::Rc663& model() { return rig.model(); }
    uint16_t get(uint16_t option)
    {
        uint16_t value = 0xEEEE;
        EXPECT_EQ(hwGetConfig(hw(), option, &value), 0) << "option " << option;
        return value;
    }
    uint16_t word(uint8_t high) { return uint16_t(model().peek(high) << 8 | model().peek(uint8_t(high + 1))); }
    // The last command of this code the chip ran.
    std::optional<sim::Rc663::Command> lastCommand(uint8_t code)
    {
        const auto commands = model().commands();
        for (auto it = commands.rbegin(); it != commands.rend(); ++it)
            if (it->code == code)
                return *it;
        return std::nullopt;
    }
    PlainCard& card(Bytes uid)
    {
        cards.push_back(std::make_unique<PlainCard>(std::move(uid), 0x0044, 0x08));
        rig.field().add(*cards.back());
        return *cards.back();
    }
    uint16_t exchange(const Bytes& tx, Bytes* answer = nullptr, uint16_t option = XCHG_DEFAULT)
    {
        uint8_t* rx = nullptr;
        uint16_t length = 0;
        const uint16_t status = hwExchange(hw(), option, tx.data(), uint16_t(tx.size()), &rx, &length);
        if (answer)
            *answer = rx ? Bytes(rx, rx + length) : Bytes{};
        return status;
    }
    uint16_t reqa(Bytes* atqa = nullptr)
    {
        EXPECT_EQ(hwSetConfig(hw(), CFG_TX_LAST_BITS, 7), 0);
        return exchange({0x26}, atqa);
    }

    Rc663Rig rig;
    std::vector<std::unique_ptr<PlainCard>> cards;
};

} // namespace

TEST_F(Rc663Layer, TypeADefaultsTimersAndTableT0)
{
    ASSERT_EQ(hwApplyProtocolSettings(hw(), CARD_TYPE_ISO14443A), 0);
    EXPECT_EQ(get(CFG_TIMEOUT_US), 150);
    // 150 us plus the type A frame delay 17 and its extra 15, in carrier cycles.
    EXPECT_EQ(word(0x10), uint16_t(std::ceil(182 * 13.56f) - 1));
    EXPECT_EQ(word(0x15), 0);
    EXPECT_EQ(model().peek(0x0F), 0x98);
    EXPECT_EQ(model().peek(0x14), 0x92);
    const auto load = lastCommand(0x0D);
    ASSERT_TRUE(load);
    EXPECT_EQ(load->parameters, (Bytes{0x00, 0x00}));
    for (int i = 0; i < 15; ++i) {
        const uint8_t reg = PROTOCOL_REGISTERS[i];
        // Last bits go back to 0 after the table; the wait units follow CFG_TX_WAIT_US.
        const uint8_t expected = reg == 0x2E ? 0x08 : T0[i];
        EXPECT_EQ(model().peek(reg), expected) << "register " << std::hex << int(reg);
    }
    EXPECT_EQ(model().peek(0x32), std::ceil(120 / 4.72f) - 8); // TxWait units of 120 us
    struct Expected {
        uint16_t option, value;
    };
    for (const Expected& e : {Expected{CFG_PARITY, 1}, Expected{CFG_TX_CRC, 0}, Expected{CFG_RX_CRC, 0},
                              Expected{CFG_RX_WAIT, 8}, Expected{CFG_TX_WAIT_US, 120}, Expected{CFG_ASK100, 1},
                              Expected{CFG_CRYPTO1_OFF, 1}, Expected{CFG_MAX_PRECACHED, 255}})
        EXPECT_EQ(get(e.option), e.value) << "option " << e.option;
}

TEST_F(Rc663Layer, TransmitRate848LoadsProtocolThreeWithTheReceiveTable)
{
    ASSERT_EQ(hwSetConfig(hw(), CFG_TX_RATE, 3), 0);
    const auto load = lastCommand(0x0D);
    ASSERT_TRUE(load);
    EXPECT_EQ(load->parameters, (Bytes{0x00, 0x03})); // receive protocol 0, transmit 3
    for (int i = 0; i < 15; ++i) {
        const uint8_t reg = PROTOCOL_REGISTERS[i];
        if (reg == 0x28 || reg == 0x2E)
            continue;
        EXPECT_EQ(model().peek(reg), isReception(reg) ? T0[i] : T3[i]) << "register " << std::hex << int(reg);
    }
    EXPECT_EQ(model().peek(0x28) & 0x07, 7); // ASK100 at 848 kbit/s
    EXPECT_EQ(model().peek(0x28) & 0x08, 0x08); // the field stays on
    EXPECT_EQ(get(CFG_TX_RATE), 3);
    EXPECT_EQ(hwSetConfig(hw(), CFG_TX_RATE, 4), 0x0221);
    EXPECT_EQ(get(CFG_TX_RATE), 3);
}

TEST_F(Rc663Layer, OptionsByCardType)
{
    // Receive code 13 (card type 4) takes receiver waits up to 31.
    ASSERT_EQ(hwApplyProtocolSettings(hw(), CARD_TYPE_ISO15693), 0);
    EXPECT_EQ(get(CFG_RX_RATE), 13);
    EXPECT_EQ(hwSetConfig(hw(), CFG_RX_WAIT, 40), 0x0221);
    EXPECT_EQ(hwSetConfig(hw(), CFG_RX_WAIT, 31), 0);
    EXPECT_EQ(model().peek(0x36), 0x80 | 31 * 4);
    EXPECT_EQ(hwSetConfig(hw(), CFG_RX_RATE, 12), 0x0223);
    EXPECT_EQ(hwSetConfig(hw(), CFG_START_SYMBOL, 5), 0);
    EXPECT_EQ(hwSetConfig(hw(), CFG_END_SYMBOL, 3), 0x0225);

    // Type 7 at 106 kbit/s both ways: parity on sets both parity bits.
    ASSERT_EQ(hwApplyProtocolSettings(hw(), CARD_TYPE_ISO18092_PASSIVE), 0);
    EXPECT_EQ(model().peek(0x33) & 0xC0, 0xC0);
    EXPECT_EQ(hwSetConfig(hw(), CFG_PARITY, 0), 0);
    EXPECT_EQ(model().peek(0x33) & 0xC0, 0x00);
    EXPECT_EQ(hwSetConfig(hw(), CFG_PARITY, 1), 0);
    EXPECT_EQ(model().peek(0x33) & 0xC0, 0xC0);

    // A card type above 7 is kept and blocks rate changes until a valid one.
    EXPECT_EQ(hwApplyProtocolSettings(hw(), 9), 0x0221);
    EXPECT_EQ(hwSetConfig(hw(), CFG_TX_RATE, 0), 0x0221);
    EXPECT_EQ(hwApplyProtocolSettings(hw(), CARD_TYPE_ISO14443B), 0);
    EXPECT_EQ(get(CFG_MOD_INDEX), 17);
    EXPECT_EQ(get(CFG_TX_CRC), 1);
}

TEST_F(Rc663Layer, HostOptions)
{
    EXPECT_EQ(hwSetConfig(hw(), CFG_SERIAL_SPEED, 6), 0);
    EXPECT_EQ(model().peek(0x3B), 0x7A);
    EXPECT_EQ(get(CFG_SERIAL_SPEED), 6);
    EXPECT_EQ(hwSetConfig(hw(), CFG_SERIAL_SPEED, 12), 0x0221);

    EXPECT_EQ(hwSetConfig(hw(), CFG_IMPL_MODE, 1), 0);
    EXPECT_EQ(model().peek(0x02) & 0x80, 0); // 512-byte FIFO
    EXPECT_EQ(hwSetConfig(hw(), CFG_MAX_PRECACHED, 512), 0);
    EXPECT_EQ(hwSetConfig(hw(), CFG_IMPL_MODE, 0), 0);
    EXPECT_EQ(get(CFG_MAX_PRECACHED), 255);
    EXPECT_EQ(hwSetConfig(hw(), CFG_MAX_PRECACHED, 256), 0x0221);

    uint16_t value = 0x1234;
    EXPECT_EQ(hwGetConfig(hw(), CFG_RX_ALIGN, &value), 0x0223);
    EXPECT_EQ(hwGetConfig(hw(), 0x0099, &value), 0x0223);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(hwSetConfig(hw(), CFG_LOAD_REG_MODE, 1), 0x0225); // no descriptor lent
    EXPECT_EQ(hwSetConfig(hw(), CFG_TIMING_MODE, 0x0002), 0x0223);
    EXPECT_EQ(hwSetConfig(hw(), CFG_TIMING_MODE, 0x0201), 0x0221);
    EXPECT_EQ(hwSetConfig(hw(), CFG_FIELD_OFF_TIME, 0), 0x0221);

    // A millisecond timeout above 65 ms cannot be read in microseconds.
    EXPECT_EQ(hwSetConfig(hw(), CFG_TIMEOUT_MS, 100), 0);
    EXPECT_EQ(hwGetConfig(hw(), CFG_TIMEOUT_US, &value), 0x0222);
    EXPECT_EQ(word(0x10), 13560);
    EXPECT_EQ(word(0x15), 99);
}

TEST_F(Rc663Layer, InitChecksSizesAndLeavesTheChipAlone)
{
    HwRc663 block{};
    uint8_t tx[8], rx[8];
    block.device = rig.rc663().device;
    model().clearTrace();
    EXPECT_EQ(hwInitRc663(&block, sizeof block - 1, nullptr, nullptr, tx, 8, rx, 8), 0x0220);
    EXPECT_EQ(hwInitRc663(&block, sizeof block, nullptr, nullptr, tx, 0, rx, 8), 0x0221);
    ASSERT_EQ(hwInitRc663(&block, sizeof block, nullptr, nullptr, tx, 8, rx, 8), 0);
    EXPECT_EQ(block.id, 0x0201);
    EXPECT_EQ(block.txSize, 7);
    EXPECT_EQ(block.txBuffer, tx + 1);
    // Only the EEPROM reads of the custom register tables touch the chip.
    for (const auto& [reg, value] : model().writes())
        EXPECT_TRUE(reg == 0x00 || reg == 0x02) << "register " << int(reg);
}

TEST_F(Rc663Layer, RequestGoesOutWithSevenBits)
{
    card({0x11, 0x22, 0x33, 0x44});
    Bytes atqa;
    ASSERT_EQ(reqa(&atqa), 0);
    EXPECT_EQ(atqa, (Bytes{0x44, 0x00}));
    const auto transceive = lastCommand(0x07);
    ASSERT_TRUE(transceive);
    EXPECT_EQ(transceive->parameters, Bytes{0x26});
    EXPECT_EQ(rig.field().onAir().back(), Bytes{0x26});
    EXPECT_EQ(get(CFG_TX_LAST_BITS), 0); // set back after the exchange
    EXPECT_EQ(model().peek(0x2E) & 0x07, 0);
}

TEST_F(Rc663Layer, TimeoutReadsNothingAndLeavesTheGuardAlone)
{
    model().clearCounts();
    Bytes answer{0xFF};
    EXPECT_EQ(exchange({0x26}, &answer), 0x0201);
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(model().counts().fifoReads, 0u);
    EXPECT_EQ(rig.rc663().guard.remainingUs(), 0u);
}

TEST_F(Rc663Layer, CollisionInBitThirteen)
{
    // The second UID byte differs in bit 5: bit 13 of the anticollision answer.
    card({0x11, 0x22, 0x33, 0x44});
    card({0x11, 0x02, 0x33, 0x44});
    ASSERT_EQ(reqa(), 0);
    Bytes answer;
    EXPECT_EQ(exchange({0x93, 0x20}, &answer), 0x0203);
    ASSERT_EQ(answer.size(), 2u); // one full byte and a partial one
    EXPECT_EQ(answer[0], 0x11);
    EXPECT_EQ(get(CFG_RX_LAST_BITS), 5);
    EXPECT_EQ(model().peek(0x0D), 0x80 | 13);
}

TEST_F(Rc663Layer, TransmitBufferLimits)
{
    std::vector<uint8_t> big(1024, 0x55);
    uint8_t* rx = nullptr;
    uint16_t length = 0;
    EXPECT_EQ(hwExchange(hw(), XCHG_BUFFER_FIRST, big.data(), 1024, &rx, &length), 0x0204);
    EXPECT_EQ(get(CFG_TXBUF_LENGTH), 0);
    ASSERT_EQ(hwExchange(hw(), XCHG_BUFFER_FIRST, big.data(), 1023, &rx, &length), 0);
    EXPECT_EQ(get(CFG_TXBUF_LENGTH), 1023);
    EXPECT_EQ(hwExchange(hw(), XCHG_BUFFER_CONT, big.data(), 1, &rx, &length), 0x0204);
    EXPECT_EQ(get(CFG_TXBUF_LENGTH), 0);
    EXPECT_EQ(hwExchange(hw(), 0x0010, big.data(), 1, &rx, &length), 0x0221);
}

TEST_F(Rc663Layer, FrameBeyondThePreloadIsRefusedBeforeAnythingIsSent)
{
    card({0x11, 0x22, 0x33, 0x44});
    ASSERT_EQ(hwSetConfig(hw(), CFG_MAX_PRECACHED, 4), 0);
    model().clearTrace();
    EXPECT_EQ(exchange({1, 2, 3, 4, 5, 6, 7, 8}), 0x0204);
    EXPECT_TRUE(rig.field().onAir().empty());
    EXPECT_FALSE(lastCommand(0x07));
    EXPECT_EQ(get(CFG_TXBUF_LENGTH), 0);
    // Buffered pieces count as one frame.
    ASSERT_EQ(exchange({1, 2, 3}, nullptr, XCHG_BUFFER_FIRST), 0);
    EXPECT_EQ(exchange({4, 5}, nullptr, XCHG_BUFFER_LAST), 0x0204);
    EXPECT_TRUE(rig.field().onAir().empty());
    // Four bytes fit.
    EXPECT_EQ(exchange({1, 2, 3, 4}), 0x0201);
    EXPECT_EQ(rig.field().onAir().back(), (Bytes{1, 2, 3, 4}));
}

TEST_F(Rc663Layer, ResponseTimes)
{
    card({0x11, 0x22, 0x33, 0x44});
    ASSERT_EQ(hwSetConfig(hw(), CFG_TIMEOUT_US, 1000), 0);
    // The chip's time minus the type A frame delay of 17 us, within rounding.
    auto near = [](uint16_t measured, uint32_t chipUs) { return std::abs(int(measured) - int(chipUs - 17)) <= 1; };

    ASSERT_EQ(hwSetConfig(hw(), CFG_TIMING_MODE, 0x0101), 0); // keep the last only
    model().setResponseTimeUs(300);
    ASSERT_EQ(reqa(), 0);
    model().setResponseTimeUs(200);
    ASSERT_EQ(reqa(), 0);
    EXPECT_PRED2(near, get(CFG_TIMING_US), 200u);
    EXPECT_EQ(get(CFG_TIMING_US), 0); // the read cleared it

    ASSERT_EQ(hwSetConfig(hw(), CFG_TIMING_MODE, 0x0001), 0); // accumulate
    model().setResponseTimeUs(300);
    ASSERT_EQ(reqa(), 0);
    ASSERT_EQ(reqa(), 0);
    const uint16_t sum = get(CFG_TIMING_US);
    EXPECT_LE(std::abs(int(sum) - 2 * (300 - 17)), 2);

    // An answer later than the timeout is none.
    model().setResponseTimeUs(2000);
    EXPECT_EQ(reqa(), 0x0201);
}

TEST_F(Rc663Layer, WaitBeyondTheSanityLimitEnds)
{
    model().stallTimers(true);
    EXPECT_EQ(hwWait(hw(), HW_UNIT_MS, 10), 0x020B);
    model().stallTimers(false);
    EXPECT_EQ(hwWait(hw(), HW_UNIT_MS, 10), 0);
    EXPECT_EQ(hwWait(hw(), 2, 10), 0x0221);
    // The exchange timeout is programmed again after the wait.
    EXPECT_EQ(word(0x10), uint16_t(std::ceil(182 * 13.56f) - 1));
}

TEST_F(Rc663Layer, FieldOffResetsTheCards)
{
    card({0x11, 0x22, 0x33, 0x44});
    ASSERT_EQ(reqa(), 0);
    ASSERT_EQ(hwFieldOff(hw()), 0);
    EXPECT_EQ(model().peek(0x28) & 0x0F, 0x01);
    EXPECT_EQ(model().peek(0x00) & 0x40, 0x40);
    ASSERT_EQ(hwFieldReset(hw()), 0);
    EXPECT_EQ(model().peek(0x28) & 0x08, 0x08);
    EXPECT_EQ(model().peek(0x00) & 0x40, 0);
}

namespace {

class Rc663Commands : public Rc663Layer {
protected:
    // A Classic card selected through the type A layer.
    PlainCard& selectedCard(const Bytes& key)
    {
        PlainCard& c = card({0x11, 0x22, 0x33, 0x44});
        c.setClassicKey(0x0A, key);
        Iso14443a typeA{};
        EXPECT_EQ(iso14443a_init(&typeA, sizeof typeA, hw()), 0);
        uint8_t sak = 0, more = 0;
        EXPECT_EQ(iso14443a_activate(&typeA, nullptr, 0, nullptr, nullptr, &sak, &more), 0);
        return c;
    }
    const uint8_t uid[4] = {0x11, 0x22, 0x33, 0x44};
};

} // namespace

TEST_F(Rc663Commands, ClassicAuthenticationWithAKeyAndFromTheKeySlots)
{
    const Bytes key = {1, 2, 3, 4, 5, 6};
    selectedCard(key);
    const uint8_t wrong[6] = {};
    EXPECT_EQ(hwMfcAuthenticate(hw(), 4, 0x0A, wrong, uid), 0x0207);
    EXPECT_EQ(get(CFG_CRYPTO1_OFF), 1);

    selectedCard(key);
    ASSERT_EQ(hwMfcAuthenticate(hw(), 4, 0x0A, key.data(), uid), 0);
    const auto authent = lastCommand(0x03);
    ASSERT_TRUE(authent);
    EXPECT_EQ(authent->parameters, (Bytes{0x60, 4, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(lastCommand(0x02)->parameters, key);
    EXPECT_EQ(model().peek(0x0B) & 0x20, 0x20);
    EXPECT_EQ(get(CFG_CRYPTO1_OFF), 0);
    ASSERT_EQ(hwSetConfig(hw(), CFG_CRYPTO1_OFF, 1), 0);
    EXPECT_EQ(get(CFG_CRYPTO1_OFF), 1);

    // Key A of key number 127 is slot 254; key B stops at 126; versions other than 0 do not exist.
    rig.storeClassicKeys(127, 0, {1, 2, 3, 4, 5, 6}, {});
    EXPECT_EQ(hwMfcAuthenticateKeyNo(hw(), 4, 0x0B, 127, 0, uid), 0x0221);
    EXPECT_EQ(hwMfcAuthenticateKeyNo(hw(), 4, 0x0A, 1, 1, uid), 0x0221);
    EXPECT_EQ(hwMfcAuthenticateKeyNo(hw(), 4, 0x0C, 1, 0, uid), 0x0221);
    model().clearTrace();
    EXPECT_EQ(hwMfcAuthenticateKeyNo(hw(), 4, 0x0A, 127, 0, uid), 0);
    EXPECT_EQ(lastCommand(0x0E)->parameters, Bytes{254});

    // Without a card the token never comes.
    rig.field().clear();
    EXPECT_EQ(hwMfcAuthenticate(hw(), 4, 0x0A, key.data(), uid), 0x0201);
}

TEST_F(Rc663Commands, LoadRegistersFromTheEeprom)
{
    EXPECT_EQ(rc663LoadReg(&rig.rc663(), 0x00BF, 0x28, 16), 0x0221);
    EXPECT_EQ(rc663LoadReg(&rig.rc663(), 0x00C0, 0x28, 0), 0x0221);
    EXPECT_EQ(rc663LoadReg(&rig.rc663(), 0x17F8, 0x28, 9), 0x0221);
    EXPECT_EQ(rc663LoadReg(&rig.rc663(), 0x00C0, 0x78, 9), 0x0221);
    EXPECT_FALSE(lastCommand(0x0C));
    for (int i = 0; i < 16; ++i)
        model().eeprom()[0xC0 + i] = uint8_t(0xA0 + i);
    ASSERT_EQ(rc663LoadReg(&rig.rc663(), 0x00C0, 0x28, 16), 0);
    EXPECT_EQ(lastCommand(0x0C)->parameters, (Bytes{0x00, 0xC0, 0x28, 16}));
    EXPECT_EQ(model().peek(0x28), 0xA0);
    EXPECT_EQ(model().peek(0x37), 0xAF);
    EXPECT_EQ(rc663LoadProtocol(&rig.rc663(), 0x21, 0), 0x0221);
    EXPECT_EQ(rc663LoadProtocol(&rig.rc663(), 0, 0x41), 0x0221);
    EXPECT_EQ(rc663ExecuteCommand(&rig.rc663(), 0x00, 0x8000, 0, 0, nullptr, 0, 0, nullptr, nullptr), 0x027F);
}

TEST_F(Rc663Commands, RandomNumbers)
{
    uint8_t first[8] = {}, second[8] = {};
    ASSERT_EQ(rc663ReadRandom(&rig.rc663(), 8, first), 0);
    ASSERT_EQ(rc663ReadRandom(&rig.rc663(), 8, second), 0);
    EXPECT_NE(std::memcmp(first, second, 8), 0);
    // A silent generator gives success and nothing: the caller must not use
    // the bytes as a seed on its own.
    model().setRandomSilent(true);
    uint8_t untouched[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
    EXPECT_EQ(rc663ReadRandom(&rig.rc663(), 8, untouched), 0);
    EXPECT_EQ(Bytes(untouched, untouched + 8), Bytes(8, 0x5A));
}

TEST_F(Rc663Commands, LowPowerCardDetection)
{
    auto lpcd = [this] { return rc663Lpcd(&rig.rc663(), 1, 22, 54, 10, 10); };
    EXPECT_EQ(lpcd(), 0x0201);
    card({0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(lpcd(), 0);
    EXPECT_EQ(lastCommand(0x01)->code, 0x01);
    EXPECT_EQ(model().peek(0x3F), uint8_t((54 - 2) | ((22 + 2) & 0x30) << 2));
    EXPECT_EQ(model().peek(0x39), 0x0A); // restored after the detection
    EXPECT_EQ(rc663Lpcd(&rig.rc663(), 1, 0, 54, 10, 10), 0x0221);
    EXPECT_EQ(rc663Lpcd(&rig.rc663(), 3, 22, 54, 10, 10), 0x0221);
    EXPECT_EQ(rc663Lpcd(&rig.rc663(), 1, 22, 54, 10, 5000), 0x0221);
    // Timer 4 that never reports running ends the detection after a second.
    model().stallTimer4(true);
    EXPECT_EQ(lpcd(), 0x020B);
}
