// Orsine's commands over the serial line with the landed Z2151 client and a
// simulated terminal: the demonstration DESFire EV1 card in the field, its
// MIFARE SAM AV2 in slot 0, a T=0 contact card in slot 2 and a T=1 card
// whose every reply is one byte in slot 3. One orsine-sim serves the suite.
#include "server_fixture.h"

#include "Z2151/Message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

using namespace orsinetest;
using namespace Z2151;

// The tests share four static objects, so what one test does to the terminal is still there for
// the next: the event log keeps growing and a slot keeps its clock. Tests therefore compare
// counts, look at the last event, or put back what they changed. Commands go out through the
// client, while control() and the event log show what the simulated terminal did.
class ServerCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scenario = new testsupport::TempDir;
        scenario->write("terminal.json", R"({"boardType": 5, "card": "demo-desfire.img", "slots": {
            "0": "demo-sam.sam",
            "2": {"atr": "3B1396414243"},
            "3": {"atr": "3B94188101504C434310", "reply": "90"}}})");
        line = new SerialLine;
        // The scenario file has to be written before this point, because its path is handed to the
        // process when it starts.
        orsine = new OrsineProcess(scenario->file("terminal.json"));
        // startOn() returns true only after the LED greeting has ended, so the greeting test finds
        // its eight events already logged.
        ASSERT_TRUE(orsine->startOn(*line)) << orsine->output() << orsine->errors();
        client = new Client(*line);
    }
    static void TearDownTestSuite()
    {
        // Reverse order of creation: the client and the process each use an end of the line, so
        // both go before it, and the scenario folder goes last.
        delete client;
        delete orsine;
        delete line;
        delete scenario;
    }
    void SetUp() override
    {
        // If one test brings the process down, the next stops here with its error output instead
        // of failing on timeouts.
        ASSERT_TRUE(orsine->running()) << orsine->errors();
        // Undoes the "card out" of the search tests, so each test starts with the card in the
        // field.
        ASSERT_EQ(orsine->control("card in"), "ok");
    }

    static testsupport::TempDir* scenario;
    static SerialLine* line;
    static OrsineProcess* orsine;
    static Client* client;
};

testsupport::TempDir* ServerCommands::scenario = nullptr;
SerialLine* ServerCommands::line = nullptr;
OrsineProcess* ServerCommands::orsine = nullptr;
// Stays null when the start fails in SetUpTestSuite, which makes the delete in TearDownTestSuite
// do nothing.
Client* ServerCommands::client = nullptr;

// ISO/IEC 14443-3 CRC_A, bit by bit.
uint16_t crcA(const Bytes& data)
{
    // The register shifts right, low bit first. For the byte 0x02 the first XOR gives 0x6361; its
    // low bit is 1, so the first step yields 0x31B0 ^ 0x8408 = 0xB5B8.
    uint16_t crc = 0x6363;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    return crc;
}

// Returns a writer for the items argument of call() and result(). The cast turns -1 into
// 0xFFFFFFFF, which SlotCommandsCheckTheirItems expects to be refused just like slot 4.
auto slot(int n)
{
    return [n](Message& m) { m.pushInt(TagSlot, 1, uint32_t(n)); };
}

TEST_F(ServerCommands, GetInfoAndStatusDescribeTheLocalReader)
{
    Info info;
    ASSERT_EQ(client->reader.getInfo(info), 0);
    EXPECT_EQ(info.slots, 4);
    EXPECT_EQ(info.leds, 4);
    EXPECT_EQ(info.version, "1.0.7");
    EXPECT_EQ(info.model, "V21ez");
    EXPECT_EQ(info.manufacturer, "Dirareve Ravuduzovizu");

    const auto status = client->call(int(Command::GetStatus));
    ASSERT_NE(status, nullptr);
    // Comparing the whole vector fixes the order of the items as well as their presence.
    EXPECT_EQ(status->tags(), (std::vector<int>{TagResult, TagHardwareStatus, TagStatusFlag, TagLedMask, TagCardPresent}));
    EXPECT_EQ(status->popInt(TagResult), 0);
    EXPECT_EQ(status->popInt(TagHardwareStatus), 0);
}

