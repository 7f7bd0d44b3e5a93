// Firmware images written by the independent generator (sim/lpc/make_firmware.py),
// and the bootloader flag and status tables.
#include "board/Bootloader.h"
#include "board/Firmware.h"

#include "Log.h"
#include "Mosquitto.h"
#include "StderrCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using ulvo::Board::BootloaderFlags;
using ulvo::Board::BootloaderStatus;
using ulvo::Board::Firmware;

namespace {

struct Images : ::testing::Test {
    testsupport::TempDir dir;

    static void SetUpTestSuite()
    {
        static const bool opened = Log::open("tenvik_test", true, false);
        (void)opened;
        Log::setLevel(Log::Debug);
    }

    // Generates an image with the given options; returns its path.
    std::string make(const std::string& name, const std::string& options)
    {
        // Without the environment variable the generator is looked for below the current folder.
        // The options go to the shell unquoted, so that they split into separate arguments.
        const char* source = std::getenv("ULVO_SOURCE_DIR");
        const std::string path = dir.file(name);
        int status = -1;
        testsupport::runCommand("/usr/bin/python3 '" + std::string(source ? source : ".") +
                                    "/sim/lpc/make_firmware.py' '" + path + "' " + options,
                                &status);
        // A failed generator is recorded but does not end the test, since ASSERT macros cannot be
        // used in a function that returns a value. status starts at -1 so that an unset result
        // does not pass for success.
        EXPECT_EQ(status, 0) << options;
        return path;
    }

