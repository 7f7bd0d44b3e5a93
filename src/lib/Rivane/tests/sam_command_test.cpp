// SAM commands for other clients on the production SAM of the simulated
// reader: results, the refusals of missing or mistyped arguments, the MAC
// data from a file inside the SAM file folder only, and the logical channel
// of the request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "RFIDMqttHandler.h"
#include "String.h"
#include "sam_fixture.h"

namespace {

using json = nlohmann::json;

class SamCommands : public testing::Test {
protected:
    void SetUp() override
    {
        mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(bench.reader->turnOnSam(0));
        ASSERT_NE(mifare, nullptr);
        json none;
        ASSERT_FALSE(run("unlock", {{"key", {{"position", 2}, {"version", 0}, {"data", samtest::UnlockKeyHex}}}}, none));
    }

    RFID::Error run(const std::string& command, const json& args, json& result, int channel = 0)
    {
        return RFID::MqttHandler(mifare, files.path()).command(channel, command, args, result);
    }

    // A MAC over the data, with the offline key of entry 11.
    RFID::Error mac(json args, json& result)
    {
        args["key"] = {{"position", 0x11}, {"version", 0}};
        args["size"] = 8;
        return run("generateMac", args, result);
    }

    samtest::Bench bench;
    testsupport::TempDir files;
    std::shared_ptr<NFC::MifareSAM> mifare;
};

TEST_F(SamCommands, KeyEntryAndRefusals)
{
    json entry;
    ASSERT_FALSE(run("getKeyEntry", {{"keyNo", 0x11}}, entry));
    for (const char* member : {"keyNo", "va", "vb", "vc", "DF_AID", "DF_KeyNo", "keyNoCEK", "keyVCEK", "refNoKUC",
                               "SET", "extSET"})
        EXPECT_TRUE(entry.contains(member)) << member;
    EXPECT_EQ(entry.size(), 11u);
    EXPECT_EQ(entry["keyNo"], 0x11);

    const struct {
        const char* command;
        json args;
        RFID::Error::Code code;
    } cases[] = {
        {"getRandom", json::object(), RFID::Error::UnsupportedCommand},
        {"changeKeyPICC", json::object(), RFID::Error::UnsupportedCommand},
        {"getKeyEntry", {{"keyNo", nullptr}}, RFID::Error::InvalidParameter},
        {"getKeyEntry", {{"keyNo", "2"}}, RFID::Error::InvalidParameter},
        // Entry numbers are bytes on the SAM: 258 would reach entry 2.
        {"getKeyEntry", {{"keyNo", 258}}, RFID::Error::InvalidParameter},
        {"getKeyEntry", {{"keyNo", 1e30}}, RFID::Error::InvalidParameter},
        {"getKUCEntry", {{"refNoKUC", -1}}, RFID::Error::InvalidParameter},
        {"generateMac", {{"key", {{"position", 267}, {"version", 0}}}, {"data", "00"}}, RFID::Error::InvalidParameter},
        {"decipherData", {{"cipher", "00112233"}, {"plainSize", 1e30}}, RFID::Error::InvalidParameter},
        {"decipherData", {{"cipher", "00112233"}}, RFID::Error::InvalidParameter},
        {"changeKUCEntry", {{"keyNo", 1}, {"limit", 5}, {"keyNoCKUC", 2}, {"keyVCKUC", 0}}, RFID::Error::InvalidParameter},
        {"encipherData", {{"plain", "0G"}}, RFID::Error::InvalidParameter},
        {"generateMac", json(), RFID::Error::InvalidParameter},
    };
    for (const auto& c : cases) {
        json result;
        EXPECT_EQ(run(c.command, c.args, result).code(), c.code) << c.command << " " << c.args.dump();
        EXPECT_TRUE(result.is_null());
    }
    // A mistyped argument says why.
    json result;
    EXPECT_NE(run("getKeyEntry", {{"keyNo", "2"}}, result).what().find("key 'keyNo'"), std::string::npos);
    // An argument the command does not take (a slip for one it takes) is
    // refused naming it, the command not run.
    const RFID::Error unknown = run("getKeyEntry", {{"keyNo", 0x11}, {"keyNO", 1}}, result);
    EXPECT_EQ(unknown.code(), RFID::Error::InvalidParameter);
    EXPECT_EQ(unknown.what(), "Unknown key 'keyNO'");
    EXPECT_TRUE(result.is_null());
    EXPECT_EQ(run("activateOfflineKey", {{"key", {{"position", 0x11}, {"version", 0}, {"versoin", 1}}}}, result).what(),
              "Unknown key 'key/versoin'");
}

TEST_F(SamCommands, MacDataFromHexOrFromAFileInsideTheFolderOnly)
{
    json odd, even;
    ASSERT_FALSE(mac({{"data", "ABC"}}, odd));
    ASSERT_FALSE(mac({{"data", "0ABC"}}, even));
    EXPECT_EQ(odd, even);
    // The CMAC of the bytes under the entry's key, as OpenSSL computes it.
    EXPECT_EQ(odd.get<std::string>(), samtest::opensslCmac("DES-EDE-CBC", samtest::Entry11KeyHex, {0x0A, 0xBC}));

    files.write("message.bin", std::string("\x0A\xBC", 2));
    json fromFile;
    ASSERT_FALSE(mac({{"filename", "message.bin"}}, fromFile));
    EXPECT_EQ(fromFile, odd);
    // "data" wins over "filename".
    json both;
    ASSERT_FALSE(mac({{"filename", "message.bin"}, {"data", "FF"}}, both));
    EXPECT_NE(both, odd);

    testsupport::TempDir outside;
    outside.write("secret", "x");
    ASSERT_EQ(::symlink(outside.file("secret").c_str(), files.file("link").c_str()), 0);
    for (const std::string& name : {std::string("../x"), outside.file("secret"), std::string("link"),
                                   std::string("sub/../../x")}) {
        json result;
        EXPECT_EQ(mac({{"filename", name}}, result).code(), RFID::Error::InvalidParameter) << name;
    }
    // A name inside that cannot be read gives no data.
    json missing;
    EXPECT_EQ(mac({{"filename", "absent.bin"}}, missing).code(), RFID::Error::InvalidParameter);
}

TEST_F(SamCommands, RunsOnTheRequestedChannelAndRestoresTheSamsOwn)
{
    json entry;
    bench.driver->withLock([&] { bench.sam->clearLog(); });
    ASSERT_FALSE(run("getKeyEntry", {{"keyNo", 2}}, entry, 2));
    std::vector<samtest::Bytes> apdus;
    bench.driver->withLock([&] { apdus = bench.sam->log(); });
    ASSERT_FALSE(apdus.empty());
    EXPECT_EQ(apdus.back()[0], 0x82);
    EXPECT_EQ(mifare->logicalChannel(), 0);
}

} // namespace
