// ISO 14443-4 activation of type A cards and the block protocol, against the
// field simulator's layer-4 target, through the rig interface.
#include <numeric>

#include <gtest/gtest.h>

#include "Hw.h"
#include "Iso14443a.h"
#include "Iso14443b.h"
#include "Iso14443p4.h"
#include "RigSuite.h"
#include "desfire/DESFireCard.h"

using rigtest::Bytes;
using rigtest::PlainCard;

namespace {

// Fixture for the three steps to a layer 4 session, which share one hardware: selected() brings
// the card through type A selection, enterLayer4() sends RATS and passes the resulting parameters
// on, and exchange() runs the block protocol. The order is fixed, since RATS needs a selected card
// and the block protocol takes its frame sizes and timeout from the ATS.
class Layer4 : public rigtest::RigSuite {
protected:
    void SetUp() override
    {
        RigSuite::SetUp();
        ASSERT_EQ(iso14443a_init(&typeA, sizeof typeA, rig().hw()), 0);
        ASSERT_EQ(iso14443_4a_init(&activation, sizeof activation, rig().hw()), 0);
        ASSERT_EQ(iso14443_4_init(&protocol, sizeof protocol, rig().hw()), 0);
    }
    // A card in the field, selected; its type A side for scripted faults.
    sim::TypeACard& selected(sim::ContactlessCard& card)
    {
        sim::TypeACard& inField = rig().field().add(card);
        uint8_t sak = 0, more = 0;
        // No UID is wanted, so null goes in for the two UID outputs. EXPECT is used because ASSERT
        // needs a function that returns void.
        EXPECT_EQ(iso14443a_activate(&typeA, nullptr, 0, nullptr, nullptr, &sak, &more), 0);
        return inField;
    }
    PlainCard& echoCard()
    {
        // SAK 0x20 marks the card as able to do layer 4. The card is created here but enters the
        // field through selected().
        m_cards.push_back(std::make_unique<PlainCard>(Bytes{0x11, 0x22, 0x33, 0x44}, 0x0004, 0x20));
        return *m_cards.back();
    }
    // RATS, then the parameters found handed to the block protocol.
    uint16_t enterLayer4(uint8_t fsdi, uint8_t cid = 0, Bytes* atsOut = nullptr)
    {
        uint8_t ats[255] = {};
        const uint16_t status = iso14443_4a_rats(&activation, fsdi, cid, ats);
        if (status)
            return status;
        // The first ATS byte, TL, counts itself, so it is the length of the whole ATS.
        if (atsOut)
            *atsOut = Bytes(ats, ats + ats[0]);
        uint8_t cidEnabled, cidOut, nad, fwi, fsdiOut, fsci;
        iso14443_4a_get_protocol_params(&activation, &cidEnabled, &cidOut, &nad, &fwi, &fsdiOut, &fsci);
        // NAD is switched off here whatever the card supports. Tests that need a NAD or fixed
        // frame sizes call iso14443_4_set_protocol again afterwards.
        return iso14443_4_set_protocol(&protocol, cidEnabled, cidOut, 0, 0, fwi, fsdiOut, fsci);
    }
    struct Reply {
        uint16_t status;
        Bytes data;
    };
    Reply exchange(const Bytes& data, uint16_t option = ISO4_DEFAULT)
    {
        uint8_t* rx = nullptr;
        uint16_t length = 0;
        const uint16_t status = iso14443_4_exchange(&protocol, option, data.data(), uint16_t(data.size()), &rx, &length);
        // rx points to memory the test does not own, so the bytes are copied out before another
        // exchange can reuse it. A null pointer or zero length gives an empty reply.
        return {status, rx && length ? Bytes(rx, rx + length) : Bytes{}};
    }
    static Bytes counting(size_t n)
    {
        Bytes b(n);
        // The values start at 1 and wrap from 255 to 0, so long data repeats after 256 bytes.
        std::iota(b.begin(), b.end(), uint8_t(1));
        return b;
    }

    Iso14443a typeA{};
    Iso14443p4a activation{};
    Iso14443p4 protocol{};
};

} // namespace

RIG_SUITE(Layer4);

