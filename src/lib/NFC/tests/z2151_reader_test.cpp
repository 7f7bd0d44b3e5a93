/*
 * Runs the reader against a scripted terminal at the far end of a pseudo-terminal. A test sets the
 * answer, makes a call, then compares the returned code, the outputs and the request bytes kept by
 * the peer. The peer stores a request before answering it, so once a call has its reply,
 * lastRequest() is that call's own. Of the codes seen here, 0 is success, a result sent by the
 * terminal comes back unchanged, 2 marks a reply the command cannot accept, and 5 means no correct
 * frame came in time.
 */
#include "Z2151/Reader.h"

#include "SerialPort.h"
#include "Stopwatch.h"
#include "z2151_peer.h"

#include <gtest/gtest.h>
#include <mutex>

using namespace testsupport;
using namespace z2151test;
using namespace std::chrono_literals;
using Z2151::Reader;

namespace {

// A reader on a pty whose far end is a scripted terminal; the script can be
// replaced between calls.
class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(port.open(pty.slavePath(), 115200, -1, 8, 1, 0)) << port.errorStr(); }

    void answer(Answer a)
    {
        // The script runs on the peer's thread, so it is swapped under the lock.
        std::lock_guard<std::mutex> lock(mutex);
        script = [a](const Bytes&) { return a; };
    }
    void answer(std::function<Answer(const Bytes&)> s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        script = std::move(s);
    }

    // The order of these members matters. The transport refers to the port and the reader to the
    // transport; the peer comes last because its thread starts at once and uses the pty, the mutex
    // and the script. Destruction runs backwards, so that thread is joined before anything it uses
    // goes away.
    PtyPair pty;
    SerialPort port;
    Z2151::Transport transport{port};
    Reader reader{transport};
    std::mutex mutex;
    std::function<Answer(const Bytes&)> script = [](const Bytes&) { return Answer::silence(); };
    Peer peer{pty, [this](const Bytes& r) {
                  // Held only while the script picks its answer; the peer sleeps and writes
                  // afterwards. A script that called answer() itself would deadlock.
                  std::lock_guard<std::mutex> lock(mutex);
                  return script(r);
              }};
};

Bytes cmd(uint8_t code, std::initializer_list<Bytes> items = {})
{
    // Item order matters, as whole payloads are compared: cmd(50, {u8(23, 2)}) is 01 00 01 32 17
    // 00 01 02.
    Bytes out = u8(1, code);
    for (const auto& i : items)
        out.insert(out.end(), i.begin(), i.end());
    return out;
}

} // namespace