TEST_F(ServerCommands, LedsGreetAtStartAndFollowSetLEDs)
{
    const std::vector<std::string> greeting{"leds 0x80", "leds 0xC0", "leds 0xE0", "leds 0xF0",
                                            "leds 0xE0", "leds 0xC0", "leds 0x80", "leds 0x00"};
    auto events = orsine->events();
    auto first = std::find(events.begin(), events.end(), "leds 0x80");
    // Guards the copy below: first + 8 must not run past the end of the events.
    ASSERT_GE(std::distance(first, events.end()), 8) << orsine->errors();
    EXPECT_EQ(std::vector<std::string>(first, first + 8), greeting);

    // The mask reaches the terminal mirrored, bit n as bit 7 - n: 0x05 has bits 0 and 2 set, which
    // become bits 7 and 5, 0xA0.
    ASSERT_EQ(client->reader.setLEDs(0x05), 0);
    ASSERT_TRUE(orsine->waitForErrors("terminal: leds 0xA0"));
    ASSERT_EQ(client->reader.setLEDs(0xF0), 0);
    // The greeting also ended with "leds 0x00", so searching the whole log would succeed at once.
    // Only the last event shows that 0xF0, with none of the low four bits set, turned the LEDs
    // off.
    ASSERT_TRUE(testsupport::waitFor([&] { return orsine->events().back() == "leds 0x00"; }, 20s));
}

TEST_F(ServerCommands, BeepWithoutItemsIsDoneAndSilent)
{
    // Only events after this position are counted, so sounds from earlier tests don't matter.
    const size_t before = orsine->events().size();
    EXPECT_EQ(client->result(int(Command::Beep)), 0);
    EXPECT_EQ(client->reader.beep(2000, 100), 0);
    // The silent beep was answered before this one was sent, so once this line is logged, a sound
    // from the first would already stand before it.
    ASSERT_TRUE(orsine->waitForErrors("terminal: buzzer.beep 2000 100"));
    const auto events = orsine->events();
    EXPECT_EQ(std::count_if(events.begin() + long(before), events.end(),
                            [](const std::string& e) { return e.rfind("buzzer.beep", 0) == 0; }),
              1)
        << "a beep of frequency 0 makes no sound";
}

TEST_F(ServerCommands, PingEchoesItsData)
{
    // 300 bytes need a length above 255. The values wrap at 256, so data[36] is 252 and data[37]
    // is 3; as 7 is odd they repeat only after 256 bytes, and a lost or shifted byte shows.
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    const auto answer = client->call(int(Command::Ping), [&](Message& m) { m.pushVec(TagData, data); });
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->popInt(TagResult), 0);
    EXPECT_EQ(answer->popVec(TagData), data);
}

TEST_F(ServerCommands, RequestsOutsideTheTableAreRefused)
{
    EXPECT_EQ(client->result(20), 3);
    EXPECT_TRUE(orsine->waitForErrors("ERROR: unknown command : 20"));
    // A frame without a command item.
    Message noCommand;
    noCommand.pushInt(TagSlot, 1, 0);
    // Sent through the transport directly, because Client::call() puts a command item into each
    // request.
    const auto answer = client->transport.transceive(noCommand, 2000);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->popInt(TagResult), 3);
    EXPECT_EQ(client->result(int(Command::SetTagTypes), [](Message& m) { m.pushInt(TagTagType, 4, 0x100); }), 0)
        << "accepted by the local reader";
    // The same command without its item gives 4, the code for a missing item, not the 3 of an
    // unknown command.
    EXPECT_EQ(client->result(int(Command::SetTagTypes)), 4);
}

TEST_F(ServerCommands, AFrameWithABadCrcIsNotAnsweredAndTheNextIs)
{
    Message ping;
    ping.pushInt(TagCommand, 1, uint32_t(Command::Ping));
    Bytes frame = Frame::build(ping.serialize());
    // XOR with 0xFF changes the byte whatever its value, so the frame cannot match by chance.
    frame.back() ^= 0xFF;
    // Written straight to the port, since the transport takes a message and not a finished frame.
    client->port.writeBytes(frame);
    EXPECT_EQ(client->transport.receive(700), nullptr);
    EXPECT_TRUE(orsine->waitForErrors("[Protocol] CRC Error"));
    // A good frame straight afterwards shows that the bad one left nothing behind to upset the
    // receiver.
    EXPECT_EQ(client->result(int(Command::Ping)), 0);
}

