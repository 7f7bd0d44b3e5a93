// The authenticated DESFire read through the SAM, end to end: the landed
// NFC::Reader finds Orsine by its baud search, and every card and SAM frame
// goes through Orsine, Nolvex and the simulated RC663 of orsine-sim.
#include "server_fixture.h"

#include "Common/NFCReader.h"
#include "Log.h"
#include "sam_read_body.h"

#include <gtest/gtest.h>

namespace {

using namespace orsinetest;

TEST(ServerEndToEnd, AuthenticatedReadThroughTheSamOverOrsine)
{
    Log::open("orsinetest", true, false);
    testsupport::TempDir scenario;
    // The card of readertest::SamAndCard before its file exists, and its SAM.
    scenario.write("terminal.json", R"({"boardType": 5, "card": "demo-desfire-blank.img",
                                       "slots": {"0": "demo-sam.sam"}})");
    SerialLine line;
    OrsineProcess orsine(scenario.file("terminal.json"));
    ASSERT_TRUE(orsine.startOn(line)) << orsine.output() << orsine.errors();

    NFC::Reader reader;
    ASSERT_TRUE(reader.open(line.clientPath(), 57600)) << "found at 115200 by the baud search";
    EXPECT_EQ(reader.manufacturer(), "Dirareve Ravuduzovizu");
    readertest::writeAndReadBack(reader, [] { return std::optional<readertest::Bytes>(); });

    // The AV2 host authentication, its chained frames relayed as APDUs.
    auto sam = std::dynamic_pointer_cast<NFC::MifareSAM>(reader.turnOnSam(readertest::SAM_SLOT));
    ASSERT_NE(sam, nullptr);
    ASSERT_EQ(sam->lockUnlock(readertest::UNLOCK_KEY, 0, 0), 0);
    EXPECT_EQ(sam->authenticateHost(readertest::UNLOCK_KEY, 0, 0), 0);
    EXPECT_NE(sam->authenticateHost(readertest::MASTER, 0, 0), NFC::MifareSAM::Success)
        << "a wrong key is refused";
    EXPECT_TRUE(orsine.waitForErrors("Received command : TDX4"));
    EXPECT_TRUE(orsine.waitForErrors("Received command : ExchangeAPDU (slot=0)"));
}

} // namespace
