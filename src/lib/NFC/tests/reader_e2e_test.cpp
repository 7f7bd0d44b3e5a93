// A DESFire read authenticated through a MIFARE SAM, end to end through
// NFC::Reader: over Z2151 to the simulated payment terminal, and through the
// simulated Elatec reader.
#include "Common/NFCReader.h"
#include "Log.h"
#include "PtyPair.h"
#include "elatec/ElatecReader.h"
#include "reader_fixture.h"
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

    // Creates the file, then finds the card again and reads it back through
    // a fresh authentication. `inspect` runs a look at the card under the
    // simulator's lock.
    void writeAndReadBack(const std::function<void(const std::function<void()>&)>& inspect)
    {
        ASSERT_TRUE(reader.enableRF());
        auto sam = std::dynamic_pointer_cast<NFC::MifareSAM>(reader.turnOnSam(SAM_SLOT));
        ASSERT_NE(sam, nullptr);
        ASSERT_EQ(sam->lockUnlock(UNLOCK_KEY, 0, 0), 0);
        {
            auto tag = std::dynamic_pointer_cast<NFC::DESFire>(reader.searchTag(200));
            ASSERT_NE(tag, nullptr);
            ASSERT_EQ(createFile(*tag, sam), 0);
        }
        Bytes stored;
        inspect([&] { stored = rig.card->file(AID, FILE_NO)->data; });
        ASSERT_EQ(stored, fileContent());

        auto tag = std::dynamic_pointer_cast<NFC::DESFire>(reader.searchTag(200));
        ASSERT_NE(tag, nullptr);
        Bytes read;
        tag->assignSAM(sam);
        ASSERT_EQ(tag->selectApplication(AID), 0);
        EXPECT_EQ(tag->readData(FILE_NO, 0, 100, read), NFC::DESFire::PermissionDenied) << "not authenticated";
        ASSERT_EQ(readFile(*tag, sam, read), 0);
        EXPECT_EQ(read, fileContent());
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
