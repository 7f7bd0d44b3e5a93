// nfc-client as a user runs it, against the simulated payment terminal on a
// pseudo-terminal, set up from the demonstration card and SAM images.
#include "PtyPair.h"
#include "ProgramRun.h"
#include "TempDir.h"
#include "desfire/DESFireCard.h"
#include "sam/MifareSamAV2.h"
#include "terminal/PaymentTerminal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

// The demonstration SAM's unlock key, 16 bytes in hex; used alone it goes with key entry 0.
const std::string UNLOCK = "000102030405060708090A0B0C0D0E0F";

// What file 1 of the card image is expected to hold, in nfc-client's notation: 100 bytes counting
// up from 0x30 to 0x93, so the text runs from "303132" to "93".
std::string fileContentHex()
{
    std::string out;
    char two[3];
    for (int i = 0; i < 100; ++i) {
        std::snprintf(two, sizeof two, "%02X", 0x30 + i);
        out += two;
    }
    return out;
}

// What one run left behind. A status of -1 means that no exit status came in time, which matches
// none of the expected ones.
struct Outcome {
    int status = -1;
    std::string output;
    std::string errors;
};

// Puts a simulated terminal on a pseudo-terminal, with the card in its field and the SAM in slot
// 0. GoogleTest makes a new fixture for each test, so a SAM unlocked or a card removed in one test
// does not affect the next.
class NfcClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // loadImage returns an error text, empty on success, so a failed assertion shows the
        // reason.
        ASSERT_EQ(card->loadImage(sim::imagePath("demo-desfire.img")), "");
        ASSERT_EQ(sam->loadImage(sim::imagePath("demo-sam.sam")), "");
        terminal.enter(card);
        terminal.insert(0, sam);
    }

    // Runs the real program with the pseudo-terminal's path as DEVICE, so `arguments` starts at
    // the command and cannot hold options.
    Outcome client(const std::vector<std::string>& arguments)
    {
        testsupport::ProgramRun program(NFC_CLIENT, dir.path());
        std::vector<std::string> all{pty.slavePath()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        EXPECT_TRUE(program.start(all));
        Outcome o;
        o.status = program.wait(std::chrono::seconds(60)).value_or(-1);
        o.output = program.output();
        o.errors = program.errors();
        return o;
    }

    testsupport::TempDir dir;
    testsupport::PtyPair pty;
    sim::PaymentTerminal::Options options = [] {
        sim::PaymentTerminal::Options o;
        o.manufacturer = "Dirareve Ravuduzovizu";
        o.model = "V21ez";
        o.version = "1.0.7";
        return o;
    }();
    std::shared_ptr<sim::DESFireCard> card = std::make_shared<sim::DESFireCard>();
    std::shared_ptr<sim::MifareSamAV2> sam = std::make_shared<sim::MifareSamAV2>();
    // Has to stay below `pty` and `options`: members are initialised in the order they are
    // declared, and this one uses both.
    sim::PaymentTerminal terminal{pty, options};
};

// Each command's lines, one per step, and its exit status.
TEST_F(NfcClientTest, CommandsPrintOneLinePerStep)
{
    const std::string reader = "^reader: Dirareve Ravuduzovizu V21ez, firmware 1\\.0\\.7, 4 slots";
    const std::string cardLine = "\ncard: type 256 \\(DESFire\\), UID 0452637A8B2C80, ATS 067577810280\n";
    // Ends with a newline. The read-desfire case cuts it off, because cardLine begins with one.
    const std::string atr = "ATR 3BDF18FF81F1FE43003F03834D494641524520506C75732053414D3B\n";
    const struct {
        std::vector<std::string> arguments;
        std::string expected;
    } cases[] = {
        {{"info"}, reader + "[^\n]*\n$"},
        {{"search", "300"}, reader + "[^\n]*" + cardLine + "$"},
        {{"sam", "0"}, reader + "[^\n]*\nsam: slot 0, MIFARE SAM, locked, " + atr + "$"},
        {{"sam", "0", "0:" + UNLOCK},
         reader + "[^\n]*\nunlock: slot 0, key entry 0\nsam: slot 0, MIFARE SAM, unlocked, " + atr + "$"},
        {{"read-desfire", "010203", "1", "1", "0", "5", UNLOCK},
         reader + "[^\n]*\nunlock: slot 0, key entry 0\nsam: slot 0, MIFARE SAM, unlocked, " + atr.substr(0, atr.size() - 1) +
             cardLine + "authenticate: application 010203, card key 1 with SAM key entry 5\nread: file 1, 100 bytes: " +
             fileContentHex() + "\n$"},
    };
    for (const auto& c : cases) {
        const Outcome o = client(c.arguments);
        EXPECT_EQ(o.status, 0) << c.arguments[0] << "\n" << o.output << o.errors;
        EXPECT_TRUE(std::regex_search(o.output, std::regex(c.expected))) << c.arguments[0] << ":\n" << o.output;
    }
}

