// The rivane program on the simulated payment terminal over a pseudo-terminal:
// the real serial path (reader probe, baud search, SAM slots) under the
// program, with the production SAM in slot 0.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "ProgramRun.h"
#include "PtyPair.h"
#include "TempDir.h"
#include "WaitFor.h"
#include "Common/NFCReader.h"
#include "Protocols/DESFireEV2.h"
#include "Protocols/Ultralight.h"
#include "desfire/DESFireCard.h"
#include "sam/MifareSamAV2.h"
#include "terminal/PaymentTerminal.h"

namespace {

using namespace std::chrono_literals;

// Counts overlapping hits, because each search resumes one character past the last match: "aa" in
// "aaa" gives 2. No match gives 0.
size_t occurrences(const std::string& log, const std::string& text)
{
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++n;
    return n;
}

// The terminal of the firmware cases: the reader the update step is for, at
// version 1.0.7, storing what it receives in the folder.
sim::PaymentTerminal::Options updatableTerminal(const std::string& firmwareDir, bool reboot)
{
    sim::PaymentTerminal::Options options;
    options.baud = 115200;
    options.manufacturer = "Dirareve Ravuduzovizu";
    options.model = "V21ez";
    // Has to stay below the 1.0.8 in the package names the firmware cases write, since those cases
    // expect an update to run.
    options.version = "1.0.7";
    options.firmwareDir = firmwareDir;
    options.rebootAfterInstall = reboot;
    return options;
}

// The terminal starts at 57600 baud while the settings ask for 115200, so the program can only
// reach it by searching for the speed. Afterwards the line is silenced and restored to see the
// state go to Error and back to Idle.
TEST(RivaneTerminal, FindsTheTerminalSpeedUnlocksTheSamAndFollowsTheLine)
{
    testsupport::TempDir dir;
    testsupport::PtyPair line;
    sim::PaymentTerminal::Options options;
    options.baud = 57600;
    options.manufacturer = "Dirareve Ravuduzovizu";
    options.model = "V21ez";
    sim::PaymentTerminal terminal(line, options);
    auto sam = std::make_shared<sim::MifareSamAV2>();
    // loadImage answers with an empty text on success, so a failure prints its reason here.
    ASSERT_EQ(sam->loadImage(sim::imagePath("sam-production.sam")), "");
    terminal.insert(0, sam);

    const nlohmann::json file{
        {"mqtt", {{"enabled", false}}},
        {"tcp", nlohmann::json::object()},
        {"rfid",
         {{"device", line.slavePath()},
          {"baudrate", 115200},
          {"samUnlockKeys", {{"KEY3", {{"position", 2}, {"version", 0}, {"data", "7F3A9C51E20B64D8A15C37F09E2B4D6A"}}}}}}}};
    dir.write("rivane.conf", file.dump());
    // Declared after the folder, the line and the terminal, so it is destroyed before them and
    // they outlast the program that uses them.
    testsupport::ProgramRun program(RIVANE_PROGRAM, dir.path());
    ASSERT_TRUE(program.start({"-e"}));
    // Reads the log anew on each call, so the same lambda works inside a polling wait.
    auto logged = [&](const std::string& text) { return program.errors().find(text) != std::string::npos; };
    ASSERT_TRUE(testsupport::waitFor([&] { return logged("SAM unlocked. Adding key to cache for slot #0"); }, 60s))
        << program.errors();
    EXPECT_TRUE(logged("Manufacturer      : Dirareve Ravuduzovizu"));
    EXPECT_TRUE(logged("Model             : V21ez"));
    // Polled rather than checked once, as the file may appear a little after the log line that was
    // waited for.
    EXPECT_TRUE(testsupport::waitFor([&] { return ::access(dir.file("ks.dat").c_str(), F_OK) == 0; }, 10s));
    // Found at its own 57600 baud, then moved to the configured speed.
    ASSERT_TRUE(terminal.lastSetConfig());
    EXPECT_EQ(terminal.lastSetConfig()->first, 115200u);
    EXPECT_EQ(terminal.baud(), 115200u);
    // Asks the simulated SAM itself, so the unlock does not rest on the program's log alone.
    EXPECT_FALSE(sam->locked());

    terminal.setSilent(true);
    ASSERT_TRUE(testsupport::waitFor([&] { return logged("State changed: 5 (Error)"); }, 60s));
    // Marks the latest Error line. The search for Idle below starts from here, otherwise an Idle
    // logged before the silence would satisfy it at once.
    const size_t errorAt = program.errors().rfind("State changed: 5 (Error)");
    terminal.setSilent(false);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return program.errors().find("State changed: 1 (Idle)", errorAt) != std::string::npos; }, 60s));
    program.kill();
}

