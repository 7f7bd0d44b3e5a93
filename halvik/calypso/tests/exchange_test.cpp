// Card exchange: command framing by card type, CRCs, and the host-side ISO
// 14443-4 block protocol and Innovatron frames with a raw-frame coupler whose
// card side does its own block framing and CRCs.
#include "calypso/tests/model_coupler.h"

#include "calypso/Trace.h"
#include "coupler/CardExchange.h"
#include "field/FieldSimulator.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using halviktest::ModelCoupler;
using sim::Bytes;
using sim::CalypsoCard;

// CRC bytes as ISO/IEC 14443-3 sends them (least significant first),
// computed by the simulator's own routines.
Bytes withCrc(Bytes frame, bool typeB)
{
    const uint16_t crc = typeB ? sim::crcB(frame.data(), frame.size()) : sim::crcA(frame.data(), frame.size());
    frame.push_back(uint8_t(crc));
    frame.push_back(uint8_t(crc >> 8));
    return frame;
}

// The card side of a raw-frame link: ISO 14443-4 blocks (with chaining both
// ways and scripted waiting-time extensions) around a card's APDUs.
class BlockCard : public sim::ContactlessCard {
public:
    BlockCard(std::shared_ptr<sim::ContactlessCard> inner, size_t blockData, bool typeB)
        : m_inner(std::move(inner)), m_blockData(blockData), m_typeB(typeB)
    {
    }
    Bytes uid() const override { return m_inner->uid(); }
    uint16_t atqa() const override { return 0; }
    uint8_t sak() const override { return 0x20; }
    std::optional<Bytes> transceive(const Bytes&) override { return std::nullopt; }

    std::optional<Bytes> exchange4(const Bytes& frame) override
    {
        received.push_back(frame);
        if (frame.size() < 3 || withCrc(Bytes(frame.begin(), frame.end() - 2), m_typeB) != frame) {
            ++crcErrors;
            return std::nullopt;
        }
        const Bytes block(frame.begin(), frame.end() - 2);
        const uint8_t pcb = block[0];
        if ((pcb & 0xC0) == 0x00) { // I-block
            m_input.insert(m_input.end(), block.begin() + 1, block.end());
            m_bn = pcb & 1;
            if (pcb & 0x10)
                return withCrc(Bytes{uint8_t(0xA2 | m_bn)}, m_typeB);
            if (!wtx.empty()) {
                const uint8_t w = wtx.front();
                wtx.pop_front();
                m_pendingApdu = m_input;
                m_input.clear();
                return withCrc(Bytes{0xF2, w}, m_typeB);
            }
            Bytes apdu = m_input;
            m_input.clear();
            return answer(apdu);
        }
        if ((pcb & 0xF6) == 0xF2 && !m_pendingApdu.empty()) { // WTX accepted
            Bytes apdu = m_pendingApdu;
            m_pendingApdu.clear();
            return answer(apdu);
        }
        if ((pcb & 0xE6) == 0xA2 && !(pcb & 0x10) && (pcb & 1) != m_bn && !m_output.empty()) {
            m_bn ^= 1;
            return nextBlock();
        }
        if ((pcb & 0xF7) == 0xC2) {
            ++deselects;
            return withCrc(Bytes{0xC2}, m_typeB);
        }
        return std::nullopt;
    }

    std::vector<Bytes> received;
    std::deque<uint8_t> wtx;
    int crcErrors = 0;
    int deselects = 0;

private:
    std::optional<Bytes> answer(const Bytes& apdu)
    {
        const auto reply = m_inner->exchange4(apdu);
        if (!reply)
            return std::nullopt;
        m_output = *reply;
        return nextBlock();
    }
    Bytes nextBlock()
    {
        const size_t n = std::min(m_blockData, m_output.size());
        const bool more = n < m_output.size();
        Bytes block{uint8_t((more ? 0x12 : 0x02) | m_bn)};
        block.insert(block.end(), m_output.begin(), m_output.begin() + long(n));
        m_output.erase(m_output.begin(), m_output.begin() + long(n));
        return withCrc(block, m_typeB);
    }

    std::shared_ptr<sim::ContactlessCard> m_inner;
    size_t m_blockData;
    bool m_typeB;
    uint8_t m_bn = 0;
    Bytes m_input, m_output, m_pendingApdu;
};

class HalvikExchange : public halviktest::ModelTest {
protected:

    // A raw-frame coupler: the host runs the block protocol with CRC_B.
    void rawIso(size_t cardBlock, int fsc)
    {
        calypso = std::make_shared<CalypsoCard>();
        block = std::make_shared<BlockCard>(calypso, cardBlock, true);
        ModelCoupler::install(block, nullptr);
        cfgCoupleur.CrdDetect.CardType = 2;
        cfgCoupleur.CrdDetect.Fsc = fsc;
        cfgCoupleur.CrdDetect.Fwt = 50;
        CscCoupleurSetCardProcessing(reinterpret_cast<void*>(CscHostProcessing), 1, 1, 2, 0);
        isob_init(0);
    }

