// The SAM handle (description, unlocking) and the SAM manager (unlock keys,
// key store, probing, commands) over the simulated MIFARE SAM AV2 and a plain
// contact card, with openssl as the key store's oracle.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "LogCapture.h"
#include "Protocols/MifareSAM.h"
#include "RFIDKeyStore.h"
#include "RFIDSAM.h"
#include "SAMManager.h"
#include "String.h"
#include "sam/PlainContactCard.h"
#include "sam_fixture.h"

namespace {

using samtest::Bench;
using samtest::Bytes;
using samtest::UnlockKeyHex;

std::shared_ptr<RFID::Key> unlockKey()
{
    return std::make_shared<RFID::Key>(2, 0, UnlockKeyHex);
}

std::string keyStoreText(const std::string& path)
{
    return samtest::run("openssl enc -d -des-ede3 -nopad -K " + String::toHex(RFID::KeyStore::secret()) + " -in " +
                        path + " | tr -d '\\000'");
}

// --- the SAM handle -------------------------------------------------------------------

TEST(RivaneSam, DescriptionOfTheSimulatedSam)
{
    Bench bench;
    RFID::SAM sam(bench.reader->turnOnSam(0));
    const RFID::SAM::Info info = sam.info();
    EXPECT_EQ(info.slot, 0);
    EXPECT_EQ(info.type, 1);
    EXPECT_EQ(info.name, "MIFARE Plus SAM");
    EXPECT_EQ(info.atr, String::toHex(NFC::MifareSAM::ExpectedATR));
    EXPECT_EQ(info.vendor, "NXP");
    EXPECT_EQ(info.uid, "045162738495A6");
    EXPECT_EQ(info.version, "v2.0");
    EXPECT_EQ(info.production.toString("%Y-%m-%d"), "2026-12-14");
    EXPECT_EQ(info.batch, "1020304050");
    EXPECT_EQ(info.mode, "AV2");
    EXPECT_FALSE(info.unlocked);
    EXPECT_EQ(info.toString(), "---------------------------------\n"
                               "SAM (Slot#0)\n"
                               "---------------------------------\n"
                               "Type       : 1\n"
                               "Name       : MIFARE Plus SAM\n"
                               "UID        : 045162738495A6\n"
                               "Mode       : AV2\n"
                               "Version    : v2.0\n"
                               "Vendor     : NXP\n"
                               "Batch      : 1020304050\n"
                               "Production : 2026-12-14\n"
                               "Unlocked   : No\n"
                               "---------------------------------");
    const nlohmann::json json = info.toJson();
    EXPECT_EQ(json, (nlohmann::json{{"slot", 0},          {"type", 1},         {"unlocked", false},
                                    {"uid", info.uid},    {"name", info.name}, {"production", "2026-12-14"},
                                    {"batch", "1020304050"}, {"mode", "AV2"},  {"vendor", "NXP"},
                                    {"version", "v2.0"},  {"atr", info.atr}}));
}

TEST(RivaneSam, ModeByteNamesTheMode)
{
    const struct {
        uint8_t mode;
        const char* name;
    } cases[] = {{0xA2, "AV2"}, {0xA3, "AV3"}, {0xA1, "AV1"}, {0x00, "AV1"}};
    for (const auto& c : cases) {
        Bench bench;
        Bytes version{0x04, 0x04, 0x03, 0x02, 0x00, 0x0C, 0x02, 0x04, 0x04, 0x03, 0x02, 0x00,
                      0x0C, 0x02, 0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6, 0x10, 0x20, 0x30,
                      0x40, 0x50, 0x0E, 0x0C, 0x1A, 0x00, c.mode};
        bench.sam->setVersion(version);
        EXPECT_EQ(RFID::SAM(bench.reader->turnOnSam(0)).info().mode, c.name) << int(c.mode);
    }
}

TEST(RivaneSam, AFailedVersionReadLeavesTheDefaults)
{
    Bench bench;
    const auto nfcSam = bench.reader->turnOnSam(0);
    bench.driver->dropExchange(1);  // the version command
    RFID::SAM sam(nfcSam);
    const auto info = sam.info();
    EXPECT_EQ(info.production.toString("%Y-%m-%d"), "1970-01-01");
    EXPECT_EQ(info.toJson()["production"], "1970-01-01");
    EXPECT_EQ(info.vendor, "");
    EXPECT_EQ(info.uid, "");
    EXPECT_EQ(info.mode, "");
    EXPECT_EQ(info.name, "MIFARE Plus SAM");
    EXPECT_EQ(info.type, 1);
}

TEST(RivaneSam, HistoricalBytesOfAnAtr)
{
    const Bytes expected = NFC::MifareSAM::ExpectedATR;
    const struct {
        Bytes atr;
        std::string name;
    } cases[] = {
        {{}, "unknown"},
        {expected, "MIFARE Plus SAM"},
        // Cut inside the historical bytes: the characters that are there.
        {Bytes(expected.begin(), expected.begin() + 17), "MIFAR"},
        // Cut inside the interface bytes.
        {Bytes(expected.begin(), expected.begin() + 5), ""},
        {{0x3B, 0x94, 0x18, 0x81, 0x01, 'P', 'L', 'C', 'C', 0x00}, "PLCC"},
        {{0x3B, 0x02, 'O', 'K'}, "OK"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RFID::SAM::historicalBytesFromAtr(c.atr), c.name) << String::toHex(c.atr);
}

TEST(RivaneSam, HistoricalBytesAsAtrAnalysisReadsThem)
{
    // pcsc-tools' ATR_analysis as the independent reader of ATRs.
    for (const Bytes& atr : {NFC::MifareSAM::ExpectedATR, sim::PlainContactCard::DefaultATR}) {
        std::string spaced;
        for (uint8_t byte : atr)
            spaced += String::format("%02X ", byte);
        const std::string out = samtest::run("ATR_analysis '" + spaced + "' 2>/dev/null | sed -n 's/^+ Historical bytes: //p'");
        ASSERT_FALSE(out.empty()) << "ATR_analysis gave nothing for " << spaced;
        std::string name;
        std::istringstream in(out);
        for (std::string hex; in >> hex;)
            name += static_cast<char>(std::stoi(hex, nullptr, 16));
        EXPECT_EQ(RFID::SAM::historicalBytesFromAtr(atr), name) << spaced;
    }
}

TEST(RivaneSam, UnlockChoosesTheCommandByTheKeyEntry)
{
    // A locked SAM does not show its key entries: host authentication then.
    const struct {
        bool samOpen;
        bool lockUnlockEntry;
        uint8_t command;
    } cases[] = {{true, true, 0x10}, {true, false, 0xA4}, {false, true, 0xA4}};
    for (const auto& c : cases) {
        Bench bench;
        if (!c.lockUnlockEntry) {
            auto entry = bench.sam->keyEntry(2);
            entry.set &= static_cast<uint16_t>(~0x0400);
            bench.sam->setKeyEntry(2, entry);
        }
        RFID::SAM sam(bench.reader->turnOnSam(0));
        bench.driver->withLock([&] {
            if (c.samOpen)
                bench.sam->unlock();  // as another host left it
            bench.sam->clearLog();
        });
        ASSERT_FALSE(sam.unlock(0, unlockKey())) << c.samOpen << c.lockUnlockEntry;
        EXPECT_TRUE(sam.info().unlocked);
        EXPECT_FALSE(bench.sam->locked());
        bench.driver->withLock([&] {
            ASSERT_GE(bench.sam->log().size(), 2u);
            EXPECT_EQ(bench.sam->log()[0][1], 0x64);  // the key entry first
            EXPECT_EQ(bench.sam->log()[1][1], c.command) << c.samOpen << c.lockUnlockEntry;
        });
    }
}

TEST(RivaneSam, UnlockRefusals)
{
    Bench bench;
    RFID::SAM sam(bench.reader->turnOnSam(0));
    bench.driver->withLock([&] { bench.sam->clearLog(); });
    // A 20-byte key is refused before anything is sent.
    const auto error = sam.unlock(0, std::make_shared<RFID::Key>(2, 0, Bytes(20, 1)));
    EXPECT_EQ(error.code(), RFID::Error::InvalidKeySize);
    EXPECT_EQ(bench.unlockAttempts(), 0u);
    bench.driver->withLock([&] { EXPECT_TRUE(bench.sam->log().empty()); });
    // A wrong key: 304 with the SAM's text, still locked.
    const auto wrong = sam.unlock(0, std::make_shared<RFID::Key>(2, 0, Bytes(16, 0)));
    EXPECT_EQ(wrong.code(), RFID::Error::SAMError);
    EXPECT_FALSE(wrong.detail().empty());
    EXPECT_FALSE(sam.info().unlocked);
    // No MIFARE command set.
    bench.driver->insert(1, std::make_shared<sim::PlainContactCard>());
    RFID::SAM plain(bench.reader->turnOnSam(1));
    EXPECT_EQ(plain.unlock(0, unlockKey()).code(), RFID::Error::NoActiveSAM);
    EXPECT_EQ(plain.info().name, "PLCC");
    EXPECT_EQ(plain.info().type, 0);
    EXPECT_FALSE(plain.nfcSam());
}

TEST(RivaneSam, TheChannelIsRestoredAfterAnUnlock)
{
    Bench bench;
    const auto nfcSam = bench.reader->turnOnSam(0);
    RFID::SAM sam(nfcSam);
    nfcSam->setLogicalChannel(1);
    bench.driver->withLock([&] { bench.sam->clearLog(); });
    EXPECT_FALSE(sam.unlock(2, unlockKey()));
    EXPECT_EQ(nfcSam->logicalChannel(), 1);
    bench.driver->withLock([&] { EXPECT_EQ(bench.sam->log().at(0).at(0), 0x82); });  // class 0x80 | channel 2
    EXPECT_TRUE(sam.unlock(2, std::make_shared<RFID::Key>(2, 0, Bytes(16, 0))));
    EXPECT_EQ(nfcSam->logicalChannel(), 1);
}

// --- the SAM manager ---------------------------------------------------------------------

struct Manager {
    explicit Manager(Bench& bench, nlohmann::json settings = samtest::productionSettings())
        : config(settings), manager(std::make_shared<RFID::SAMManager>(bench.reader, config))
    {
        manager->samFound.connect([this](std::shared_ptr<RFID::SAM> sam) { found.push_back(sam); });
        manager->samRemoved.connect([this](std::shared_ptr<RFID::SAM> sam) { removed.push_back(sam); });
        manager->samChanged.connect([this](std::shared_ptr<RFID::SAM> sam) { changed.push_back(sam); });
    }

    RFID::Config config;
    std::shared_ptr<RFID::SAMManager> manager;
    std::vector<std::shared_ptr<RFID::SAM>> found, removed, changed;
};

TEST(RivaneSamManager, FirstStartFindsTheKeyAndTheNextStartUsesItFirst)
{
    Bench bench;
    const std::string path = bench.folder.file("ks.dat");
    {
        testsupport::LogCapture log;
        Manager m(bench);
        m.manager->probe();
        const auto lines = log.messages();
        ASSERT_EQ(m.found.size(), 1u);
        EXPECT_TRUE(m.found[0]->info().unlocked);
        // KEY1 and KEY2 (zero keys) fail three times each, KEY3 opens.
        EXPECT_EQ(bench.unlockAttempts(), 7u);
        EXPECT_TRUE(testsupport::LogCapture::contains(
            lines, "[SAMManager]  Using cached key for slot #0 (pos=2, ver=0) : KEY3"));
        EXPECT_TRUE(testsupport::LogCapture::contains(lines, "[SAMManager]  SAM Slot #0       : Present"));
        EXPECT_TRUE(testsupport::LogCapture::contains(lines, "[SAMManager]  SAM Slot #1       : Not Present"));
        for (const auto& line : lines) {
            EXPECT_EQ(line.find(UnlockKeyHex), std::string::npos) << line;
            EXPECT_EQ(line.find("Subscribing to"), std::string::npos) << line;  // no broker, no second link
        }
        EXPECT_EQ(m.manager->slots(), (std::vector<bool>{true, false}));
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = keyStoreText(path);
    EXPECT_EQ(text.rfind("0:2:0:" + UnlockKeyHex + "\n", 0), 0u) << text;
    std::string expected = "0:2:0:" + UnlockKeyHex + "\n";
    for (const auto& [label, key] : RFID::SAMManager::builtInKeys())
        expected += label + ":" + std::to_string(key->position()) + ":0:" +
                    (label == "KEY3" ? UnlockKeyHex : String::toHex(key->data())) + "\n";
    EXPECT_EQ(text, expected);

    // Next start: the slot's cached key opens at the first attempt.
    bench.sam->lock();
    bench.driver->withLock([&] { bench.sam->clearLog(); });
    Manager again(bench, samtest::productionSettings({{"samUnlockKeys", nullptr}}));
    again.manager->probe();
    ASSERT_EQ(again.found.size(), 1u);
    EXPECT_TRUE(again.found[0]->info().unlocked);
    EXPECT_EQ(bench.unlockAttempts(), 1u);
}

TEST(RivaneSamManager, ASamNoKeyOpensIsListedLockedOnce)
{
    Bench bench;
    Manager m(bench, nlohmann::json{{"device", "x"}});
    m.manager->probe();
    ASSERT_EQ(m.found.size(), 1u);
    EXPECT_FALSE(m.found[0]->info().unlocked);
    // Nine built-in keys, three attempts each.
    EXPECT_EQ(bench.unlockAttempts(), 27u);
    m.manager->probe();
    EXPECT_EQ(m.found.size(), 1u);
    EXPECT_EQ(bench.unlockAttempts(), 27u);
    EXPECT_EQ(m.manager->sams().size(), 1u);
}

TEST(RivaneSamManager, ASamTakenOutLeavesAtTheNextProbeAndComesBack)
{
    Bench bench;
    Manager m(bench);
    m.manager->probe();
    ASSERT_EQ(m.found.size(), 1u);
    bench.driver->eject(0);
    m.manager->probe();
    ASSERT_EQ(m.removed.size(), 1u);
    EXPECT_EQ(m.removed[0], m.found[0]);
    EXPECT_TRUE(m.manager->sams().empty());
    EXPECT_EQ(m.manager->slots(), (std::vector<bool>{false, false}));
    bench.driver->insert(0, bench.sam);
    m.manager->probe();
    EXPECT_EQ(m.found.size(), 2u);
    EXPECT_EQ(m.manager->slots(), (std::vector<bool>{true, false}));
}

TEST(RivaneSamManager, AContactCardOfAnotherKindIsListedWhileInItsSlot)
{
    Bench bench;
    bench.driver->eject(0);
    auto plain = std::make_shared<sim::PlainContactCard>();
    bench.driver->insert(0, plain);
    Manager m(bench);
    m.manager->probe();
    ASSERT_EQ(m.found.size(), 1u);
    EXPECT_EQ(m.found[0]->info().type, 0);
    EXPECT_FALSE(m.found[0]->nfcSam());
    EXPECT_EQ(plain->commands(), 0u);  // never unlocked
    nlohmann::json result;
    const auto refused = m.manager->executeSamCommand(
        0, 0, "unlock", {{"key", {{"position", 2}, {"version", 0}, {"data", UnlockKeyHex}}}}, result);
    EXPECT_EQ(refused.code(), RFID::Error::NoActiveSAM);
    EXPECT_EQ(refused.what(), "Not a MIFARE SAM");
    EXPECT_EQ(m.manager->executeSamCommand(0, 0, "getRandom", nlohmann::json::object(), result).code(),
              RFID::Error::NoActiveSAM);
    m.manager->probe();
    EXPECT_TRUE(m.removed.empty());
    bench.driver->eject(0);
    m.manager->probe();
    EXPECT_EQ(m.removed.size(), 1u);
}

TEST(RivaneSamManager, UnlockCommand)
{
    Bench bench;
    Manager m(bench, nlohmann::json{{"device", "x"}});
    m.manager->probe();
    ASSERT_EQ(m.found.size(), 1u);
    ASSERT_FALSE(m.found[0]->info().unlocked);
    const std::string path = bench.folder.file("ks.dat");
    EXPECT_NE(keyStoreText(path).find("KEY9"), 0u);
    nlohmann::json result;
    const struct {
        nlohmann::json args;
        RFID::Error::Code code;
    } refusals[] = {
        {nlohmann::json::object(), RFID::Error::InvalidParameter},
        {nlohmann::json::array({1, 2}), RFID::Error::InvalidParameter},
        {{{"key", {{"version", 0}, {"data", UnlockKeyHex}}}}, RFID::Error::InvalidParameter},
        {{{"key", {{"position", "2"}, {"version", 0}}}}, RFID::Error::InvalidParameter},
        {{{"key", "2:0"}}, RFID::Error::InvalidParameter},
        {{{"key", {{"position", 2}, {"version", 0}, {"data", "ABC"}}}}, RFID::Error::InvalidKeySize},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(m.manager->executeSamCommand(0, 0, "unlock", r.args, result).code(), r.code) << r.args.dump();
    EXPECT_TRUE(m.changed.empty());
    EXPECT_EQ(m.manager->executeSamCommand(1, 0, "unlock", nlohmann::json::object(), result).what(),
              "SAM in requested slot, is not initialized");
    EXPECT_EQ(m.manager->executeSamCommand(0, 0, "getRandom", nlohmann::json::object(), result).code(),
              RFID::Error::UnsupportedCommand);

    ASSERT_FALSE(m.manager->executeSamCommand(
        0, 0, "unlock", {{"key", {{"position", 2}, {"version", 0}, {"data", UnlockKeyHex}}}}, result));
    EXPECT_TRUE(result.is_null());
    ASSERT_EQ(m.changed.size(), 1u);
    EXPECT_TRUE(m.changed[0]->info().unlocked);
    EXPECT_EQ(keyStoreText(path).rfind("0:2:0:" + UnlockKeyHex + "\n", 0), 0u);
}

TEST(RivaneSamManager, SamCommandsSwitchedOffReachNoSam)
{
    Bench bench;
    Manager m(bench, nlohmann::json{{"device", "x"}, {"samCommandsEnabled", false}});
    m.manager->probe();
    ASSERT_EQ(m.found.size(), 1u);
    bench.driver->withLock([&] { bench.sam->clearLog(); });
    nlohmann::json result;
    for (const char* command : {"unlock", "getKeyEntry"})
        EXPECT_EQ(m.manager->executeSamCommand(
                          0, 0, command, {{"keyNo", 2}, {"key", {{"position", 2}, {"version", 0}, {"data", UnlockKeyHex}}}},
                          result)
                      .code(),
                  RFID::Error::UnsupportedCommand)
            << command;
    bench.driver->withLock([&] { EXPECT_TRUE(bench.sam->log().empty()); });
    EXPECT_TRUE(m.changed.empty());
}

TEST(RivaneSamManager, ConfiguredKeyStoreKeyEnciphersTheFile)
{
    Bench bench;
    const std::string key = "00112233445566778899AABBCCDDEEFF0011223344556677";
    {
        Manager m(bench, samtest::productionSettings({{"keyStoreKey", key}}));
        m.manager->probe();
        ASSERT_EQ(m.found.size(), 1u);
    }
    const std::string text = samtest::run("openssl enc -d -des-ede3 -nopad -K " + key + " -in " +
                                          bench.folder.file("ks.dat") + " | tr -d '\\000'");
    EXPECT_EQ(text.rfind("0:2:0:" + UnlockKeyHex + "\n", 0), 0u) << text;
    RFID::KeyStore::setSecret({});
}

} // namespace