// The package goes from the program's folder over the line to the terminal, and what the terminal
// reports as installed is compared with the original by name and by content.
TEST(RivaneTerminal, ANewerFirmwarePackageReachesTheTerminal)
{
    testsupport::TempDir dir;
    testsupport::TempDir received;
    testsupport::PtyPair line;
    sim::PaymentTerminal terminal(line, updatableTerminal(received.path(), false));

    std::string package(6000, '\0');
    // Since 7 is odd, the pattern takes all 256 byte values before it repeats: 3, 10, 17 and so
    // on, with byte 36 at 255 and byte 37 wrapping to 6. Zeros and control characters thus cross
    // the line too, and a dropped or swapped byte shows in the comparison.
    for (size_t i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>(i * 7 + 3);
    ASSERT_EQ(::mkdir(dir.file("fw.d").c_str(), 0700), 0);
    // The version stands only in the file name. The content is a bare pattern, so the 1.0.8
    // expected in the log below cannot come from it.
    dir.write("fw.d/rdr.v21.1.0.8.P.mfh", package);
    const nlohmann::json file{{"mqtt", {{"enabled", false}}},
                              {"tcp", nlohmann::json::object()},
                              {"rfid", {{"device", line.slavePath()}, {"samEnabled", false}, {"firmwarePath", "fw.d"}}}};
    dir.write("rivane.conf", file.dump());
    testsupport::ProgramRun program(RIVANE_PROGRAM, dir.path());
    ASSERT_TRUE(program.start({"-e"}));
    auto logged = [&](const std::string& text) { return program.errors().find(text) != std::string::npos; };
    ASSERT_TRUE(testsupport::waitFor([&] { return logged("Update Success! Reboot required : no"); }, 90s))
        << program.errors();
    EXPECT_TRUE(logged("Current version   : 1.0.7"));
    EXPECT_TRUE(logged("New version       : 1.0.8"));
    EXPECT_TRUE(logged("Update Progress :  100%"));
    const auto installed = terminal.installed();
    // Must hold before the value is dereferenced below, hence an assertion that ends the test.
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->first, "rdr.v21.1.0.8.P.mfh");
    EXPECT_EQ(std::string(installed->second.begin(), installed->second.end()), package);
    EXPECT_EQ(::access(dir.file("fw.d/rdr.v21.1.0.8.P.mfh.done").c_str(), F_OK), 0);
    program.kill();
}

// The terminal is silent for 2 s after the install and the program is told to wait 3000 ms, which
// leaves a second of margin. A wait shorter than the silence would let frames reach a terminal
// that is still restarting.
TEST(RivaneTerminal, AReaderThatRestartsAfterAnUpdateIsLeftAloneThenReopened)
{
    testsupport::TempDir dir;
    testsupport::TempDir received;
    testsupport::PtyPair line;
    auto options = updatableTerminal(received.path(), true);
    options.restartSilence = 2s;
    sim::PaymentTerminal terminal(line, options);

    // No firmwarePath is set in this case, so the package lies directly in the program's folder
    // instead of a subfolder.
    dir.write("rdr.v21.1.0.8.P.mfh", std::string(3000, 'f'));
    const nlohmann::json file{
        {"mqtt", {{"enabled", false}}},
        {"tcp", nlohmann::json::object()},
        {"rfid", {{"device", line.slavePath()}, {"samEnabled", false}, {"rebootWaitMsec", 3000}}}};
    dir.write("rivane.conf", file.dump());
    testsupport::ProgramRun program(RIVANE_PROGRAM, dir.path());
    ASSERT_TRUE(program.start({"-e"}));
    // Counts rather than looks for a text, because "RFID Device ready" is expected twice: once at
    // the first opening and again after the restart.
    auto count = [&](const std::string& text) { return occurrences(program.errors(), text); };
    ASSERT_TRUE(testsupport::waitFor([&] { return count("Update Success! Reboot required : yes") == 1; }, 90s))
        << program.errors();
    // The warning is the line after the success line: wait for it to arrive.
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return count("WARNING: RFID Device will reboot. Waiting for 1 min.") == 1; }, 10s))
        << program.errors();
    // Reopened once the wait is over, when the terminal answers again: not a
    // frame reached it while it was booting.
    ASSERT_TRUE(testsupport::waitFor([&] { return count("RFID Device ready") == 2; }, 60s)) << program.errors();
    // Checked only after the second ready line, so the count covers the whole restart.
    EXPECT_EQ(terminal.framesWhileRestarting(), 0u);
    EXPECT_EQ(::access(dir.file("rdr.v21.1.0.8.P.mfh.done").c_str(), F_OK), 0);
    program.kill();
}

// One line to the terminal program's control socket; its answer line.
std::string control(const std::string& path, const std::string& line)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf keeps the path within the fixed-size field and terminated; a path too long for it
    // would be cut and name another socket.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    std::string answer;
    // The extra byte is the newline that ends the command: "bogus" is sent as 6 bytes.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, (line + "\n").data(), line.size() + 1) == ssize_t(line.size() + 1)) {
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n')
            answer += c;
    }
    ::close(fd);
    return answer;
}