TEST_F(ServerCommands, SearchTagReportsTheCardOrNone)
{
    int type = 0;
    Bytes uid, ats;
    ASSERT_EQ(client->reader.enableRF(), 0);
    ASSERT_EQ(client->reader.searchTag(200, type, uid, ats), 0);
    EXPECT_EQ(type, 256) << "a DESFire card by its ATS";
    EXPECT_EQ(uid.size(), 7u);
    // The first byte of an ATS is its own length, itself included: 0x06 for these six bytes.
    EXPECT_EQ(ats, (Bytes{0x06, 0x75, 0x77, 0x81, 0x02, 0x80}));
    EXPECT_EQ(client->reader.checkPresence(), 0);

    ASSERT_EQ(orsine->control("card out"), "ok");
    EXPECT_EQ(client->reader.checkPresence(), 11);
    // A 10 ms search: the reply waited for as long as a loaded machine needs
    // (the client's own wait for it, 100 ms, is about the 50 ms floor plus
    // the scheduling of two processes).
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client->result(int(Command::SearchTag), [](Message& m) { m.pushInt(TagTime, 4, 10); }), 11);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms) << "the local reader waits at least 50 ms";
    EXPECT_EQ(client->reader.disableRF(), 0);
}

TEST_F(ServerCommands, SearchTagWithoutTimeWaitsTwoHundredMilliseconds)
{
    ASSERT_EQ(orsine->control("card out"), "ok");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client->result(int(Command::SearchTag)), 11);
    // Only a lower bound is checked, so a slow machine cannot fail it. 200 ms also lies well above
    // the 50 ms floor, which tells the default apart from a time read as 0.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST_F(ServerCommands, Tdx4ExchangesAnApduWithTheCard)
{
    int type = 0;
    Bytes uid, ats, reply;
    ASSERT_EQ(client->reader.enableRF(), 0);
    // The search has to find the card before TDX4 can exchange anything with it.
    ASSERT_EQ(client->reader.searchTag(200, type, uid, ats), 0);
    // DESFire GetVersion: the card answers its first part.
    ASSERT_EQ(client->reader.TDX4({0x60}, reply), 0);
    ASSERT_FALSE(reply.empty());
    // TDX4 carries the bare command and answer, so the status byte comes first; in the TDX3 test
    // it follows the block's 0x02.
    EXPECT_EQ(reply[0], 0xAF) << "more version frames follow";
}

TEST_F(ServerCommands, SlotCommandsCheckTheirItems)
{
    // Slots run from 0 to 3. A number outside gives 5, a missing item gives 4; the three exchange
    // commands name a good slot but lack the rest of their items.
    EXPECT_EQ(client->result(int(Command::PowerOn), slot(4)), 5);
    EXPECT_EQ(client->result(int(Command::PowerOn)), 4);
    EXPECT_EQ(client->result(int(Command::GetSlotStatus)), 4);
    EXPECT_EQ(client->result(int(Command::Transceive), slot(0)), 4);
    EXPECT_EQ(client->result(int(Command::ExchangeAPDU), slot(0)), 4);
    EXPECT_EQ(client->result(int(Command::ExchangeTPDU), slot(0)), 4);
    EXPECT_EQ(client->result(int(Command::PowerOff), slot(-1)), 5);
}

TEST_F(ServerCommands, TheSamAnswersTheFixedAtrAndApdus)
{
    bool present = false;
    ASSERT_EQ(client->reader.getSlotStatus(0, present), 0);
    EXPECT_TRUE(present) << orsine->errors();
    ASSERT_EQ(client->reader.getSlotStatus(1, present), 0);
    EXPECT_FALSE(present);

    Bytes atr;
    ASSERT_EQ(client->reader.powerOn(0, atr), 0);
    // The low half of 0xDF announces 15 historical bytes, the length of "MIFARE Plus SAM". The
    // closing 0x3B is the check byte, the XOR of all bytes after the first.
    Bytes expected{0x3B, 0xDF, 0x18, 0xFF, 0x81, 0xF1, 0xFE, 0x43, 0x00, 0x3F, 0x03, 0x83};
    for (char c : std::string("MIFARE Plus SAM"))
        expected.push_back(uint8_t(c));
    expected.push_back(0x3B);
    EXPECT_EQ(atr, expected);
    EXPECT_EQ(client->reader.powerOn(1, atr), 20) << "no card in slot 1";

    // GetVersion with and without Le.
    APDUHeader header{0x80, 0x60, 0x00, 0x00, 0, 0, true};
    int sw = 0;
    Bytes reply;
    ASSERT_EQ(client->reader.exchangeAPDU(0, header, {}, sw, reply), 0);
    // Only the first status byte is compared, so 0x9000 and 0x90AF would both pass.
    EXPECT_EQ(sw >> 8, 0x90);
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(client->reader.powerOff(0), 0);
}