    std::shared_ptr<CalypsoCard> calypso;
    std::shared_ptr<BlockCard> block;
};

TEST_F(HalvikExchange, CrcVectorsOfIso14443Annex)
{
    // The worked examples of ISO/IEC 14443-3 Annex B, as sent on air.
    struct Case {
        int mode;
        Bytes frame, air;
    };
    const Case cases[] = {
        {1, {0x00, 0x00}, {0xA0, 0x1E}},
        {1, {0x12, 0x34}, {0x26, 0xCF}},
        {2, {0x00, 0x00, 0x00}, {0xCC, 0xC6}},
        {2, {0x0F, 0xAA, 0xFF}, {0xFC, 0xD1}},
        {2, {0x0A, 0x12, 0x34, 0x56}, {0x2C, 0xF6}},
    };
    ModelCoupler::install(nullptr, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        cfgCoupleur.Ops.CrcMode = c.mode;
        uint8_t buffer[16] = {};
        std::copy(c.frame.begin(), c.frame.end(), buffer);
        const int n = Crc_Add(buffer, int(c.frame.size()));
        ASSERT_EQ(n, int(c.frame.size()) + 2);
        EXPECT_EQ(Bytes(buffer + c.frame.size(), buffer + n), c.air);
        EXPECT_EQ(Crc_Check(buffer, int(c.frame.size()), int(c.frame.size())), 0);
        buffer[n - 1] ^= 1;
        EXPECT_EQ(Crc_Check(buffer, int(c.frame.size()), int(c.frame.size())), -1);
    }
    // Catalogue check values of CRC_A and CRC_B ("123456789").
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(CscCrc(1, digits, 9), 0xBF05);
    EXPECT_EQ(CscCrc(2, digits, 9), 0x906E);
    cfgCoupleur.Ops.CrcMode = 0;
    uint8_t none[4] = {1, 2};
    EXPECT_EQ(Crc_Add(none, 2), 2);
}

TEST_F(HalvikExchange, CommandFramingByCardType)
{
    ModelCoupler::install(std::make_shared<CalypsoCard>(), nullptr);
    struct Case {
        uint8_t cardType;
        uint8_t cla, ins;
        int length;
        Bytes data, frame;
    };
    const Case cases[] = {
        {2, 0x94, 0xB2, 0x1D, {}, {0x94, 0xB2, 0x01, 0x0C, 0x1D}},
        {1, 0x94, 0xB2, 0x1D, {}, {0x94, 0xB2, 0x01, 0x0C, 0x1D, 0x00}},
        {1, 0x94, 0x04, 0, {}, {0x94, 0x04, 0x01, 0x0C, 0x00, 0x00}},
        {1, 0x94, 0x44, 0, {}, {0x94, 0x44, 0x01, 0x0C, 0x00}},
        {1, 0x94, 0xDC, 2, {0xAB, 0xCD}, {0x94, 0xDC, 0x01, 0x0C, 0x02, 0xAB, 0xCD, 0x00}},
        {2, 0x94, 0xDC, 2, {0xAB, 0xCD}, {0x94, 0xDC, 0x01, 0x0C, 0x02, 0xAB, 0xCD}},
    };
    for (const Case& c : cases) {
        cfgCoupleur.CrdDetect.CardType = c.cardType;
        ModelCoupler::frames.clear();
        ASSERT_GT(CscCardSend(c.cla, c.ins, 0x01, 0x0C, c.length, c.data.empty() ? nullptr : c.data.data()), 0);
        ASSERT_EQ(ModelCoupler::frames.size(), 1u);
        EXPECT_EQ(ModelCoupler::frames[0], c.frame);
    }
    // With a card answering 29 bytes and 90 00, data and status word part.
    cfgCoupleur.CrdDetect.CardType = 2;
    ASSERT_GT(CscCardSend(0x94, 0xB2, 0x01, 0x3C, 0x1D, nullptr), 0);
    uint8_t sw[2], data[64];
    int swLength = 0, length = 0;
    EXPECT_EQ(CscCardReceive(sw, &swLength, data, &length), 31);
    EXPECT_EQ(length, 29);
    EXPECT_EQ(sw[0], 0x90);
}