// A failed step ends the command with its line, the reason and status 1.
TEST_F(NfcClientTest, FailedStepPrintsItsReasonAndExits1)
{
    // 32 F digits are a well-formed 16-byte key, so the argument check lets them through and the
    // failure comes from the SAM.
    Outcome o = client({"read-desfire", "010203", "1", "1", "0", "5", "0:" + std::string(32, 'F')});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(std::regex_search(o.output, std::regex("\nunlock: failed: .+\n$"))) << o.output;

    // Without a key the sam step accepts a locked SAM, and selecting needs no key, so
    // authentication is the first step to fail.
    o = client({"read-desfire", "010203", "1", "1", "0", "5"});
    EXPECT_EQ(o.status, 1) << "the SAM stays locked";
    EXPECT_TRUE(std::regex_search(o.output, std::regex("\nauthenticate: failed: .+\n$"))) << o.output;

    // The SAM is unlocked this time, so only the unknown application can stop the command, before
    // authentication is tried.
    o = client({"read-desfire", "0A0B0C", "1", "1", "0", "5", UNLOCK});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(std::regex_search(o.output, std::regex("\nselect: failed: application 0A0B0C: .+\n$"))) << o.output;

    // Slot 2 is one of the terminal's four but empty, which tells "no SAM answered" from "the
    // reader has no slot".
    o = client({"sam", "2"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(std::regex_search(o.output, std::regex("\nsam: failed: no SAM answered in slot 2\n$"))) << o.output;

    // Takes the card away; this comes last because the read-desfire runs above need it.
    terminal.leave();
    o = client({"search", "100"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(std::regex_search(o.output, std::regex("\ncard: failed: no card answered within 100 ms\n$")))
        << o.output;
}

// The path lies in the test's own folder, where nothing has that name. The program is started
// directly because client() would put the pseudo-terminal first.
TEST_F(NfcClientTest, DeviceThatCannotBeOpenedGivesTheReadersError)
{
    testsupport::ProgramRun program(NFC_CLIENT, dir.path());
    ASSERT_TRUE(program.start({dir.path() + "/no-such-device", "info"}));
    EXPECT_EQ(program.wait(std::chrono::seconds(30)), 1);
    EXPECT_TRUE(std::regex_search(program.output(), std::regex("^reader: failed: .+\n$"))) << program.output();
}

// Bad arguments: the usage on standard error, status 2, nothing on the line.
TEST_F(NfcClientTest, BadArgumentsPrintTheUsageAndExit2)
{
    // Covers wrong counts as well as bad values: "0102" is a key of two bytes, "01020G" is not
    // hex, file 32 is one past the last, and "-1" has a sign.
    const std::vector<std::vector<std::string>> cases{
        {},
        {"frobnicate"},
        {"search", "soon"},
        {"search", "1", "2"},
        {"sam"},
        {"sam", "x"},
        {"sam", "0", "0102"},
        {"sam", "0", "zz:" + UNLOCK},
        {"read-desfire", "010203", "1", "1", "0"},
        {"read-desfire", "01020G", "1", "1", "0", "5"},
        {"read-desfire", "010203", "32", "1", "0", "5"},
        {"read-desfire", "010203", "1", "-1", "0", "5"},
        {"update"},
        {"-b", "fast", "info"},
    };
    for (const auto& arguments : cases) {
        testsupport::ProgramRun program(NFC_CLIENT, dir.path());
        std::vector<std::string> all = arguments;
        // The -b case goes in as it is, since its bad value ends the program before DEVICE is
        // looked at. The empty case gets the device alone, without a command.
        if (all.empty() || all[0] != "-b")
            all.insert(all.begin(), pty.slavePath());
        ASSERT_TRUE(program.start(all));
        EXPECT_EQ(program.wait(std::chrono::seconds(30)), 2) << ::testing::PrintToString(arguments);
        EXPECT_NE(program.errors().find("Usage: nfc-client"), std::string::npos) << ::testing::PrintToString(arguments);
        EXPECT_EQ(program.output(), "");
    }
    EXPECT_TRUE(terminal.commands().empty()) << "nothing was sent to the terminal";
}

// Needs a terminal of its own on a second line, because the package folder and the restart flag
// are options given when it is made.
TEST_F(NfcClientTest, UpdateReportsTheTerminalsResultAndRestartFlag)
{
    testsupport::TempDir store;
    sim::PaymentTerminal::Options o = options;
    o.firmwareDir = store.path();
    o.rebootAfterInstall = true;
    testsupport::PtyPair line;
    sim::PaymentTerminal updating(line, o);
    // Writes a small text file under the given name and sends it; only the name, which is also in
    // the text, differs between the two runs.
    const auto send = [&](const std::string& name) {
        const std::string path = dir.path() + "/" + name;
        std::ofstream(path) << "package " << name;
        testsupport::ProgramRun program(NFC_CLIENT, dir.path());
        EXPECT_TRUE(program.start({line.slavePath(), "update", path}));
        Outcome out;
        out.status = program.wait(std::chrono::seconds(90)).value_or(-1);
        out.output = program.output();
        return out;
    };
    Outcome out = send("firmware.mfh");
    EXPECT_EQ(out.status, 0) << out.output;
    EXPECT_TRUE(std::regex_search(out.output, std::regex("\nupdate: .*/firmware.mfh, result 0, restart yes\n$")))
        << out.output;
    ASSERT_TRUE(updating.installed());
    // The terminal knows the package by its file name, without the folder it was sent from.
    EXPECT_EQ(updating.installed()->first, "firmware.mfh");

    out = send("notes.txt");
    EXPECT_EQ(out.status, 1) << out.output;
    EXPECT_TRUE(std::regex_search(out.output, std::regex("\nupdate: failed: .*/notes.txt, result 7 \\(not a package\\), restart no\n$")))
        << out.output;
}

} // namespace
