// The reader-library facade started from scenario files on the RC663 and
// AS3911B rigs, against the field's card models.
#include <gtest/gtest.h>

#include "FacadeRig.h"
#include "cards/ClassicCard.h"

using facadetest::Facade;
using namespace nfc;

namespace {

const char* RC663_EMPTY = R"({"boardType": 1, "chipKind": 1})";
const char* AS3911_EMPTY = R"({"chipKind": 2})";

} // namespace

TEST(FacadeStartup, Rc663WiringSeedAndTypeASettings)
{
    Facade f(R"({"chipKind": 1, "slots": {"0": ""}})");
    ASSERT_TRUE(f.started);
    EXPECT_TRUE(f.log.has("Hardware is OK"));
    EXPECT_EQ(f.lib.contactless_layer(), f.lib.rc663_layer());
    EXPECT_EQ(rlBlockIdOf(f.lib.rc663_layer()), 0x0201);
    EXPECT_EQ(rlBlockIdOf(f.lib.sam_bus()), 0x0110);
    EXPECT_EQ(rlBlockIdOf(f.lib.software_key_store()), 0xE201);
    EXPECT_EQ(rlBlockIdOf(f.lib.random_source()), 0xE401);
    EXPECT_EQ(f.lib.rc663_layer()->device, f.hardware->rc663());
    EXPECT_EQ(f.lib.rc663_layer()->cardType, CARD_TYPE_ISO14443A);
    EXPECT_TRUE(f.lib.random_source()->instantiated);
    EXPECT_EQ(f.lib.technology(), TECH_A);
}

TEST(FacadeStartup, As3911WiringThroughTheCallbackBlock)
{
    Facade f(AS3911_EMPTY);
    ASSERT_TRUE(f.started);
    EXPECT_EQ(f.lib.contactless_layer(), f.lib.callback_layer());
    EXPECT_EQ(rlBlockIdOf(f.lib.callback_layer()), 0x02AB);
    EXPECT_EQ(f.lib.callback_layer()->context, f.hardware->as3911Protocol());
    EXPECT_TRUE(f.lib.random_source()->instantiated);
}

TEST(FacadeStartup, SeedMixesChipAndPlatformBytes)
{
    // Two start-ups with the same chip bytes, and with a silent chip, still
    // draw different numbers: the platform's bytes take part in the seed.
    auto firstDraw = [](bool silent) {
        Facade f(RC663_EMPTY);
        EXPECT_TRUE(f.started);
        std::array<uint8_t, 16> out{};
        if (silent) {
            f.rig->rc663()->setRandomSilent(true);
            nfc::CReaderLib again;
            EXPECT_TRUE(again.init_for_rc663(f.hardware->rc663(), f.hardware.get()));
            EXPECT_EQ(random_get(again.random_source(), 16, out.data()), 0);
        } else {
            EXPECT_EQ(random_get(f.lib.random_source(), 16, out.data()), 0);
        }
        return out;
    };
    EXPECT_NE(firstDraw(false), firstDraw(false));
    EXPECT_NE(firstDraw(true), firstDraw(true));
}

TEST(FacadeStartup, FailingPlatformRandomFailsStartUp)
{
    for (const char* scenario : {RC663_EMPTY, AS3911_EMPTY}) {
        Facade f(scenario);
        ASSERT_TRUE(f.started);
        platform::ScopedHook<bool> fails{platform::hooks().randomFails, true};
        nfc::CReaderLib again;
        const bool rc663 = f.hardware->chipKind() == CHardware::CHIP_RC663;
        EXPECT_FALSE(rc663 ? again.init_for_rc663(f.hardware->rc663(), f.hardware.get())
                           : again.init_for_as3911(f.hardware->as3911Protocol(), f.hardware.get()))
            << scenario;
    }
}

TEST(FacadeStartup, BrokenSettingsFileFailsStartUp)
{
    auto rig = std::make_unique<Facade>(RC663_EMPTY);
    testsupport::TempDir dir;
    facadetest::SettingsFile settings(dir, "{\n\"chipKind\": 1,\n}\n");
    CHardware hardware("");
    nfc::CReaderLib lib;
    facadetest::LogLines log;
    EXPECT_FALSE(nfc::startReaderLibrary(hardware, lib));
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().rfind("Nolvex settings " + dir.file("nolvex.json") + ": line 3: does not parse", 0), 0u)
        << log.lines.back();
    EXPECT_EQ(hardware.activeChip(), nullptr); // nothing started on defaults
}