TEST_F(HalvikExchange, ChainingBothWaysReturnsTheWholeAnswer)
{
    rawIso(12, 16); // the card sends 12 data bytes per block and takes 16-byte frames
    const Bytes contract(29, 0x77);
    calypso->setRecord(0x09, 2, contract);
    ASSERT_GT(CscCardSend(0x94, 0xB2, 0x02, 0x4C, 0x1D, nullptr), 0);
    uint8_t sw[2], data[64];
    int swLength = 0, length = 0;
    ASSERT_EQ(CscCardReceive(sw, &swLength, data, &length), 31); // three blocks: 12 + 12 + 7
    EXPECT_EQ(Bytes(data, data + length), contract);
    EXPECT_EQ(sw[0], 0x90);
    // The blocks as sent: the I-block, then two R(ACK)s with alternating numbers.
    ASSERT_EQ(block->received.size(), 3u);
    EXPECT_EQ(block->received[0][0], 0x02);
    EXPECT_EQ(block->received[1], withCrc({0xA3}, true));
    EXPECT_EQ(block->received[2], withCrc({0xA2}, true));

    // A 34-byte update goes out in chained I-blocks of at most 16 bytes on air.
    const Bytes update(29, 0x55);
    block->received.clear();
    ASSERT_GT(CscCardSend(0x94, 0xDC, 0x01, 0x4C, 29, update.data()), 0);
    ASSERT_EQ(CscCardReceive(sw, &swLength, data, &length), 2);
    EXPECT_EQ(sw[0], 0x90);
    EXPECT_EQ(calypso->record(0x09, 1), update);
    ASSERT_GE(block->received.size(), 3u);
    for (const Bytes& f : block->received)
        EXPECT_LE(f.size(), 16u);
    EXPECT_EQ(block->received.front()[0] & 0x10, 0x10);
    EXPECT_EQ(block->received.back()[0] & 0x10, 0x00);
    EXPECT_EQ(block->crcErrors, 0);
}

TEST_F(HalvikExchange, WaitingTimeExtension)
{
    rawIso(64, 256);
    uint8_t sw[2], data[64];
    int swLength = 0, length = 0;
    block->wtx = {3};
    ASSERT_GT(CscCardSend(0x94, 0xB2, 0x01, 0x4C, 0x1D, nullptr), 0);
    EXPECT_EQ(CscCardReceive(sw, &swLength, data, &length), 31);
    EXPECT_EQ(block->received.at(1), withCrc({0xF2, 0x03}, true)); // the same S(WTX) back

    block->wtx = {60};
    ASSERT_GT(CscCardSend(0x94, 0xB2, 0x01, 0x4C, 0x1D, nullptr), 0);
    EXPECT_EQ(CscCardReceive(sw, &swLength, data, &length), -1);
    EXPECT_EQ(block->deselects, 1);
}

TEST_F(HalvikExchange, InnovatronFrames)
{
    uint8_t out[32];
    EXPECT_EQ(Bytes(out, out + innoBuildGenericCall(out)), (Bytes{0x00, 0x0B, 0x3F, 0x80}));
    const uint8_t id[4] = {1, 2, 3, 4};
    EXPECT_EQ(Bytes(out, out + innoBuildAttribute(out, id)), (Bytes{0x00, 0x0F, 1, 2, 3, 4}));
    EXPECT_EQ(Bytes(out, out + innoBuildReceiveReady(out)), (Bytes{0x00, 0x03}));
    const uint8_t apdu[2] = {0xAA, 0xBB};
    EXPECT_EQ(Bytes(out, out + innoBuildCommand(out, apdu, 2)), (Bytes{0x00, 0x02, 0x03, 0xAA, 0xBB}));
    EXPECT_EQ(Bytes(out, out + innoBuildCommand(out, apdu, 2)), (Bytes{0x00, 0x04, 0x03, 0xAA, 0xBB}));
    EXPECT_EQ(Bytes(out, out + isoBuildReqb(out)), (Bytes{0x05, 0x00, 0x08}));
    const uint8_t pupi[4] = {9, 8, 7, 6};
    EXPECT_EQ(Bytes(out, out + isoBuildAttrib(out, pupi)), (Bytes{0x1D, 9, 8, 7, 6, 0x00, 0x08, 0x01, 0x00}));

    // A command answer: 00, the command byte + 40h, then data and status word.
    ModelCoupler::install(nullptr, nullptr);
    cfgCoupleur.CrdDetect.CardType = 5;
    innoBuildAttribute(out, id); // sequence 1
    innoBuildCommand(out, apdu, 2);
    EXPECT_EQ(InnoProcessing(Bytes{0x00, 0x42, 0x12, 0x90, 0x00}.data(), 5), 0);
    innoBuildCommand(out, apdu, 2);
    EXPECT_EQ(InnoProcessing(Bytes{0x00, 0x44, 0x64, 0x00}.data(), 4), 1); // 64 00 ends the card
    innoBuildCommand(out, apdu, 2);
    EXPECT_EQ(InnoProcessing(Bytes{0x01, 0x46, 0x90, 0x00}.data(), 4), 2); // asks the card again
    EXPECT_EQ(ModelCoupler::frames.back(), (Bytes{0x00, 0x03}));
    EXPECT_EQ(cfgCoupleur.CrdDetect.Fwt, 70);
}

} // namespace
