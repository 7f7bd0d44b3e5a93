// The key store file against openssl's 3DES ECB (no padding) as oracle.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "Mosquitto.h"
#include "RFIDKeyStore.h"
#include "String.h"
#include "TempDir.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

// Some callers compare the text this returns, others run the command only for the file openssl
// writes through -out and drop the result.
std::string run(const std::string& command)
{
    return testsupport::runCommand(command);
}

// openssl's -K option takes the key as hex digits. Reading it from the store keeps the oracle on
// the store's own key, with no second copy here to fall out of step.
std::string secretHex() { return String::toHex(RFID::KeyStore::secret()); }

class KeyStoreTest : public testing::Test {
protected:
    testsupport::TempDir folder;  // private, removed with what a test left
    // Members are initialised in the order they are declared, so folder has to stay above dir, and
    // dir above path.
    std::string dir = folder.path();
    std::string path = dir + "/ks.dat";
};

// openssl deciphers the saved file first, so the format is checked without the store's own loading
// code; only then does a second store read it back.
TEST_F(KeyStoreTest, SavedFileDeciphersWithOpenssl)
{
    RFID::KeyStore store(path);
    EXPECT_EQ(store.size(), 0u);
    store.add("0", std::make_shared<RFID::Key>(2, 0, RFID::Key::Bytes(16, 0xAB)));
    store.add("KEY1", std::make_shared<RFID::Key>(1, 0, RFID::Key::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_TRUE(store.save(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps just the permission bits: the owner may read and write the file, nobody else
    // has access, as it holds keys.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // DES works on blocks of 8 bytes. The two lines here take 39 and 26 bytes, 65 together, so 7
    // zero bytes fill the file up to 72.
    EXPECT_EQ(st.st_size % 8, 0);
    // With -nopad openssl leaves the zero filling in its output, and tr removes it so that the
    // text alone is compared.
    const std::string plain =
        run("openssl enc -d -des-ede3 -nopad -K " + secretHex() + " -in " + path + " | tr -d '\\000'");
    EXPECT_EQ(plain, "0:2:0:" + std::string("ABABABABABABABABABABABABABABABAB") +
                         "\nKEY1:1:0:0102030405060708\n");
    // The constructor loads a file that is already there, so no call to load() is needed before
    // looking keys up.
    RFID::KeyStore again(path);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again.find("0")->position(), 2);
    EXPECT_EQ(again.find("KEY1")->data(), (RFID::Key::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(again.ids(), (std::vector<std::string>{"0", "KEY1"}));
}

TEST_F(KeyStoreTest, HandWrittenFileLoadsSkippingBadLines)
{
    // A key without bytes (three pieces), odd hex, a later duplicate wins;
    // the entry and version are decimal as save() writes them: a leading 0
    // is no octal prefix, and a hexadecimal or out-of-byte one is a bad line.
    const std::string text =
        "1:3:0:\n2:4:0:ABC\n3:0x10:1:00112233\n3:5:2:FFEE\n4:09:010:AA\n5:256:0:BB\n6:1:0x1:CC\n";
    const std::string plainPath = dir + "/plain.txt";
    std::ofstream(plainPath) << text;
    // openssl without padding wants whole blocks: complete the last with zeros.
    run("(cat " + plainPath + "; head -c " + std::to_string((8 - text.size() % 8) % 8) +
        " /dev/zero) | openssl enc -e -des-ede3 -nopad -K " + secretHex() + " -out " + path);
    RFID::KeyStore store(path);
    // Traced by line: 1 has no key bytes, 2 has three hex digits, the first 3 has a hexadecimal
    // entry, 5 has an entry above 255 and 6 a hexadecimal version. That leaves 3:5:2:FFEE and
    // 4:09:010:AA.
    EXPECT_EQ(store.ids(), (std::vector<std::string>{"3", "4"}));
    ASSERT_TRUE(store.find("3"));
    EXPECT_EQ(store.find("3")->position(), 5);
    EXPECT_EQ(store.find("3")->data(), (RFID::Key::Bytes{0xFF, 0xEE}));
    ASSERT_TRUE(store.find("4"));
    EXPECT_EQ(store.find("4")->position(), 9);
    // Read as octal, 010 would give 8, so 10 shows that the number is taken as decimal.
    EXPECT_EQ(store.find("4")->version(), 10);
    std::remove(plainPath.c_str());
}

TEST_F(KeyStoreTest, FileSizesMatchOpensslOverTheSameText)
{
    const std::string hex = "000102030405060708090A0B0C0D0E0F";
    // The entry's digits move the text across a block border: 39 bytes need one zero, 40 fill five
    // blocks and get no extra one, 41 need seven zeros and end at 48.
    const struct {
        int position;
        size_t textSize;
        long fileSize;
    } cases[] = {{3, 39, 40}, {10, 40, 40}, {100, 41, 48}};
    for (const auto& c : cases) {
        // From the second round on, the path holds the previous round's file, so the store starts
        // with key 1 loaded. add() has to replace it, since a second line would break the size
        // check.
        RFID::KeyStore store(path);
        store.add("1", std::make_shared<RFID::Key>(c.position, 0, hex));
        ASSERT_TRUE(store.save(path));
        const std::string text = "1:" + std::to_string(c.position) + ":0:" + hex + "\n";
        ASSERT_EQ(text.size(), c.textSize);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.fileSize) << c.position;
        const std::string plainPath = dir + "/plain.txt";
        std::ofstream(plainPath) << text;
        // The outer % 8 turns a filling of 8 into 0 when the text already ends on a block border.
        // Without -out the cipher text goes down the pipe to od, giving a dump of the same form as
        // the one made of the saved file.
        const std::string oracle = run("(cat " + plainPath + "; head -c " + std::to_string((8 - text.size() % 8) % 8) +
                                       " /dev/zero) | openssl enc -e -des-ede3 -nopad -K " + secretHex() + " | od -An -tx1");
        EXPECT_EQ(run("od -An -tx1 " + path), oracle) << c.position;
        std::remove(plainPath.c_str());
    }
}

TEST_F(KeyStoreTest, ABadLineIsReportedByItsNumberOnly)
{
    const std::string text = "1:2:0:00112233445566778899AABBCCDDEEF\n";  // odd hex
    const std::string plainPath = dir + "/plain.txt";
    std::ofstream(plainPath) << text;
    run("(cat " + plainPath + "; head -c " + std::to_string((8 - text.size() % 8) % 8) +
        " /dev/zero) | openssl enc -e -des-ede3 -nopad -K " + secretHex() + " -out " + path);
    // The capture has to exist before the store, because the file is loaded, and its bad line met,
    // inside the constructor.
    testsupport::LogCapture log;
    RFID::KeyStore store(path);
    EXPECT_EQ(store.size(), 0u);
    for (const auto& line : log.messages())
        EXPECT_EQ(line.find("00112233"), std::string::npos) << line;
    std::remove(plainPath.c_str());
}

TEST_F(KeyStoreTest, MissingOrEmptyFileLeavesTheStoreEmpty)
{
    RFID::KeyStore store(path);
    EXPECT_FALSE(store.load(path));
    // Opening for writing and closing at once leaves a file of zero bytes, which load() refuses
    // just as it does a missing one.
    std::ofstream(path).close();
    EXPECT_FALSE(store.load(path));
    EXPECT_EQ(store.size(), 0u);
}

} // namespace
