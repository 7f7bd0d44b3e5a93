// The ST short-range tag layer against SRI512 tags in the field simulator,
// through the rig interface.
#include <gtest/gtest.h>

#include "Hw.h"
#include "RigSuite.h"
#include "Sri.h"

using rigtest::Bytes;

namespace {

const std::array<uint8_t, 8> UID_A = {0xD0, 0x02, 0x1B, 1, 2, 3, 4, 5};
const std::array<uint8_t, 8> UID_B = {0xD0, 0x02, 0x1B, 9, 8, 7, 6, 5};

class SriTags : public rigtest::RigSuite {
protected:
    void SetUp() override
    {
        RigSuite::SetUp();
        // Type B framing has to be in place before the layer talks to a tag; the Sri calls in the
        // tests rely on it and do not set it up themselves.
        ASSERT_EQ(hwApplyProtocolSettings(rig().hw(), CARD_TYPE_ISO14443B), 0);
        ASSERT_EQ(sri_init(&layer, sizeof layer, rig().hw()), 0);
    }

    Sri layer{};
};

} // namespace

RIG_SUITE(SriTags);

TEST_P(SriTags, TwoTagsFoundThroughSlotMarkers)
{
    rig().field().addSri(0x41, UID_A).setSlot(3);
    rig().field().addSri(0x72, UID_B).setSlot(7);
    uint8_t uid[8] = {};
    ASSERT_EQ(sri_activate(&layer, uid), 0);
    EXPECT_EQ(Bytes(uid, uid + 8), Bytes(UID_A.begin(), UID_A.end()));
    EXPECT_EQ(layer.chipId, 0x41);
    // A slot marker carries the slot number in its high nibble, so slot 3 goes out as 0x36. The
    // search stops at the first slot that gives a chip id; slot 7 is never polled, and 0x41 goes
    // straight into the select frame.
    const std::vector<Bytes> expected = {{0x06, 0x00}, {0x06, 0x04}, {0x16}, {0x26}, {0x36}, {0x0E, 0x41}, {0x0B}};
    EXPECT_EQ(framesSentB(), expected);
    EXPECT_EQ(rig().option(CFG_PARITY), 0);
    EXPECT_EQ(rig().waitsUs().back(), 264u);

    // The first tag done, the second answers INITIATE alone.
    ASSERT_EQ(sri_completion(&layer), 0);
    ASSERT_EQ(sri_activate(&layer, uid), 0);
    EXPECT_EQ(layer.chipId, 0x72);
    EXPECT_EQ(Bytes(uid, uid + 8), Bytes(UID_B.begin(), UID_B.end()));
}

TEST_P(SriTags, NoTagEndsAfterSlotFifteen)
{
    // Both start non-zero so that a result the call forgot to write would show.
    uint8_t found = 1, chipId = 0xFF;
    EXPECT_EQ(sri_anticollision(&layer, &found, &chipId), 0x0D01);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(framesSentB().back(), Bytes{0xF6});
    EXPECT_EQ(framesSentB().size(), 17u); // INITIATE, PCALL16, 15 slot markers
    // Slot 0 belongs to PCALL16 itself, so markers run from 1 to 15 and both neighbours of that
    // range are refused.
    EXPECT_EQ(sri_slot_marker(&layer, 16, &chipId), 0x0D21);
    EXPECT_EQ(sri_slot_marker(&layer, 0, &chipId), 0x0D21);
}

TEST_P(SriTags, BlocksAndAnswersOutOfOrder)
{
    sim::SriTag& tag = rig().field().addSri(0x41, UID_A);
    uint8_t uid[8];
    ASSERT_EQ(sri_activate(&layer, uid), 0);
    const uint8_t data[4] = {0xCA, 0xFE, 0xBA, 0xBE};
    EXPECT_EQ(sri_write_block(&layer, 9, data), 0);
    uint8_t read[4] = {};
    ASSERT_EQ(sri_read_block(&layer, 9, read), 0);
    EXPECT_EQ(Bytes(read, read + 4), Bytes(data, data + 4));

    // A write expects silence, so a tag that does answer turns it into a protocol error.
    tag.answerWrites(true);
    EXPECT_EQ(sri_write_block(&layer, 9, data), 0x0D06);

    tag.shortUid(true);
    EXPECT_EQ(sri_get_uid(&layer, uid), 0x0D06);
    // A UID of the wrong length clears both the layer's copy and the caller's buffer, so the UID
    // from the earlier activation cannot be mistaken for a fresh one.
    EXPECT_EQ(Bytes(layer.uid, layer.uid + 8), Bytes(8, 0));
    EXPECT_EQ(Bytes(uid, uid + 8), Bytes(8, 0));

    tag.selectAnswers(0x42);
    uint8_t answered = 0;
    EXPECT_EQ(sri_select(&layer, 0x41, &answered), 0x0D06);
    // The id that came back is reported even though the select failed on the mismatch.
    EXPECT_EQ(answered, 0x42);

    ASSERT_EQ(sri_reset_to_inventory(&layer), 0);
    EXPECT_EQ(tag.state(), sim::SriTag::State::Inventory);
}