// Here the terminal is a separate program driven through its control socket. The rivane program
// uses it first, for a SAM taken out and put back; then the test opens the same link with its own
// reader and goes through the card images.
TEST(RivaneTerminal, TheTerminalProgramServesTheDemoScenario)
{
    testsupport::TempDir simDir;
    testsupport::TempDir dir;
    const std::string link = simDir.file("rfid"), socket = simDir.file("control");
    testsupport::ProgramRun terminal(TERMINAL_SIM, simDir.path());
    ASSERT_TRUE(terminal.start({link, std::string(ULVO_ROOT) + "/sim/images/demo-terminal.json", socket}));
    // The socket can be used only once the program has announced it, so the first command waits
    // for that output.
    ASSERT_TRUE(testsupport::waitFor([&] { return terminal.output().find("control") != std::string::npos; }, 20s))
        << terminal.errors();
    // rfind from position 0 tests for a prefix: an unknown command is answered with a text that
    // begins with "card in".
    EXPECT_EQ(control(socket, "bogus").rfind("card in", 0), 0u);

    const nlohmann::json file{
        {"mqtt", {{"enabled", false}}},
        {"tcp", nlohmann::json::object()},
        {"rfid",
         {{"device", link},
          {"samCheckMsec", 200},
          {"samUnlockKeys", {{"KEY3", {{"position", 2}, {"version", 0}, {"data", "7F3A9C51E20B64D8A15C37F09E2B4D6A"}}}}}}}};
    dir.write("rivane.conf", file.dump());
    testsupport::ProgramRun program(RIVANE_PROGRAM, dir.path());
    ASSERT_TRUE(program.start({"-e"}));
    auto count = [&](const std::string& text) { return occurrences(program.errors(), text); };
    ASSERT_TRUE(testsupport::waitFor([&] { return count("SAM unlocked. Adding key to cache for slot #0") == 1; }, 60s))
        << program.errors();
    EXPECT_EQ(control(socket, "slot 0 out"), "ok");
    // At least one, as the failure may be logged again while the slot stays empty.
    ASSERT_TRUE(testsupport::waitFor([&] { return count("ERROR: Could not turn on SAM in slot #0") >= 1; }, 30s));
    EXPECT_EQ(control(socket, "slot 0 in"), "ok");
    // The second unlock must follow the SAM's return; a plain search would find the first one
    // again.
    ASSERT_TRUE(testsupport::waitFor([&] { return count("SAM unlocked. Adding key to cache for slot #0") == 2; }, 30s));
    // The program has to let go of the link before the reader below opens it, or the two would
    // take each other's answers.
    program.kill();

    // Every kind of card image goes into the field as its kind of card.
    auto reader = std::make_unique<NFC::Reader>();
    ASSERT_TRUE(reader->open(link, 115200));
    ASSERT_TRUE(reader->enableRF());
    const struct {
        const char* image;
        NFC::Tag::Type type;
        int version;  // DESFire: hardware major version; Ultralight: 1 EV1 (GET_VERSION), 0 C
    } cards[] = {
        {"kavreldes-personalised.img", NFC::Tag::MifareDESFire, 0x12},
        {"ulvodesv2-production.img", NFC::Tag::MifareDESFire, 0x01},
        {"ulvoluc-personalised.pages", NFC::Tag::MifareUltralight, 1},
        {"kavrelluc-copy-a.pages", NFC::Tag::MifareUltralight, 0},
    };
    // No card is taken out between rounds; each "card in" has to bring the next image into the
    // field by itself.
    for (const auto& card : cards) {
        SCOPED_TRACE(card.image);
        ASSERT_EQ(control(socket, std::string("card in ") + card.image), "ok");
        const auto tag = reader->searchTag(2000);
        ASSERT_TRUE(tag);
        EXPECT_EQ(tag->type(), card.type);
        if (card.type == NFC::Tag::MifareDESFire) {
            EXPECT_EQ(NFC::DESFireEV2::version(reader->iso14443()).hardware.majorVersion, card.version);
        } else {
            // Both Ultralight images are expected to carry this same UID, so it does not tell them
            // apart; the version check below does.
            EXPECT_EQ(tag->uid(), (std::vector<uint8_t>{0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0x86}));
            std::vector<uint8_t> version;
            const auto ultralight = std::dynamic_pointer_cast<NFC::Ultralight>(tag);
            ASSERT_TRUE(ultralight);
            // Compares two truths: getVersion must succeed for the image marked 1 and must fail
            // for the one marked 0.
            EXPECT_EQ(ultralight->getVersion(version) == NFC::Ultralight::Error::None, card.version == 1);
        }
    }
    EXPECT_NE(control(socket, "card in no-such-card.img"), "ok");
    // Closes the test's end of the link before the terminal program is told to stop.
    reader.reset();
    terminal.stop(SIGTERM);
    EXPECT_NE(::access(link.c_str(), F_OK), 0);  // the link goes with the program
}

} // namespace