TEST_F(ReaderTest, DeviceCommandsSendTheirItemsAndReadTheirReplies)
{
    answer(Answer::reply(ok({u8(3, 2), u8(4, 3), item(5, "1.2.0"), item(6, "T1"), item(7, "Maker")})));
    Z2151::Info info;
    EXPECT_EQ(reader.getInfo(info), 0);
    EXPECT_EQ(peer.lastRequest(), cmd(1));
    EXPECT_EQ(info.slots, 2);
    EXPECT_EQ(info.leds, 3);
    EXPECT_EQ(info.version, "1.2.0");
    EXPECT_EQ(info.model, "T1");
    EXPECT_EQ(info.manufacturer, "Maker");

    answer(Answer::reply(ok({u8(8, 2), u8(9, 1), u8(10, 0x0F)})));
    Z2151::Status status;
    EXPECT_EQ(reader.getStatus(status), 0);
    EXPECT_EQ(peer.lastRequest(), cmd(2));
    EXPECT_EQ(status.hardwareStatus, 2);
    EXPECT_TRUE(status.statusFlag);
    EXPECT_EQ(status.ledMask, 0x0F);

    answer(Answer::reply(ok({item(11, "/dev/ttyS1"), u32(12, 115200), u8(13, 0)})));
    EXPECT_EQ(reader.setConfig({115200, 0}), 0);
    EXPECT_EQ(peer.lastRequest(), cmd(4, {u32(12, 115200), u8(13, 0)}));

    answer(Answer::reply(ok()));
    // One bare success reply serves the whole table, so ping succeeds without getting its bytes
    // back. Tag 14 has two bytes in beep (2600 is 0A 28) but one in setCommSettings.
    const struct {
        const char* name;
        std::function<int()> call;
        Bytes request;
    } plain[] = {
        {"beep", [&] { return reader.beep(2600, 70); }, cmd(5, {u16(14, 2600), u16(15, 70)})},
        {"setLEDs", [&] { return reader.setLEDs(0x05); }, cmd(6, {u8(10, 5)})},
        {"reboot", [&] { return reader.reboot(1000); }, cmd(8, {u32(16, 1000)})},
        {"ping", [&] { return reader.ping({0xDE, 0xAD, 0xBE, 0xEF}, 500); }, cmd(9, {item(21, Bytes{0xDE, 0xAD, 0xBE, 0xEF})})},
        {"enableRF", [&] { return reader.enableRF(); }, cmd(17)},
        {"disableRF", [&] { return reader.disableRF(); }, cmd(18)},
        {"checkPresence", [&] { return reader.checkPresence(); }, cmd(32)},
        {"powerOff", [&] { return reader.powerOff(2); }, cmd(50, {u8(23, 2)})},
        {"setCommSettings", [&] { return reader.setCommSettings(1, {3}); }, cmd(51, {u8(23, 1), u8(14, 3)})},
    };
    for (const auto& c : plain) {
        EXPECT_EQ(c.call(), 0) << c.name;
        EXPECT_EQ(peer.lastRequest(), c.request) << c.name;
    }

    // The terminal has no tag-type setting: nothing goes on the line.
    const size_t sent = peer.requests().size();
    EXPECT_EQ(reader.setTagTypes(0xFFFF), 3);
    // Gives a request sent by mistake time to reach the peer's list before the count is compared.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.requests().size(), sent);
}