TEST_P(Layer4, AtsParameters)
{
    struct Case {
        Bytes ats;
        uint16_t status;
        uint8_t fsci, fwi, nad, cidEnabled;
        uint32_t guardUs, timeoutUs;
    };
    // An ATS of TL alone leaves the defaults: FSCI 2, FWI 4, CID allowed. In the second, T0 0x78
    // gives FSCI 8 and TB 0x70 gives FWI 7, thus 332 * 128 + 240 = 42736 us. In the third, FSCI A
    // is lowered to 8, SFGI 2 makes the guard time 332 << 2 = 1328 us, and TC 0x01 allows NAD but
    // no CID. The fourth announces three interface bytes and has room for one; the last claims six
    // bytes and brings five.
    for (const Case& c : {Case{{0x01}, 0, 2, 4, 0, 1, 500, 5552},
                          Case{{0x05, 0x78, 0x80, 0x70, 0x02}, 0, 8, 7, 0, 1, 500, 42736},
                          Case{{0x05, 0x7A, 0x80, 0x72, 0x01}, 0, 8, 7, 1, 0, 332 << 2, 42736},
                          Case{{0x03, 0x75, 0x77}, 0x0506, 0, 0, 0, 0, 0, 0},
                          Case{{0x06, 0x75, 0x77, 0x81, 0x02}, 0x0506, 0, 0, 0, 0, 0, 0}}) {
        rig().field().clear();
        selected(echoCard()).setAts(c.ats);
        // The guard time is checked as exactly one new wait, so the count is taken just before
        // RATS, after the waits of field set-up and selection.
        const size_t waitsBefore = rig().waitsUs().size();
        ASSERT_EQ(iso14443_4a_rats(&activation, 8, 1, nullptr), c.status);
        if (c.status)
            continue;
        uint8_t cidEnabled, cid, nad, fwi, fsdi, fsci;
        ASSERT_EQ(iso14443_4a_get_protocol_params(&activation, &cidEnabled, &cid, &nad, &fwi, &fsdi, &fsci), 0);
        EXPECT_EQ(fsci, c.fsci);
        EXPECT_EQ(fwi, c.fwi);
        EXPECT_EQ(nad, c.nad);
        EXPECT_EQ(cidEnabled, c.cidEnabled);
        // CID 1 was requested. When the card cannot take a CID, the layer reports 0 in its place.
        EXPECT_EQ(cid, c.cidEnabled ? 1 : 0);
        ASSERT_EQ(rig().waitsUs().size(), waitsBefore + 1);
        EXPECT_EQ(rig().waitsUs().back(), c.guardUs);
        EXPECT_EQ(rig().timeoutUs(), c.timeoutUs);
        EXPECT_EQ(rig().option(CFG_LAYER4_FRAME), 0);
    }
}

TEST_P(Layer4, PpsSetsTheRates)
{
    selected(echoCard());
    ASSERT_EQ(iso14443_4a_activate(&activation, 8, 2, 1, 2, nullptr), 0);
    EXPECT_EQ(rig().option(CFG_TX_RATE), 1);
    EXPECT_EQ(rig().option(CFG_RX_RATE), 2);
    // PPS has two bits for a rate, so codes end at 3.
    EXPECT_EQ(iso14443_4a_pps(&activation, 4, 0), 0x0521);
}

TEST_P(Layer4, ChainingBothWays)
{
    struct Case {
        uint8_t fsdi;
        uint8_t cid;   // 0 = no CID
        uint8_t nad;   // 0 = no NAD
        size_t length;
    };
    // The card takes 32-byte blocks throughout, while the FSDI varies so that its answers are
    // chained too. PCB and CRC cost three bytes, CID and NAD one more each. With both, 100 bytes
    // go out as 27 + 27 + 27 + 19, and at FSDI 0, 16 bytes per frame, they return in ten blocks of
    // up to 11.
    for (const Case c : {Case{8, 0, 0, 40}, Case{0, 0, 0, 40}, Case{0, 3, 0, 200}, Case{0, 3, 0x21, 100},
                         Case{2, 0, 0x10, 300}}) {
        rig().field().clear();
        PlainCard& card = echoCard();
        sim::TypeACard& inField = selected(card);
        inField.setAts({0x02, 0x02}); // FSCI 2: blocks of 32 bytes
        ASSERT_EQ(enterLayer4(c.fsdi, c.cid ? c.cid : 0), 0);
        // Overrides what RATS negotiated, to bring in the NAD and the FWI and FSCI the case counts
        // on.
        ASSERT_EQ(iso14443_4_set_protocol(&protocol, c.cid != 0, c.cid, c.nad != 0, c.nad, 4, c.fsdi, 2), 0);
        const Bytes data = counting(c.length);
        const Reply r = exchange(data);
        ASSERT_EQ(r.status, 0) << c.length;
        EXPECT_EQ(r.data, data);
        ASSERT_FALSE(card.fields().empty());
        // The echoed reply alone could hide an error made the same way in both directions, so the
        // request as the card assembled it is compared as well.
        EXPECT_EQ(card.fields().back(), data);
    }
}