TEST_F(ServerCommands, SetComSettingsTakesClockIndexesTwoToSix)
{
    struct Case {
        int index;
        int result;
    };
    // 7 is refused as out of range with 5, while 0 and 1 fail with 1. The accepted indexes come
    // back as a two-byte item, high byte first: 5 returns as {0, 5}.
    for (const Case c : {Case{7, 5}, Case{0, 1}, Case{1, 1}, Case{5, 0}, Case{2, 0}}) {
        const auto answer = client->call(int(Command::SetComSettings), [&](Message& m) {
            m.pushInt(TagSlot, 1, 0);
            m.pushInt(TagFrequency, 2, uint32_t(c.index));
        });
        ASSERT_NE(answer, nullptr) << c.index;
        EXPECT_EQ(answer->popInt(TagResult), c.result) << c.index;
        if (c.result == 0) {
            // Checked first because the next line dereferences the iterator.
            ASSERT_NE(answer->findTVL(TagFrequency), answer->items().end());
            EXPECT_EQ(answer->findTVL(TagFrequency)->value, (Bytes{0, uint8_t(c.index)})) << c.index;
        }
    }
    EXPECT_TRUE(orsine->waitForErrors("terminal: smartcard 1 setClock"));
}

TEST_F(ServerCommands, SetComSettingsWithoutAClockKeepsTheSlotsClock)
{
    // Counts over the whole log. The expected 1 and then 2 hold because no other test gives slot 2
    // this clock.
    const auto count = [&](const std::string& event) {
        const auto events = orsine->events();
        return std::count(events.begin(), events.end(), event);
    };
    const auto clock = [](int index) {
        return [index](Message& m) {
            m.pushInt(TagSlot, 1, 2);
            // A negative index leaves the frequency item out of the request.
            if (index >= 0)
                m.pushInt(TagFrequency, 2, uint32_t(index));
        };
    };
    ASSERT_EQ(client->result(int(Command::SetComSettings), clock(2)), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return count("smartcard 4 setClock 51") == 1; }, 20s));
    const auto answer = client->call(int(Command::SetComSettings), clock(-1));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->tags(), std::vector<int>{TagResult});
    EXPECT_EQ(answer->popInt(TagResult), 0);
    // The second event repeats 51 rather than 19, so the slot's own clock was applied again.
    EXPECT_TRUE(testsupport::waitFor([&] { return count("smartcard 4 setClock 51") == 2; }, 20s));
    // The clock outlives this test, and PowerOnAnswersTheRebuiltAtr expects slot 2 to open with
    // 19.
    ASSERT_EQ(client->result(int(Command::SetComSettings), clock(5)), 0) << "back to the default";
}

TEST_F(ServerCommands, PowerOnAnswersTheRebuiltAtr)
{
    struct Case {
        int slot;
        Bytes atr;
        const char* event; // the platform slot opened with clock 19
    };
    // In slot 2's ATR, 0x13 announces one interface byte and three historical bytes; with T=0
    // alone no check byte follows. Slot 3's 0x94 announces four historical bytes, and its T=1
    // requires the final 0x10, the XOR of the bytes after 0x3B.
    const Case cases[] = {
        {2, {0x3B, 0x13, 0x96, 0x41, 0x42, 0x43}, "smartcard 4 setClock 19"},
        {3, {0x3B, 0x94, 0x18, 0x81, 0x01, 0x50, 0x4C, 0x43, 0x43, 0x10}, "smartcard 5 setClock 19"},
    };
    for (const Case& c : cases) {
        Bytes atr;
        ASSERT_EQ(client->reader.powerOn(c.slot, atr), 0) << c.slot;
        EXPECT_EQ(atr, c.atr) << c.slot;
        EXPECT_TRUE(orsine->waitForErrors(std::string("terminal: ") + c.event)) << c.slot;
    }
}

