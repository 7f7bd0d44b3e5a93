// Elatec reader functions: the parameter bytes each call sends and how each
// reply shape is read, against a scripted peer in the binary framing.
#include "Elatec/elatec.h"
#include "elatec_peer.h"

#include <gtest/gtest.h>

using namespace elatectest;
using testsupport::PtyPair;

namespace {

// Each test talks to an Elatec object over a pseudo-terminal whose other end can answer a call
// with one scripted frame. SetUp has to get through detection first, since the constructor already
// probes the reader; from then on `exchange` pairs a reply with a call and hands back what was
// sent.
class ElatecApi : public testing::Test {
protected:
    void SetUp() override
    {
        // Answer the first detection probe: the reader speaks binary.
        answerOnce(pty, binaryFrame({0x00, 0x00}), [&] { elatec = std::make_unique<Elatec>(pty.slavePath()); });
        ASSERT_EQ(elatec->mode(), PRS::Binary);
    }

    // One call answered with the reply message; returns the call's message.
    template <typename Call>
    Bytes exchange(const Bytes& replyMessage, Call&& call)
    {
        // The first two bytes belong to the framing and are dropped, so callers compare function
        // code and parameters only. A frame too short for them gives an empty message, not an
        // iterator past the end.
        const Bytes wire = answerOnce(pty, binaryFrame(replyMessage), call);
        return wire.size() >= 2 ? Bytes(wire.begin() + 2, wire.end()) : Bytes{};
    }