TEST_P(Layer4, FortyBytesGoAsTwentyNineAndEleven)
{
    PlainCard& card = echoCard();
    selected(card).setAts({0x02, 0x02});
    ASSERT_EQ(enterLayer4(8), 0);
    ASSERT_EQ(iso14443_4_set_protocol(&protocol, 0, 0, 0, 0, 4, 8, 2), 0);
    ASSERT_EQ(exchange(counting(40)).status, 0);
    const auto& blocks = rig().field().cards().back()->layer4().received();
    ASSERT_EQ(blocks.size(), 2u);
    // A 32-byte frame less PCB and two CRC bytes leaves 29 bytes of data. The target records
    // blocks without CRC, hence 1 + 29 = 30 and 1 + 11 = 12.
    EXPECT_EQ(blocks[0].size(), 30u);
    // 0x12 is I-block number 0 with the chaining bit 0x10. The last part has that bit clear and
    // block number 1, which makes 0x03.
    EXPECT_EQ(blocks[0][0], 0x12);
    EXPECT_EQ(blocks[1].size(), 12u);
    EXPECT_EQ(blocks[1][0], 0x03);
}

TEST_P(Layer4, RecoveryFromLostAndDamagedBlocks)
{
    struct Case {
        const char* name;
        std::function<void(sim::Layer4Target&)> fault;
        uint16_t status;
        std::vector<uint8_t> pcbs; // of the reader's blocks
    };
    // 0xB2 is R(NAK) for block 0. If the request was lost, the card answers it with an R(ACK) of
    // the other number and the reader repeats its I-block 0x02. If the answer was damaged, the
    // card just sends it again. After a third silence the timeout itself is returned. A waiting
    // time factor of 0 is not allowed and ends the exchange without a reply to the card.
    const std::vector<Case> cases = {
        {"request lost", [](sim::Layer4Target& t) { t.silentAt(1); }, 0, {0x02, 0xB2, 0x02}},
        {"answer damaged", [](sim::Layer4Target& t) { t.damageAt(1); }, 0, {0x02, 0xB2}},
        {"three timeouts",
         [](sim::Layer4Target& t) {
             t.silentAt(1);
             t.silentAt(2);
             t.silentAt(3);
         },
         0x0201,
         {0x02, 0xB2, 0xB2}},
        {"wtx 0", [](sim::Layer4Target& t) { t.wtxAt(1, 0); }, 0x0606, {0x02}},
        {"wtx 63", [](sim::Layer4Target& t) { t.wtxAt(1, 63); }, 0, {0x02, 0xF2}},
    };
    for (const Case& c : cases) {
        rig().field().clear();
        sim::TypeACard& inField = selected(echoCard());
        ASSERT_EQ(enterLayer4(8), 0);
        ASSERT_EQ(iso14443_4_set_protocol(&protocol, 0, 0, 0, 0, 4, 8, 2), 0);
        // Set after RATS and the protocol parameters, so the faults hit the exchange and not the
        // activation.
        c.fault(inField.layer4());
        // A granted waiting time extension lengthens the timeout for the next answer; the value
        // from before is needed to see that it comes back.
        const uint32_t timeout = rig().timeoutUs();
        const Reply r = exchange({0x5A, 0xA5});
        EXPECT_EQ(r.status, c.status) << c.name;
        if (!c.status) {
            EXPECT_EQ(r.data, (Bytes{0x5A, 0xA5})) << c.name;
        }
        std::vector<uint8_t> pcbs;
        for (const Bytes& b : inField.layer4().received())
            pcbs.push_back(b[0]);
        EXPECT_EQ(pcbs, c.pcbs) << c.name;
        if (c.pcbs.back() == 0xF2) {
            // Factors 60 to 63 are reserved, and the reader confirms the limit of 59 instead.
            EXPECT_EQ(inField.layer4().received().back(), (Bytes{0xF2, 59})) << "63 is used as 59";
            EXPECT_EQ(rig().timeoutUs(), timeout) << "timeout restored";
        }
    }
}