    static std::vector<uint8_t> bytes(const std::string& path, size_t from = 0)
    {
        std::ifstream in(path, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration. A file that
        // cannot be opened gives an empty vector, and from must not exceed the file's length.
        std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return std::vector<uint8_t>(all.begin() + long(from), all.end());
    }
};

} // namespace

// The build text, not the place of the header, decides the payload: OTA gives the whole file,
// RELEASE leaves out the first 0x3000 bytes. A RELEASE file of exactly 12288 (0x3000) bytes would
// have an empty payload and is refused.
TEST_F(Images, HeaderPositionsAndPayloads)
{
    struct Case {
        const char* name;
        std::string options;
        bool opens;
        size_t payloadFrom; // file offset of the payload
    };
    const Case cases[] = {
        {"smallest OTA file", "--size 396", true, 0},
        {"OTA with data", "--size 5000", true, 0},
        {"RELEASE", "--layout release --size 20000", true, 0x3000},
        {"RELEASE header at the OTA position", "--build RELEASE --size 20000", true, 0x3000},
        {"OTA header at the RELEASE position", "--layout release --build OTA --size 20000", true, 0},
        {"RELEASE file of exactly 0x3000 bytes", "--build RELEASE --size 12288", false, 0},
        {"file ends inside the header", "--size 396 --truncate 300", false, 0},
        {"no header", "--header-at 0x200 --size 4000", false, 0},
        {"magic in the wrong byte order", "--magic-bytes C0DEB10C --size 1000", false, 0},
        {"build text in another case", "--build Ota --size 1000", false, 0},
        {"unknown build text", "--build DEBUG --size 1000", false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make("image" + std::to_string(n++) + ".bin", c.options);
        Firmware firmware;
        ASSERT_EQ(firmware.open(path), c.opens);
        if (c.opens) {
            EXPECT_EQ(firmware.data(), bytes(path, c.payloadFrom));
            EXPECT_EQ(firmware.path(), path);
        }
    }
    Firmware missing;
    EXPECT_FALSE(missing.open(dir.file("none.bin")));
}

TEST_F(Images, HeaderFields)
{
    const std::string path = make("fields.bin", "--board KX7 --revision 2 --version 123 --size 800");
    Firmware firmware;
    ASSERT_TRUE(firmware.open(path));
    EXPECT_EQ(firmware.magic(), Firmware::Magic);
    // board() joins name and revision as "KX7" + "-R" + "2", the same form the manager tests give
    // as the board's hardware version.
    EXPECT_EQ(firmware.board(), "KX7-R2");
    EXPECT_EQ(firmware.version(), 123);
    EXPECT_EQ(Firmware::versionToStr(firmware.version()), "1.2.3");
    EXPECT_EQ(firmware.build(), Firmware::OTA);
    EXPECT_EQ(firmware.data().size(), 800u);

    // A full 32-byte name has no NUL and still ends at its field.
    ASSERT_TRUE(firmware.open(make("longname.bin", "--board " + std::string(32, 'B') + " --size 800")));
    // The same object is opened again, so the new image has to replace the earlier one's fields.
    EXPECT_EQ(firmware.board(), std::string(32, 'B') + "-R1");
}

TEST_F(Images, RejectionsAreLogged)
{
    const std::string swapped = make("swapped.bin", "--magic-bytes C0DEB10C --size 1000");
    const std::string cased = make("cased.bin", "--build Ota --size 1000");
    testsupport::StderrCapture capture;
    Firmware firmware;
    EXPECT_FALSE(firmware.open(swapped));
    EXPECT_FALSE(firmware.open(cased));
    const auto lines = capture.lines();
    const auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // The bytes C0 DE B1 0C read as a little-endian number give 0x0CB1DEC0, which is printed
    // without its leading zero.
    EXPECT_TRUE(has("[Board::Firmware] Header is invalid (magic=0xCB1DEC0)"));
    EXPECT_TRUE(has("[Board::Firmware] Invalid build: Ota"));
    EXPECT_TRUE(has("Seeking valid header @ 0x3100 (RELEASE)."));
    EXPECT_TRUE(has("Could not find valid header"));
}

TEST(FirmwareVersion, TextAndNumber)
{
    // Dots and the letter v are dropped wherever they stand and the remaining digits are read as
    // one decimal number: "1v.2" gives 12. The result is cut to eight bits, so "1.0.13" becomes
    // 1013, and 1013 - 3 * 256 = 245. Empty text, or text that then starts with another letter,
    // gives 0.
    const std::pair<const char*, int> toNumber[] = {
        {"1.2.3", 123}, {"v1.2.3", 123}, {"v2.5.5", 255}, {"0.1.2", 12}, {"", 0}, {"1.0.13", 245}, {"x1", 0},
        {"1v.2", 12},
    };
    for (const auto& [text, number] : toNumber)
        EXPECT_EQ(Firmware::strToVersion(text), number) << text;
    const std::pair<int, const char*> toText[] = {{0, "0.0.0"}, {255, "2.5.5"}, {7, "0.0.7"}, {123, "1.2.3"}};
    for (const auto& [number, text] : toText)
        EXPECT_EQ(Firmware::versionToStr(uint8_t(number)), text);
}

TEST(Bootloader, FlagTable)
{
    struct Case {
        unsigned bits;
        std::vector<std::string> set;
        bool allClear, allSet;
        unsigned back;
    };
    // The place in this list is the bit number, and each name is compared as spelled here.
    const std::vector<std::string> all = {"ignoreVtable",   "ignoreFwHeader", "ignoreCrc",
                                          "ignoreFirmware", "ignoreBoard",    "ignoreRevision",
                                          "allowReinstall", "allowDowngrade", "ingoreBuild"};
    // allClear looks at all sixteen bits: 0x0200 is bit 9, which has no name, so no flag is set
    // and yet allClear is false. Going back, such a bit is lost and 0 comes out. With everything
    // set, toBitset gives 0xFFFF and not the 0x01FF of the nine named bits.
    const Case cases[] = {
        {0, {}, true, false, 0},
        {0xFFFF, all, false, true, 0xFFFF},
        {0x0101, {"ignoreVtable", "ingoreBuild"}, false, false, 0x0101},
        {0x0200, {}, false, false, 0},
        {0x0024, {"ignoreCrc", "ignoreRevision"}, false, false, 0x0024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const BootloaderFlags flags{std::bitset<16>(c.bits)};
        ASSERT_EQ(flags.flags.size(), 9u);
        std::vector<std::string> set;
        for (size_t i = 0; i < flags.flags.size(); ++i) {
            EXPECT_EQ(flags.flags[i].name, all[i]);
            EXPECT_EQ(flags.flags[i].bit, i);
            if (flags.flags[i].value)
                set.push_back(flags.flags[i].name);
        }
        EXPECT_EQ(set, c.set);
        EXPECT_EQ(flags.allClear, c.allClear);
        EXPECT_EQ(flags.allSet, c.allSet);
        EXPECT_EQ(flags.toBitset().to_ulong(), c.back);
    }
    const BootloaderFlags defaults;
    EXPECT_TRUE(defaults.allClear);
    EXPECT_EQ(defaults.toBitset().to_ulong(), 0u);
}

TEST(Bootloader, StatusTable)
{
    // Bits 1 to 12 are set and bit 0, updateOK, is clear. Adding bit 0 below (0x1FFF) turns error
    // off although the twelve other bits are still set.
    const BootloaderStatus error{std::bitset<16>(0x1FFE)};
    EXPECT_TRUE(error.error);
    EXPECT_FALSE(error.updateOK);
    EXPECT_FALSE(error.noAction);
    for (const char* field : {"generalError", "noCodeFound", "invalidVTable", "invalidFWHeader", "wrongCRC",
                              "wrongFirmware", "wrongBoard", "wrongRevision", "reinstall", "downgrade",
                              "wrongBuild", "wrongVersion"})
        EXPECT_TRUE(error.toJson().at(field).get<bool>()) << field;

    EXPECT_FALSE(BootloaderStatus(std::bitset<16>(0x1FFF)).error);
    EXPECT_TRUE(BootloaderStatus(std::bitset<16>(0x1FFF)).updateOK);

    const nlohmann::json none = BootloaderStatus(std::bitset<16>(0)).toJson();
    // Thirteen bits plus the derived error and noAction make 15 keys. With no bit set, noAction
    // alone is true.
    ASSERT_EQ(none.size(), 15u);
    for (const auto& [key, value] : none.items())
        EXPECT_EQ(value.get<bool>(), key == "noAction") << key;
    // 0x0821 is bits 0, 5 and 11: updateOK, wrongCRC and wrongBuild. Going back to a bitset keeps
    // them and adds nothing for the derived fields.
    EXPECT_EQ(BootloaderStatus(std::bitset<16>(0x0821)).toBitset().to_ulong(), 0x0821u);
    const BootloaderStatus some{std::bitset<16>(0x0821)};
    EXPECT_TRUE(some.updateOK && some.wrongCRC && some.wrongBuild);
    EXPECT_FALSE(some.generalError || some.wrongVersion);
}