TEST_F(ServerCommands, ContactCardExchanges)
{
    Bytes reply;
    ASSERT_EQ(client->reader.transceive(2, {0xFF, 0x10, 0x11, 0xFE}, reply), 0);
    EXPECT_EQ(reply, (Bytes{0x6D, 0x00}));

    int sw = 0;
    ASSERT_EQ(client->reader.exchangeTPDU(2, TPDUHeader{0x00, 0xA4, 0x04, 0x00, 0x02}, {0x3F, 0x00}, sw, reply), 0);
    EXPECT_EQ(sw, 0x6D00);
    // The reply still held two bytes from the exchange before, so this also shows that it is
    // emptied.
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(orsine->waitForErrors("terminal: contact card 2 got 00A40400023F00"));

    // Without tag 31 no Le byte goes to the card; with 31 = 0 a zero Le.
    const auto readBinary = [](bool le) {
        return [le](Message& m) {
            m.pushInt(TagSlot, 1, 2);
            m.pushInt(TagCLA, 1, 0x00);
            m.pushInt(TagINS, 1, 0xB0);
            m.pushInt(TagP1, 1, 0x00);
            m.pushInt(TagP2, 1, 0x01);
            m.pushInt(TagLc, 1, 0);
            if (le)
                m.pushInt(TagLe, 1, 0);
        };
    };
    EXPECT_EQ(client->result(int(Command::ExchangeAPDU), readBinary(false)), 0);
    // The newline matters: without it the text would also match the start of "00B0000100". The Lc
    // item of 0 adds no byte either, leaving just the four header bytes.
    EXPECT_TRUE(orsine->waitForErrors("terminal: contact card 2 got 00B00001\n"));
    EXPECT_EQ(client->result(int(Command::ExchangeAPDU), readBinary(true)), 0);
    EXPECT_TRUE(orsine->waitForErrors("terminal: contact card 2 got 00B0000100\n"));

    // A reply too short to hold a status word fails the exchange.
    APDUHeader header{0x00, 0xB0, 0x00, 0x00, 0, 0, true};
    EXPECT_EQ(client->reader.exchangeAPDU(3, header, {}, sw, reply), 1);
    EXPECT_EQ(client->reader.exchangeTPDU(3, TPDUHeader{0x00, 0xB0, 0x00, 0x00, 0x00}, {}, sw, reply), 1);
}

TEST_F(ServerCommands, Tdx3SendsRawFramesWithoutCrc)
{
    int type = 0;
    Bytes uid, ats, reply;
    ASSERT_EQ(client->reader.enableRF(), 0);
    ASSERT_EQ(client->reader.searchTag(200, type, uid, ats), 0);
    // An I-block carrying GetVersion, its CRC_A made here; the card's
    // answer comes back with its own CRC_A.
    Bytes frame{0x02, 0x60};
    const uint16_t crc = crcA(frame);
    // CRC_A travels low byte first, and the card's answer is put together the same way below.
    frame.push_back(uint8_t(crc));
    frame.push_back(uint8_t(crc >> 8));
    ASSERT_EQ(client->reader.TDX3(frame, reply), 0);
    // The least there can be: the block byte, the status and two CRC bytes. The indexing below
    // relies on it.
    ASSERT_GE(reply.size(), 4u);
    EXPECT_EQ(reply[0], 0x02);
    EXPECT_EQ(reply[1], 0xAF);
    const Bytes body(reply.begin(), reply.end() - 2);
    EXPECT_EQ(crcA(body), uint16_t(reply[reply.size() - 2] | reply.back() << 8));
}

TEST_F(ServerCommands, SamTakenOutAndPutBack)
{
    Bytes atr;
    ASSERT_EQ(orsine->control("slot 0 out"), "ok");
    EXPECT_EQ(client->reader.powerOn(0, atr), 20);
    // The SAM is put back because the other tests use slot 0 too.
    ASSERT_EQ(orsine->control("slot 0 in"), "ok");
    EXPECT_EQ(client->reader.powerOn(0, atr), 0);
    EXPECT_EQ(orsine->control("slot 9 in"), "slot 9 is outside 0 to 3");
    // rfind at position 0 tests for a prefix, so the rest of the message is left open.
    EXPECT_EQ(orsine->control("card in missing.img").rfind("cannot open", 0), 0u);
}

TEST_F(ServerCommands, InstalledFilesAreShown)
{
    std::filesystem::create_directories(orsine->dir().file("staging/app"));
    orsine->dir().write("staging/app/orsine.cfg", "x");
    // No command is sent here; the process notices the new file by itself, so the test waits for
    // the log line.
    EXPECT_TRUE(orsine->waitForErrors("terminal: installed app/orsine.cfg"));
}

TEST_F(ServerCommands, RebootIsRecordedByThePlatform)
{
    EXPECT_EQ(client->reader.reboot(0), 0);
    EXPECT_TRUE(orsine->waitForErrors("terminal: posControl.reboot"));
}

} // namespace