TEST_P(Layer4, DeselectAndPresenceCheck)
{
    struct Case {
        std::optional<uint8_t> answerCid;
        uint8_t retryLimit;
        uint16_t status;
    };
    // The card is expected to answer with CID 1. An answer with CID 5 is retried and ends as
    // 0x0680 when the limit is 2; with no retries the protocol error 0x0606 comes through
    // directly.
    for (const Case& c : {Case{std::nullopt, 2, 0}, Case{5, 2, 0x0680}, Case{5, 0, 0x0606}}) {
        rig().field().clear();
        sim::TypeACard& inField = selected(echoCard());
        ASSERT_EQ(enterLayer4(8, 1), 0);
        EXPECT_EQ(iso14443_4_presence_check(&protocol), 0);
        ASSERT_EQ(iso14443_4_set_config(&protocol, ISO4_CFG_RETRY_LIMIT, c.retryLimit), 0);
        if (c.answerCid)
            inField.layer4().deselectAnswerCid(*c.answerCid);
        EXPECT_EQ(iso14443_4_deselect(&protocol), c.status);
        // S(DESELECT) is 0xC2; the CID bit 0x08 makes it 0xCA and the CID follows.
        EXPECT_EQ(inField.layer4().received().back(), (Bytes{0xCA, 0x01}));
    }
}

TEST_P(Layer4, OptionsAndArguments)
{
    uint16_t value = 0;
    // The high byte switches the CID on and the low byte is its value, so 0x0105 means CID 5 in
    // use. 0x010F fails because CID 15 is reserved, and 0x0908 because frame size codes end at 8.
    EXPECT_EQ(iso14443_4_set_config(&protocol, ISO4_CFG_CID, 0x0105), 0);
    EXPECT_EQ(iso14443_4_get_config(&protocol, ISO4_CFG_CID, &value), 0);
    EXPECT_EQ(value, 0x0105);
    EXPECT_EQ(iso14443_4_set_config(&protocol, ISO4_CFG_CID, 0x010F), 0x0621);
    EXPECT_EQ(iso14443_4_set_config(&protocol, ISO4_CFG_FSI, 0x0908), 0x0621);
    EXPECT_EQ(iso14443_4_set_config(&protocol, 6, 0), 0x0623);
    EXPECT_EQ(iso14443_4_set_protocol(&protocol, 1, 15, 0, 0, 4, 8, 2), 0x0621);
    EXPECT_EQ(exchange({1}, 0x0004).status, 0x0621);
    // Errors from RATS start with 0x05 and those of the block protocol with 0x06, so the same kind
    // of mistake has a different code in each.
    EXPECT_EQ(iso14443_4a_rats(&activation, 9, 0, nullptr), 0x0521);
}

TEST_P(Layer4, DesfireGetVersionChain)
{
    sim::DESFireCard desfire;
    rig().field().add(desfire);
    uint8_t uid[10], length = 0, sak = 0, more = 0;
    ASSERT_EQ(iso14443a_activate(&typeA, desfire.uid().data(), 7, uid, &length, &sak, &more), 0);
    Bytes ats;
    ASSERT_EQ(enterLayer4(0, 0, &ats), 0); // 16-byte frames: the last part is chained
    EXPECT_EQ(ats, (Bytes{0x06, 0x75, 0x77, 0x81, 0x02, 0x80}));
    Bytes version;
    Reply r = exchange({0x60});
    // GetVersion comes in three parts. A leading 0xAF asks for another 0xAF command and 0x00 ends
    // the chain. That status byte is cut off before the parts are joined, giving 7 + 7 + 14 = 28
    // bytes.
    for (int part = 0; part < 3; ++part) {
        ASSERT_EQ(r.status, 0);
        ASSERT_FALSE(r.data.empty());
        version.insert(version.end(), r.data.begin() + 1, r.data.end());
        if (r.data[0] != 0xAF) {
            EXPECT_EQ(r.data[0], 0x00);
            break;
        }
        r = exchange({0xAF});
    }
    ASSERT_EQ(version.size(), 28u);
    EXPECT_EQ(version[0], 0x04); // vendor
    // The third part starts at offset 14, and its first seven bytes are the UID.
    EXPECT_EQ(Bytes(version.begin() + 14, version.begin() + 21), desfire.uid());
}