    // Declared before `elatec`, so it is destroyed after it and the port outlives its user.
    PtyPair pty;
    std::unique_ptr<Elatec> elatec;
};

struct RequestCase {
    const char* name;
    std::function<void(Elatec&)> call;
    Bytes message; // function code and parameters
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

const Bytes APDU_HEADER{0x80, 0x60, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01};
const Bytes TPDU_HEADER{0x00, 0x84, 0x00, 0x00, 0x08};
const Bytes DATA{0x01, 0x02};

// Numbers of more than one byte go low byte first: a beep at 2600 = 0x0A28 sends 28 0A. Contact
// slots are sent as 0x20 plus the slot, so slot 1 is 0x21. The APDU and TPDU headers go out as
// they stand, followed by a two-byte data length (02 00 for DATA, 00 00 without) and the data.
const RequestCase REQUESTS[] = {
    {"reset", [](Elatec& e) { e.reset(); }, {0x00, 0x01}},
    {"version", [](Elatec& e) { std::string t; e.getVersionString(t); }, {0x00, 0x04, 0xFF}},
    {"deviceUID", [](Elatec& e) { Bytes u; e.getDeviceUID(u); }, {0x00, 0x08}},
    {"beep", [](Elatec& e) { e.beep(50, 2600, 70, 0); }, {0x04, 0x07, 0x32, 0x28, 0x0A, 0x46, 0x00, 0x00, 0x00}},
    {"initLED", [](Elatec& e) { e.initLED(7); }, {0x04, 0x10, 0x07}},
    {"turnOffLED", [](Elatec& e) { e.turnOffLED(7); }, {0x04, 0x12, 0x07}},
    {"toogleLED", [](Elatec& e) { e.toogleLED(5); }, {0x04, 0x13, 0x05}},
    {"searchTag", [](Elatec& e) { Bytes u; uint8_t t; e.searchTag(u, t); }, {0x05, 0x00, 0xFF}},
    {"setRFOff", [](Elatec& e) { e.setRFOff(); }, {0x05, 0x01}},
    {"setTagTypes", [](Elatec& e) { e.setTagTypes(0x11223344, 0xAABBCCDD); },
     {0x05, 0x02, 0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA}},
    {"powerOn", [](Elatec& e) { Bytes a; int x, y; e.ISO7816_IccPowerOn(1, a, x, y); }, {0x10, 0x01, 0x21, 0xFF, 0x00}},
    {"powerOff", [](Elatec& e) { e.ISO7816_IccPowerOff(0, nullptr); }, {0x10, 0x02, 0x20}},
    {"commSettings", [](Elatec& e) { e.ISO7816_setCommSettings(1, {0x01, 0x05}); }, {0x10, 0x03, 0x21, 0x01, 0x05}},
    {"transceive", [](Elatec& e) { Bytes r; e.ISO7816_transceive(0, {0xFF, 0x11, 0x18, 0xF6}, r); },
     {0x10, 0x04, 0x20, 0x04, 0x00, 0xFF, 0x11, 0x18, 0xF6, 0xFF}},
    {"apduWithData", [](Elatec& e) { int sw; e.ISO7816_exchangeAPDU(1, APDU_HEADER, &DATA, nullptr, sw); },
     {0x10, 0x05, 0x21, 0x80, 0x60, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01, 0x02, 0xFF, 0x00}},
    {"apduWithoutData", [](Elatec& e) { int sw; e.ISO7816_exchangeAPDU(0, APDU_HEADER, nullptr, nullptr, sw); },
     {0x10, 0x05, 0x20, 0x80, 0x60, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0xFF, 0x00}},
    {"tpdu", [](Elatec& e) { int sw; e.ISO7816_exchangeTPDU(0, TPDU_HEADER, nullptr, nullptr, sw); },
     {0x10, 0x06, 0x20, 0x00, 0x84, 0x00, 0x00, 0x08, 0x00, 0x00, 0x80, 0x00}},
    {"getATS", [](Elatec& e) { Bytes a; e.ISO14443A_getATS(a); }, {0x12, 0x00, 0xFF}},
    {"getATQB", [](Elatec& e) { Bytes a; e.ISO14443B_getATQB(a); }, {0x12, 0x01, 0xFF}},
    {"checkPresence", [](Elatec& e) { e.ISO14443_4_checkPresence(); }, {0x12, 0x02}},
    {"tdx4", [](Elatec& e) { e.ISO14443_4_TDX({0x60}, nullptr); }, {0x12, 0x03, 0x01, 0x60, 0xFF}},
    {"getATQA", [](Elatec& e) { Bytes a; e.ISO14443A_getATQA(a); }, {0x12, 0x04}},
    {"getSAK", [](Elatec& e) { Bytes s; e.ISO14443A_getSAK(s); }, {0x12, 0x05}},
    {"tdx3", [](Elatec& e) { e.ISO14443_3_TDX({0x30, 0x04, 0x26, 0xEE}, nullptr); },
     {0x12, 0x07, 0x04, 0x30, 0x04, 0x26, 0xEE, 0xFF, 0x30, 0x00}},
};

class ElatecApiRequest : public ElatecApi, public testing::WithParamInterface<RequestCase> {};

TEST_P(ElatecApiRequest, SendsTheFunctionCodeAndParameters)
{
    const Bytes sent = exchange({0x00}, [&] { GetParam().call(*elatec); });
    EXPECT_EQ(sent, GetParam().message);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Calls, ElatecApiRequest, testing::ValuesIn(REQUESTS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ElatecApi, SearchTagReadsTypeAndWholeBytesOfTheUID)
{
    Bytes uid;
    uint8_t type = 0;
    // After status and result come the type 0x80, the UID's length in bits, a byte count and the
    // UID: 0x38 = 56 bits, so 7 bytes.
    exchange({0x00, 0x01, 0x80, 0x38, 0x07, 1, 2, 3, 4, 5, 6, 7}, [&] { EXPECT_TRUE(elatec->searchTag(uid, type)); });
    EXPECT_EQ(type, 0x80);
    EXPECT_EQ(uid, (Bytes{1, 2, 3, 4, 5, 6, 7}));

    // 0x20 bits announce four bytes; three came.
    uid = {0xAA};
    // Type and UID are preset to show what a failed search touches: the type is already written,
    // the UID keeps its old value.
    type = 0;
    exchange({0x00, 0x01, 0x81, 0x20, 0x04, 1, 2, 3}, [&] { EXPECT_FALSE(elatec->searchTag(uid, type)); });
    EXPECT_EQ(type, 0x81);
    EXPECT_EQ(uid, Bytes{0xAA});

    exchange({0x00, 0x00}, [&] { EXPECT_FALSE(elatec->searchTag(uid, type)); });
    // An otherwise well-formed tag reply is refused because its status byte isn't zero.
    exchange({0x02, 0x01, 0x80, 0x08, 0x01, 9}, [&] { EXPECT_FALSE(elatec->searchTag(uid, type)); });
}

TEST_F(ElatecApi, ContactSlotRepliesAreReadByTheirShape)
{
    Bytes out{0xEE};
    // Announced answer longer than what came: fails with the output cleared.
    exchange({0x00, 0x01, 0x05, 0x00, 0xAA, 0xBB}, [&] { EXPECT_FALSE(elatec->ISO7816_transceive(0, {0xFF}, out)); });
    EXPECT_TRUE(out.empty());
    exchange({0x00, 0x01, 0x02, 0x00, 0xAA, 0xBB}, [&] { EXPECT_TRUE(elatec->ISO7816_transceive(0, {0xFF}, out)); });
    EXPECT_EQ(out, (Bytes{0xAA, 0xBB}));

    // Five reply bytes: no response data, the status word low byte first.
    int sw = 0;
    out = {0xEE};
    exchange({0x00, 0x01, 0x02, 0x00, 0x00, 0x90},
             [&] { EXPECT_TRUE(elatec->ISO7816_exchangeAPDU(0, APDU_HEADER, nullptr, &out, sw)); });
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(sw, 0x9000);
    // The announced length 4 includes the status word: two bytes of data, then AF 91, read as
    // 0x91AF.
    exchange({0x00, 0x01, 0x04, 0x00, 0xDE, 0xAD, 0xAF, 0x91},
             [&] { EXPECT_TRUE(elatec->ISO7816_exchangeTPDU(0, TPDU_HEADER, nullptr, &out, sw)); });
    EXPECT_EQ(out, (Bytes{0xDE, 0xAD}));
    EXPECT_EQ(sw, 0x91AF);
    sw = 1;
    // The result byte 00 means failure although a status word follows, and `sw` keeps its old
    // value.
    exchange({0x00, 0x00, 0x02, 0x00, 0x00, 0x90},
             [&] { EXPECT_FALSE(elatec->ISO7816_exchangeAPDU(0, APDU_HEADER, nullptr, &out, sw)); });
    EXPECT_EQ(sw, 1);

    Bytes atr;
    int a = -1, b = -1;
    // Length 3 covers the ATR alone; the two bytes behind it go to `a` and `b`.
    exchange({0x00, 0x01, 0x03, 0x3B, 0x01, 0x02, 0x00, 0x07},
             [&] { EXPECT_TRUE(elatec->ISO7816_IccPowerOn(0, atr, a, b)); });
    EXPECT_EQ(atr, (Bytes{0x3B, 0x01, 0x02}));
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 7);
    exchange({0x00, 0x01, 0x00, 0x00}, [&] { EXPECT_FALSE(elatec->ISO7816_IccPowerOn(0, atr, a, b)); });

    exchange({0x00, 0x00}, [&] { EXPECT_FALSE(elatec->ISO7816_setCommSettings(0, {0x01})); });
    exchange({0x00, 0x01}, [&] { EXPECT_TRUE(elatec->ISO7816_setCommSettings(0, {0x01})); });
}

TEST_F(ElatecApi, ContactlessRepliesAreReadByTheirShape)
{
    Bytes out{0xEE};
    // A one-byte layer-3 reply is too short and must not be read past.
    exchange({0x00, 0x01}, [&] { EXPECT_FALSE(elatec->ISO14443_3_TDX({0x30, 0x00}, &out)); });
    EXPECT_TRUE(out.empty());
    exchange({0x00, 0x01, 0x02, 0x0A, 0x0B}, [&] { EXPECT_TRUE(elatec->ISO14443_3_TDX({0x30, 0x00}, &out)); });
    EXPECT_EQ(out, (Bytes{0x0A, 0x0B}));
    // A single zero byte is a valid answer and must not be taken for an empty one.
    exchange({0x00, 0x01, 0x01, 0x00}, [&] { EXPECT_TRUE(elatec->ISO14443_4_TDX({0x60}, &out)); });
    EXPECT_EQ(out, Bytes{0x00});

    Bytes atqa;
    exchange({0x00, 0x01, 0x44}, [&] { EXPECT_FALSE(elatec->ISO14443A_getATQA(atqa)); });
    exchange({0x00, 0x01, 0x44, 0x03}, [&] { EXPECT_TRUE(elatec->ISO14443A_getATQA(atqa)); });
    EXPECT_EQ(atqa, (Bytes{0x44, 0x03}));
    Bytes ats;
    // No count precedes the ATS: its own first byte 06 is returned with the rest and isn't held
    // against the two bytes that came.
    exchange({0x00, 0x01, 0x06, 0x75}, [&] { EXPECT_TRUE(elatec->ISO14443A_getATS(ats)); });
    EXPECT_EQ(ats, (Bytes{0x06, 0x75}));

    // A version reply without its length byte is too short.
    std::string version = "old";
    exchange({0x00}, [&] { EXPECT_FALSE(elatec->getVersionString(version)); });
    EXPECT_EQ(version, "old");
    // This reply has no result byte: the length follows the status directly.
    exchange({0x00, 0x03, 'T', 'W', 'N'}, [&] { EXPECT_TRUE(elatec->getVersionString(version)); });
    EXPECT_EQ(version, "TWN");
}

TEST_F(ElatecApi, OversizedFramesAreRefusedUnsent)
{
    // The length of the frame goes out in one byte, so 255 is the most it can announce; 256 would
    // wrap to 0.
    const Bytes frame(256, 0x00);
    Bytes out;
    EXPECT_FALSE(elatec->ISO14443_4_TDX(frame, &out));
    EXPECT_FALSE(elatec->ISO14443_3_TDX(frame, &out));
    // Waits 100 ms on the peer's side, as the refusal has to come before any byte is written.
    EXPECT_TRUE(pty.read(100ms).empty());
}

} // namespace
