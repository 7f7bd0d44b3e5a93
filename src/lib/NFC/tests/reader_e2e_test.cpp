// A DESFire read authenticated through a MIFARE SAM, end to end through
// NFC::Reader: over Z2151 to the simulated payment terminal, and through the
// simulated Elatec reader (the same body runs against Orsine in its tests).
#include "Common/NFCReader.h"
#include "Log.h"
#include "PtyPair.h"
#include "elatec/ElatecReader.h"
#include "reader_fixture.h"
#include "sam_read_body.h"
#include "terminal/PaymentTerminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

using namespace readertest;

bool has(const std::vector<int>& commands, int command)
{
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

class SamReadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Log::open("readertest", true, false); }

    // The shared body, looking at the card under the simulator's lock.
    void writeAndReadBack(const std::function<void(const std::function<void()>&)>& inspect)
    {
        readertest::writeAndReadBack(reader, [&]() -> std::optional<Bytes> {
            Bytes stored;
            inspect([&] { stored = rig.card->file(AID, FILE_NO)->data; });
            return stored;
        });
    }

    testsupport::PtyPair pty;
    SamAndCard rig;
    NFC::Reader reader;
};

TEST_F(SamReadTest, AuthenticatedReadOverZ2151)
{
    sim::PaymentTerminal terminal(pty);
    terminal.enter(rig.card);
    terminal.insert(SAM_SLOT, rig.sam);
    ASSERT_TRUE(reader.open(pty.slavePath(), 57600));
    ASSERT_EQ(reader.manufacturer(), "Dedad");
    writeAndReadBack([&](const std::function<void()>& f) { terminal.withLock(f); });
    const auto commands = terminal.commands();
    EXPECT_TRUE(has(commands, 34)) << "card frames went as TDX4";
    EXPECT_TRUE(has(commands, 54)) << "SAM commands went as ExchangeAPDU";
}

TEST_F(SamReadTest, AuthenticatedReadThroughElatecReader)
{
    sim::ElatecReader elatec(pty.master(), sim::ElatecReader::Framing::Binary);
    elatec.place(rig.card);
    elatec.insert(SAM_SLOT, rig.sam);
    ASSERT_TRUE(reader.open(pty.slavePath(), 115200));
    ASSERT_EQ(reader.manufacturer(), "Elatec");
    writeAndReadBack([&](const std::function<void()>& f) { elatec.withLock(f); });
    EXPECT_FALSE(elatec.slotApdus(SAM_SLOT).empty());
}

} // namespace
