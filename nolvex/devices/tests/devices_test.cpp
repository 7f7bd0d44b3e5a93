// The monotonic deadline and the chip base's open-once rule.
#include <gtest/gtest.h>

#include "CDeadline.h"
#include "CReaderBase.h"
#include "PlatformHooks.h"

TEST(Deadline, ExpiryAndRemainingTime)
{
    CDeadline d;
    d.startUs(0);
    EXPECT_TRUE(d.expired());
    EXPECT_EQ(d.remainingUs(), 0u);

    d.startUs(2000);
    EXPECT_LE(d.remainingUs(), 2000u);
    while (!d.expired()) {
    }
    EXPECT_EQ(d.remainingUs(), 0u);
    EXPECT_GE(d.elapsedUs(), 2000u);

    d.startMs(60000);
    EXPECT_FALSE(d.expired());
    EXPECT_GT(d.remainingUs(), 59000000u);

    d.clear();
    EXPECT_TRUE(d.expired());
}

TEST(Deadline, EndBeyondSixtyFourBitsNeverExpires)
{
    CDeadline d;
    d.startUs(UINT64_MAX);
    EXPECT_FALSE(d.expired());
    EXPECT_GT(d.remainingUs(), UINT64_MAX - CDeadline::nowUs() - 1000000);
    d.startUs(UINT64_MAX - 5);
    EXPECT_FALSE(d.expired());
}

namespace {

// A chip whose device and probe a test controls.
class FakeChip : public CReaderBase {
public:
    bool init() override
    {
        if (!openOnce([this] { ++opens; return deviceOpens; }))
            return reportFailure("fake chip: no device", INIT_NO_DEVICE);
        return answers ? reportSuccess("fake chip detected", INIT_DETECTED)
                       : reportFailure("fake chip: no answer", INIT_FAILED);
    }
    bool writeReg(uint8_t, uint8_t) override { return true; }
    bool readReg(uint8_t, uint8_t* value) override { return value != nullptr; }
    bool writeFIFO(const uint8_t*, uint32_t) override { return true; }
    bool readFIFO(uint8_t*, uint32_t) override { return true; }
    bool reset() override { return init(); }

    int opens = 0;
    bool deviceOpens = true;
    bool answers = true;
};

} // namespace

TEST(ReaderBase, InitOpensTheDeviceOnlyOnce)
{
    std::vector<std::pair<int, std::string>> lines;
    platform::ScopedHook<std::function<void(int, const std::string&)>> sink(
        platform::hooks().logSink, [&](int level, const std::string& text) { lines.emplace_back(level, text); });

    FakeChip chip;
    EXPECT_EQ(chip.status(), 0u);
    chip.deviceOpens = false;
    EXPECT_FALSE(chip.init());
    EXPECT_EQ(chip.status(), uint32_t(CReaderBase::INIT_NO_DEVICE));
    chip.deviceOpens = true;
    EXPECT_TRUE(chip.init());
    EXPECT_EQ(chip.status(), uint32_t(CReaderBase::INIT_DETECTED));
    chip.answers = false;
    EXPECT_FALSE(chip.reset());
    EXPECT_EQ(chip.status(), uint32_t(CReaderBase::INIT_FAILED));
    EXPECT_EQ(chip.opens, 2); // the failed open and the good one; the reset only probes

    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::make_pair(3, std::string("fake chip: no device")));
    EXPECT_EQ(lines[1], std::make_pair(7, std::string("fake chip detected")));
    EXPECT_EQ(lines[2], std::make_pair(3, std::string("fake chip: no answer")));
}