TEST_P(Layer4, TypeBCardThroughTheBlockProtocol)
{
    // The set-up prepared for type A, so the hardware has to be switched before the type B layer
    // starts.
    ASSERT_EQ(hwApplyProtocolSettings(rig().hw(), CARD_TYPE_ISO14443B), 0);
    sim::DESFireCard desfire;
    rig().field().addTypeB(desfire);
    Iso14443b typeB{};
    ASSERT_EQ(iso14443b_init(&typeB, sizeof typeB, rig().hw()), 0);
    uint8_t atqb[13], atqbLength = 0, mbli = 0, more = 0;
    ASSERT_EQ(iso14443b_activate(&typeB, nullptr, 0, 0, 0, 0, 8, 4, 0, 0, atqb, &atqbLength, &mbli, &more), 0);
    uint8_t cidSupported, cid, nad, fwi, fsdi, fsci;
    ASSERT_EQ(iso14443b_get_protocol_params(&typeB, &cidSupported, &cid, &nad, &fwi, &fsdi, &fsci), 0);
    // Type B has no RATS: ATQB and ATTRIB have already settled CID, FWI and frame sizes, and the
    // block protocol takes them from there.
    ASSERT_EQ(iso14443_4_set_protocol(&protocol, cidSupported, cid, 0, 0, fwi, fsdi, fsci), 0);
    const Reply r = exchange({0x60});
    ASSERT_EQ(r.status, 0);
    // One status byte and the seven bytes of the first version part.
    ASSERT_EQ(r.data.size(), 8u);
    EXPECT_EQ(r.data[0], 0xAF);
}

TEST_P(Layer4, AnswerLargerThanTheReceiveBuffer)
{
    PlainCard& card = echoCard();
    selected(card);
    ASSERT_EQ(enterLayer4(8), 0);
    ASSERT_EQ(iso14443_4_set_protocol(&protocol, 0, 0, 0, 0, 4, 8, 8), 0);
    const Bytes data = counting(1500);
    ASSERT_EQ(iso14443_4_set_config(&protocol, ISO4_CFG_RETRY_LIMIT, 2), 0);

    // The part that fits comes back with 0x0671; mode 2 collects the rest.
    Reply r = exchange(data);
    ASSERT_EQ(r.status, 0x0671);
    Bytes whole = r.data;
    // Proves that the echo really overflowed; otherwise the second call would have nothing to
    // collect.
    EXPECT_LT(whole.size(), data.size());
    r = exchange({}, ISO4_RX_CHAINING);
    ASSERT_EQ(r.status, 0);
    whole.insert(whole.end(), r.data.begin(), r.data.end());
    EXPECT_EQ(whole, data);

    // Mode 3 acknowledges to the end and reports the overflow.
    ASSERT_EQ(exchange(counting(3000)).status, 0x0671);
    // The card still has blocks to send after the overflow. Acknowledging them keeps the block
    // numbers of both sides equal, although the data is dropped.
    r = exchange({}, ISO4_RX_CHAINING_BUFSIZE);
    EXPECT_EQ(r.status, 0x0604);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(iso14443_4_presence_check(&protocol), 0); // the card is still in step

    // A card that answers each R(ACK) with its last R(ACK) ends the exchange
    // at the retry limit.
    ASSERT_EQ(exchange(counting(300), ISO4_TX_CHAINING).status, 0);
    EXPECT_EQ(exchange({}, ISO4_RX_CHAINING).status, 0x0606);
}