TEST_F(ReaderTest, CardAndSlotCommandsCarryTheirData)
{
    answer(Answer::reply(ok({u32(18, 0x10), item(19, Bytes{4, 3, 2, 1}), item(20, Bytes{0x75})})));
    int type = 0;
    Bytes uid, ats;
    EXPECT_EQ(reader.searchTag(200, type, uid, ats), 0);
    EXPECT_EQ(peer.lastRequest(), cmd(19, {u32(16, 200)}));
    EXPECT_EQ(type, 0x10);
    EXPECT_EQ(uid, (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(ats, (Bytes{0x75}));

    answer(Answer::reply(ok({item(21, Bytes{0x90, 0x00})})));
    Bytes out{0xEE};
    EXPECT_EQ(reader.TDX3({0x30, 0x04}, out), 0);
    EXPECT_EQ(peer.lastRequest(), cmd(33, {item(21, Bytes{0x30, 0x04})}));
    EXPECT_EQ(out, (Bytes{0x90, 0x00}));
    // The same reply stays in force for this call and the next, so the request tells them apart:
    // command 34 carries no slot, 52 puts one first.
    EXPECT_EQ(reader.TDX4({0x60}, out), 0);
    EXPECT_EQ(peer.lastRequest(), cmd(34, {item(21, Bytes{0x60})}));
    EXPECT_EQ(reader.transceive(1, {0xFF, 0x10}, out), 0);
    EXPECT_EQ(peer.lastRequest(), cmd(52, {u8(23, 1), item(21, Bytes{0xFF, 0x10})}));

    answer(Answer::reply(ok({u8(32, 1)})));
    bool present = false;
    EXPECT_EQ(reader.getSlotStatus(1, present), 0);
    EXPECT_EQ(peer.lastRequest(), cmd(48, {u8(23, 1)}));
    EXPECT_TRUE(present);

    answer(Answer::reply(ok({item(22, Bytes{0x3B, 0x8F})})));
    Bytes atr;
    EXPECT_EQ(reader.powerOn(0, atr), 0);
    EXPECT_EQ(peer.lastRequest(), cmd(49, {u8(23, 0)}));
    EXPECT_EQ(atr, (Bytes{0x3B, 0x8F}));

    answer(Answer::reply(ok({u16(24, 0x9000), item(21, Bytes{0x6F, 0x00})})));
    int sw = 0;
    // The five header bytes go out as items 25 to 29, one byte each, and the data as item 21. The
    // fifth, 02, matches the two data bytes.
    EXPECT_EQ(reader.exchangeTPDU(0, {0x00, 0xA4, 0x04, 0x00, 0x02}, {0x3F, 0x00}, sw, out), 0);
    EXPECT_EQ(peer.lastRequest(), cmd(53, {u8(23, 0), u8(25, 0x00), u8(26, 0xA4), u8(27, 0x04), u8(28, 0x00),
                                           u8(29, 0x02), item(21, Bytes{0x3F, 0x00})}));
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(out, (Bytes{0x6F, 0x00}));

    // With hasLe set, item 31 goes out even for 0, and empty data still makes an item 21. Clearing
    // hasLe below drops item 31.
    Z2151::APDUHeader apdu{0x80, 0x60, 0x00, 0x00, 0, 0, true, false};
    EXPECT_EQ(reader.exchangeAPDU(3, apdu, {}, sw, out), 0);
    EXPECT_EQ(peer.lastRequest(), cmd(54, {u8(23, 3), u8(25, 0x80), u8(26, 0x60), u8(27, 0), u8(28, 0), u16(30, 0),
                                           u16(31, 0), item(21, Bytes{})}));
    apdu.hasLe = false;
    apdu.lc = 2;
    EXPECT_EQ(reader.exchangeAPDU(3, apdu, {1, 2}, sw, out), 0);
    EXPECT_EQ(peer.lastRequest(), cmd(54, {u8(23, 3), u8(25, 0x80), u8(26, 0x60), u8(27, 0), u8(28, 0), u16(30, 2),
                                           item(21, Bytes{1, 2})}));
}

TEST_F(ReaderTest, ServerResultsComeBackAndLeaveOutputsAlone)
{
    // The outputs start with marker values, and the replies carry nothing but a result, so an
    // output written in spite of an error shows at the end.
    Z2151::Info info;
    info.model = "kept";
    Z2151::Status status;
    status.hardwareStatus = 7;
    int type = 9, sw = 0x6A82;
    Bytes uid{1}, ats{2}, out{3}, atr{4};
    bool present = true;
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"getInfo", [&] { return reader.getInfo(info); }},
        {"getStatus", [&] { return reader.getStatus(status); }},
        {"setConfig", [&] { return reader.setConfig({9600, 0}); }},
        {"beep", [&] { return reader.beep(1000, 10); }},
        {"setLEDs", [&] { return reader.setLEDs(1); }},
        {"reboot", [&] { return reader.reboot(1); }},
        {"ping", [&] { return reader.ping({1}, 500); }},
        {"enableRF", [&] { return reader.enableRF(); }},
        {"disableRF", [&] { return reader.disableRF(); }},
        {"searchTag", [&] { return reader.searchTag(200, type, uid, ats); }},
        {"checkPresence", [&] { return reader.checkPresence(); }},
        {"TDX3", [&] { return reader.TDX3({1}, out); }},
        {"TDX4", [&] { return reader.TDX4({1}, out); }},
        {"getSlotStatus", [&] { return reader.getSlotStatus(0, present); }},
        {"powerOn", [&] { return reader.powerOn(0, atr); }},
        {"powerOff", [&] { return reader.powerOff(0); }},
        {"setCommSettings", [&] { return reader.setCommSettings(0, {1}); }},
        {"transceive", [&] { return reader.transceive(0, {1}, out); }},
        {"exchangeTPDU", [&] { return reader.exchangeTPDU(0, {}, {}, sw, out); }},
        {"exchangeAPDU", [&] { return reader.exchangeAPDU(0, {}, {}, sw, out); }},
    };
    for (int code : {3, 1, 11}) {
        answer(Answer::reply(u8(2, uint32_t(code))));
        for (const auto& [name, call] : calls)
            EXPECT_EQ(call(), code) << name;
    }
    EXPECT_EQ(info.model, "kept");
    EXPECT_EQ(status.hardwareStatus, 7);
    EXPECT_EQ(type, 9);
    EXPECT_EQ(sw, 0x6A82);
    EXPECT_EQ(uid, Bytes{1});
    EXPECT_EQ(ats, Bytes{2});
    EXPECT_EQ(out, Bytes{3});
    EXPECT_EQ(atr, Bytes{4});
    EXPECT_TRUE(present);
}

