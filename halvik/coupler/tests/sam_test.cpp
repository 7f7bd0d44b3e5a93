// SAM slots through the reader core and the simulated reader, against the
// Calypso SAM model: opening, locking key, key lists, ceilings and counters,
// selection by key.
#include "coupler/DedadCore.h"
#include "coupler/SamSlots.h"
#include "coupler/tests/coupler_fixture.h"

#include "calypso/CalypsoSam.h"
#include "calypso/Trace.h"
#include "dedad-reader/DedadReader.h"

#include "PtyPair.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using sim::Bytes;

// Fixture that runs the reader core against a simulated reader on a pseudo-terminal. Each test
// inserts its SAMs, calls CscCoupleurOpenSam, then checks return values, the global cfgCoupleur
// and the commands the simulated side recorded. Slot n is at index n - 1 of cfgCoupleur.Sam and at
// bit n - 1 of the ready and failed masks.
class HalvikSam : public ::testing::Test {
protected:
    void SetUp() override
    {
        CscTraceSetFolder(trace.path());
        halviktest::resetCoupler(pty.slavePath());
        // A fatal assertion in SetUp keeps the test body from running without an open coupler;
        // TearDown still runs.
        ASSERT_EQ(DedadCoreRegister(), 0);
        ASSERT_EQ(CscCoupleurOpen(4), 0);
        // Item 31 is the number of SAMs expected, which the result of CscCoupleurOpenSam depends
        // on; tests with another number set it again before opening.
        setInfo(31, 1);
        setInfo(33, 4);
    }
    void TearDown() override
    {
        // The SAMs are closed while the coupler they are reached through is still open.
        CscCoupleurCloseSam();
        CscCoupleurClose();
        CscTraceSetFolder("");
    }

    static void setInfo(int item, uint32_t value, int slot = 0)
    {
        CscCoupleurSetSamInfo(slot, item, &value, sizeof value);
    }
    // A failed read is reported with its item number and yields 0, so the caller's comparison
    // still runs.
    static uint32_t info(int item, int slot = 0)
    {
        uint32_t value = 0;
        EXPECT_EQ(CscCoupleurGetSamInfo(slot, item, &value, nullptr), 0) << item;
        return value;
    }

    // The reader and the test share the same model, so a test can look at the commands it received
    // after the exchange.
    std::shared_ptr<sim::CalypsoSam> insertSam(int slot, sim::CalypsoSam::Scenario scenario =
                                                              sim::CalypsoSam::defaultScenario())
    {
        auto sam = std::make_shared<sim::CalypsoSam>(std::move(scenario));
        reader.insert(slot, sam);
        return sam;
    }

    testsupport::TempDir trace;
    testsupport::PtyPair pty;
    // Built from pty, so it must stay declared after it; destruction in reverse order also ends
    // the reader first.
    sim::DedadReader reader{pty};
};

TEST_F(HalvikSam, OpeningCountsTheReadySams)
{
    insertSam(2);
    EXPECT_EQ(CscCoupleurOpenSam(0), 1);
    // Slot 2 is bit 1; the three empty slots 1, 3 and 4 give 0b1101 in the failed mask.
    EXPECT_EQ(cfgCoupleur.SamReady, 0b0010u);
    EXPECT_EQ(cfgCoupleur.SamFailed, 0b1101u);
    EXPECT_EQ(info(29), 1u);
    EXPECT_EQ(info(28), 3u);
    EXPECT_EQ(info(22), 1u);
    EXPECT_EQ(info(32), 2u); // the lowest ready slot is selected at the end
    EXPECT_EQ(info(17, 2), 0x12345678u);
    EXPECT_EQ(info(35, 2), 0xE1u);
    EXPECT_EQ(info(24, 2), 0xE1u);
    EXPECT_EQ(info(34, 2), 0u); // not locked
    EXPECT_EQ(cfgCoupleur.Sam[1].State, uint32_t(CscSamStateReady));
    EXPECT_EQ(cfgCoupleur.Sam[0].State, uint32_t(CscSamStateFailed));
    EXPECT_TRUE(cfgCoupleur.state & CscStateSamsOpened);

    // Two SAMs where one is expected.
    CscCoupleurCloseSam();
    cfgCoupleur.SamReady = cfgCoupleur.SamFailed = 0;
    insertSam(4);
    // Slot 2 still holds its SAM after the close, so two are ready against one expected and the
    // opening reports 0.
    EXPECT_EQ(CscCoupleurOpenSam(0), 0);
    EXPECT_EQ(info(22), 2u);
    EXPECT_EQ(CscCoupleurOpenSam(3), 0);

    // Nothing expected: no slot activates, and none ready is all expected.
    CscCoupleurCloseSam();
    // With the SAMs closed no slot is selected, which reads as -1.
    EXPECT_EQ(info(32), uint32_t(-1));
    setInfo(31, 0);
    // Slots 2 and 4 are still occupied, so the count of 0 comes from the expectation and not from
    // an empty reader.
    EXPECT_EQ(CscCoupleurOpenSam(0), 1);
    EXPECT_EQ(info(22), 0u);
}

TEST_F(HalvikSam, LockedSamAndKeyList)
{
    auto scenario = sim::CalypsoSam::defaultScenario();
    scenario.locked = true;
    insertSam(1, scenario);
    ASSERT_EQ(CscCoupleurOpenSam(0), 1);
    // Item 34 is 2 for a locked SAM and 0 for one that is not.
    EXPECT_EQ(info(34, 1), 2u);

    const CscSamKey* keys = cfgCoupleur.Sam[0].keys;
    // Columns are KIF, KVC and par4, the number of the counter tied to the key, 0 when it has
    // none.
    const uint8_t expected[][3] = {{0x30, 0x79, 0}, {0x27, 0x79, 0},  {0x2A, 0x79, 9},
                                   {0x2A, 0x7A, 10}, {0x2B, 0x79, 17}, {0xE7, 0x01, 0}};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(keys[i].Kif, expected[i][0]);
        EXPECT_EQ(keys[i].kvc, expected[i][1]);
        EXPECT_EQ(keys[i].par4, expected[i][2]);
    }
    // A KIF of 0 follows the last key.
    EXPECT_EQ(keys[6].Kif, 0);
    // Bit 0 of use marks a counter that some key names: 9 and 17 are in the list above, 1 is not.
    EXPECT_EQ(cfgCoupleur.Sam[0].counters[9].use, 1u);
    EXPECT_EQ(cfgCoupleur.Sam[0].counters[17].use, 1u);
    EXPECT_EQ(cfgCoupleur.Sam[0].counters[1].use, 0u);
    uint8_t full[sizeof(CscSamSlot)];
    int length = 0;
    EXPECT_EQ(CscCoupleurGetSamInfo(1, 36, full, &length), 0);
    EXPECT_EQ(length, 664);
}