TEST_F(ReaderTest, OnlyAReplyWithAResultCountsAsSuccess)
{
    Z2151::Info info;
    info.version = "old";
    Bytes out{7};
    // The last two columns are the expected codes, with -1 to skip the second call. A missing
    // result item needs its own check, since popInt gives 0 for a missing tag and 0 means success.
    // The short frame promises nine bytes but sends only 02 00 01 00, which alone would read as
    // success.
    const struct {
        const char* name;
        Answer answer;
        int getInfo;
        int transceive;
    } cases[] = {
        {"bare result", Answer::reply(ok()), 0, 0},
        {"no result item", Answer::reply(u8(3, 2)), 2, 2},
        {"empty reply", Answer::reply({}), 2, 2},
        {"rz on the line", Answer::bytes({'r', 'z', '\r'}), 2, 2},
        {"bad crc", Answer::badCrc(ok()), 5, 5},
        // These wait out the time limit: one command each is enough.
        {"noise", Answer::bytes({0x00, 'r', 'x', 0x1A, 0x00}), 5, -1},
        {"short frame", Answer::bytes({0x1A, 0x00, 0x09, 0x02, 0x00, 0x01, 0x00}), 5, -1},
    };
    // The bare result comes first and clears info. The next reply offers 2 slots but no result, so
    // the zero checked at the end shows that a refused reply writes nothing.
    for (const auto& c : cases) {
        answer(c.answer);
        EXPECT_EQ(reader.getInfo(info), c.getInfo) << c.name;
        if (c.transceive >= 0) {
            EXPECT_EQ(reader.transceive(0, {1}, out), c.transceive) << c.name;
        }
    }
    // The bare result gave an Info of zeros and empty texts and an empty response.
    EXPECT_EQ(info.slots, 0);
    EXPECT_EQ(info.version, "");
    EXPECT_TRUE(out.empty());
}

TEST_F(ReaderTest, DamagedRepliesFailStrictCommandsOnly)
{
    // Result and data, then an item cut short.
    answer(Answer::reply(cat({ok({item(21, Bytes{0xAA, 0xBB})}), Bytes{0x18, 0x00}})));
    // The tail 18 00 is a tag and half a length, so parsing fails after the result and the data
    // were kept. getStatus answers that with 2, while transceive and ping go by the items already
    // read.
    Z2151::Status status;
    EXPECT_EQ(reader.getStatus(status), 2);
    Bytes out;
    EXPECT_EQ(reader.transceive(0, {1}, out), 0);
    EXPECT_EQ(out, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(reader.ping({1}, 500), 0);
}

TEST_F(ReaderTest, ReplyTimeLimits)
{
    int type = 0;
    Bytes uid, ats;
    // searchTag waits twice the search time.
    answer(Answer::reply(ok({u32(18, 1)}), 350ms));
    // A search time of 300 allows 600 ms, enough for a reply after 350; the 100 below allows only
    // 200, so that call gives up while its reply is still to come.
    EXPECT_EQ(reader.searchTag(300, type, uid, ats), 0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(reader.searchTag(100, type, uid, ats), 5);
    std::this_thread::sleep_for(400ms); // let the late reply arrive before the next request

    // ping waits exactly the given limit; GetStatus its fixed second.
    answer(Answer::silence());
    Stopwatch pingWatch;
    EXPECT_EQ(reader.ping({0xDE, 0xAD, 0xBE, 0xEF}, 150), 5);
    // The bounds leave slack around 150 ms, but the upper one stays below the fixed second of
    // GetStatus, so a ping that ignored its limit would fail.
    EXPECT_GE(pingWatch.ms(), 100);
    EXPECT_LT(pingWatch.ms(), 900);

    // A negative search time never turns into a wait without limit.
    Stopwatch negativeWatch;
    EXPECT_EQ(reader.searchTag(-10, type, uid, ats), 5);
    EXPECT_LT(negativeWatch.ms(), 900);

    Stopwatch statusWatch;
    Z2151::Status status;
    EXPECT_EQ(reader.getStatus(status), 5);
    // Silence is still in force, so the call runs into its fixed limit; 900 leaves some slack
    // below 1000.
    EXPECT_GE(statusWatch.ms(), 900);
}