TEST_F(HalvikSam, CeilingsAndCounters)
{
    auto sam = insertSam(1);
    ASSERT_EQ(CscCoupleurOpenSam(0), 1);
    uint8_t record[29];
    EXPECT_EQ(CscCoupleurReadCounterCeiling(9, record), 2);
    // Ceilings take three bytes each, nine counters to a record: counter 9 opens record 2 at
    // offset 0, and counter 17 lies at (17 - 9) * 3 = 24.
    EXPECT_EQ(CscCoupleurCeilingOffset(9), 0);
    // The most significant byte comes first: 5000 is 00 13 88.
    EXPECT_EQ(record[0] << 16 | record[1] << 8 | record[2], 5000);
    EXPECT_EQ(CscCoupleurReadCounterCeiling(17, record), 2);
    EXPECT_EQ(CscCoupleurCeilingOffset(17), 24);
    EXPECT_EQ(record[24] << 16 | record[25] << 8 | record[26], 0xABCDEF);
    EXPECT_EQ(sam->commands().back(), (Bytes{0x94, 0xBE, 0x00, 0xB2, 0x30}));
    // Valid counters are 1 to 26, so both neighbours of the range are refused.
    EXPECT_EQ(CscCoupleurReadCounterCeiling(27, record), -1);
    EXPECT_EQ(CscCoupleurReadCounterCeiling(0, record), -1);

    EXPECT_EQ(CscCoupleurUpdateCounter(0x2A, 0x79), 0);
    const CscSamCounter& c9 = cfgCoupleur.Sam[0].counters[9];
    EXPECT_EQ(c9.value, 100u);
    EXPECT_EQ(c9.ceiling, 5000u);
    // Bit 1 of use is added once the counter has been read: 1 | 2 = 3.
    EXPECT_EQ(c9.use, 3u);
    EXPECT_EQ(sam->commands().back(), (Bytes{0x94, 0xBE, 0x00, 0x8A, 0x18}));
    // A counter already read is not read again until the flags are cleared.
    EXPECT_EQ(CscCoupleurUpdateCounter(0x2A, 0x79), -1);
    EXPECT_EQ(CscCoupleurClearCounterFlags(1), 0);
    EXPECT_EQ(c9.use, 1u);

    // Matches the three counters the default keys name: 9, 10 and 17. The flags were cleared just
    // before, so counter 9 can be read again.
    EXPECT_EQ(CscCoupleurRefreshCounters(), 3);
    uint32_t value = 0, ceiling = 0;
    int counter = 0;
    EXPECT_EQ(CscCoupleurSamGetCounter(0x2B, &value, &ceiling, &counter), 0);
    EXPECT_EQ(counter, 17);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(ceiling, 0xABCDEFu);
    std::vector<CscSamKeyInfo> list;
    int count = 0;
    EXPECT_EQ(CscCoupleurSamGetKeyInfoBySlot(0x2A, 1, &count, &list), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(list[1].kvc, 0x7A);
    // Key 2A/7A is tied to counter 10, whose ceiling is 200.
    EXPECT_EQ(list[1].ceiling, 200u);
    EXPECT_EQ(CscCoupleurSamGetKeyInfoBySlot(0x2A, 1, &count, &list), -1); // the list must be empty
    list.clear();
    // The list was emptied first, so this refusal is due to the unknown KIF.
    EXPECT_EQ(CscCoupleurSamGetKeyInfoBySlot(0x55, 1, &count, &list), -1);

    uint8_t ceilings[48] = {};
    ceilings[3] = 0x01; // counter 10 at offset 3 of record 2
    EXPECT_GE(CscCoupleurWriteCounterCeiling(2, ceilings), 0);
    EXPECT_EQ(sam->ceilingRecord(2)[3], 0x01);
    // Counter 26 falls in record 3, so there is no record 4 to write.
    EXPECT_EQ(CscCoupleurWriteCounterCeiling(4, ceilings), -1);
    uint8_t parameters[29];
    EXPECT_EQ(CscCoupleurReadParameterRecord(parameters), 29);
}

TEST_F(HalvikSam, KeysSelectionAndEdgeCases)
{
    insertSam(1);
    auto second = sim::CalypsoSam::defaultScenario();
    second.keys = {{0x2B, 0x55, 0x20, 0, 0, 0, 0}};
    insertSam(3, second);
    // The fixture expects one SAM; with two inserted the opening would return 0.
    setInfo(31, 2);
    ASSERT_EQ(CscCoupleurOpenSam(0), 1);

    // Counters outside 1 to 26 leave the use at 0.
    CscCoupleurSelectSamSlot(1);
    const uint8_t zero[13] = {0x40, 0x01, 0, 0, 0, 0, 0};
    const uint8_t beyond[13] = {0x41, 0x01, 0, 0, 0, 0, 27};
    // SetSamKey takes no slot: it fills the key table of the selected SAM, here slot 1. Byte 6 of
    // the description is the counter number.
    EXPECT_EQ(SetSamKey(20, zero), 12);
    EXPECT_EQ(SetSamKey(21, beyond), 12);
    EXPECT_EQ(cfgCoupleur.Sam[0].counters[0].use, 0u);
    // The number out of range is still stored with the key; only the marking of a counter is
    // skipped.
    EXPECT_EQ(cfgCoupleur.Sam[0].keys[21].par4, 27);

    // A type the SAM does not know is refused before any exchange.
    reader.clearLog();
    uint8_t description[13];
    EXPECT_EQ(CscCoupleurReadKeyParameters(8, 0, description), -1);
    EXPECT_TRUE(reader.frames().empty());
    // The current slot is selected without a word to the reader.
    EXPECT_EQ(CscCoupleurSelectSamSlot(1), 0);
    EXPECT_TRUE(reader.frames().empty());
    // Key by KIF and KVC, without GIVE RANDOM (bit 7).
    EXPECT_GT(CscCoupleurReadKeyParameters(0x87, 0x2A7A, description), 0);
    EXPECT_EQ(description[6], 10);
    ASSERT_FALSE(reader.slotApdus(1).empty());
    // Being the first command since the log was cleared, it shows that nothing was sent to the SAM
    // ahead of it.
    EXPECT_EQ(reader.slotApdus(1)[0], (Bytes{0x94, 0xBC, 0x00, 0xF0, 0x02, 0x2A, 0x7A}));
    EXPECT_EQ(CscCoupleurReadKeyParameters(7, 0x2A99, description), -1);

    // Only slot 3 holds 2B/55, so the selection has to leave slot 1.
    EXPECT_EQ(CscCoupleurSelectSamByKifKvc(0x2B, 0x55), 0);
    EXPECT_EQ(cfgCoupleur.CurrentSam, 3);
    EXPECT_EQ(CscCoupleurSelectSamKif30(0x79), 0);
    EXPECT_EQ(cfgCoupleur.CurrentSam, 1);
    EXPECT_EQ(CscCoupleurSelectSamKif2B(0x55), 0);
    EXPECT_EQ(cfgCoupleur.CurrentSam, 3);
    EXPECT_EQ(CscCoupleurSelectSamKif2A(0x11), -1);
    // Returns the slot number itself, where the selecting calls return 0 and change CurrentSam.
    EXPECT_EQ(CscCoupleurGetSlotSamByKifKvc(0x2B, 0x55), 3);
    EXPECT_EQ(CscCoupleurGetSlotSamByKifKvc(0x2A, 0x79), 1);
    EXPECT_EQ(CscCoupleurGetSlotSamByKifKvc(0x2A, 0x11), -1);

    // With the same second argument 64 is accepted and 65 refused, which fixes the upper limit.
    EXPECT_EQ(CscCoupleurVerifyParameterCertif(64, 4), 0);
    EXPECT_EQ(CscCoupleurVerifyParameterCertif(65, 4), -1);
    EXPECT_EQ(CscCoupleurVerifyParameterCertif(8, 3), -1);
}

TEST_F(HalvikSam, ScenarioFile)
{
    // Serial, KIF and KVC are hexadecimal strings; counters and ceilings are keyed by counter
    // number, so key 2A/01 leads to value 7 and ceiling 9.
    trace.write("sam.json", R"({"serial": "CAFE0001", "type": "D0", "locked": true,
        "keys": [{"kif": "2A", "kvc": "01", "counter": 5}],
        "counters": {"5": 7}, "ceilings": {"5": 9}})");
    const auto scenario = sim::CalypsoSam::loadScenario(trace.file("sam.json"));
    EXPECT_EQ(scenario.serial, 0xCAFE0001u);
    insertSam(1, scenario);
    ASSERT_EQ(CscCoupleurOpenSam(0), 1);
    EXPECT_EQ(info(17, 1), 0xCAFE0001u);
    EXPECT_EQ(info(34, 1), 2u);
    EXPECT_EQ(CscCoupleurUpdateCounter(0x2A, 0x01), 0);
    EXPECT_EQ(cfgCoupleur.Sam[0].counters[5].value, 7u);
    EXPECT_EQ(cfgCoupleur.Sam[0].counters[5].ceiling, 9u);
}

} // namespace
