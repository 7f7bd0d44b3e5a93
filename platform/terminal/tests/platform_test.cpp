// Each stand-in of the terminal platform with its test hook, the settings
// file and the software package installer.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Launcher.h"
#include "PlatformHooks.h"
#include "StderrCapture.h"
#include "TempDir.h"
#include "hal/CBuzzer.h"
#include "hal/CClock.h"
#include "hal/CFile.h"
#include "hal/CGPIO.h"
#include "hal/CIdent.h"
#include "hal/CLog.h"
#include "hal/CMifare.h"
#include "hal/CRandom.h"
#include "hal/CSerial.h"
#include "hal/CSmartCard.h"
#include "hal/CSpiDevice.h"
#include "posman/CPosControl.h"
#include "posman/CSoftwareUpdater.h"

namespace {

using Bytes = std::vector<uint8_t>;
using LogSink = std::function<void(int, const std::string&)>;

// Points the platform at a settings file for the guard's lifetime.
class SettingsFile {
public:
    // The file is written in a private temporary folder before the environment variable names it,
    // so code that follows the variable finds complete content.
    explicit SettingsFile(const std::string& content) : m_path(m_dir.file("platform.json"))
    {
        m_dir.write("platform.json", content);
        setenv("ULVO_TERMINAL_SETTINGS", m_path.c_str(), 1);
    }
    // Unsets the variable instead of putting back an earlier value, so guards must not overlap:
    // when an inner one ended, the outer one would be left without its file.
    ~SettingsFile() { unsetenv("ULVO_TERMINAL_SETTINGS"); }
    const std::string& path() const { return m_path; }

private:
    // Must stay declared before m_path, whose initialiser calls m_dir.file(); members are built in
    // declaration order.
    testsupport::TempDir m_dir;
    std::string m_path;
};

// Collects device events while it lives. The log comes first because the hook takes its address,
// and as members are destroyed in reverse order, the hook goes before the log it points to.
struct Events {
    platform::EventLog log;
    platform::ScopedHook<platform::EventLog*> hook{platform::hooks().events, &log};
};

} // namespace

// The first object sets level 7 and then 3, and its record carries 3. It ends with endl, so its
// destructor must not add a second record; the second object has no endl and is written by its
// destructor. The exact comparison of two lines covers both.
TEST(PlatformLog, OneRecordPerObjectAtTheLastLevel)
{
    std::vector<std::pair<int, std::string>> lines;
    platform::ScopedHook<LogSink> sink(platform::hooks().logSink,
                                       [&](int level, const std::string& text) { lines.emplace_back(level, text); });
    {
        hal::CLog log;
        log << hal::CLog::LogLevel(7) << hal::CLog::LogLevel(3) << "reader " << std::string("lost") << hal::CLog::endl;
    }
    {
        hal::CLog log;
        log << hal::CLog::LogLevel(7) << "count " << 42L; // written when the object goes
    }
    EXPECT_EQ(lines, (std::vector<std::pair<int, std::string>>{{3, "reader lost"}, {7, "count 42"}}));
}

// An unreadable settings file must make the readers fail visibly: the board type becomes -1, the
// reboot is refused and the launcher path is empty, where the defaults without a file are 1, an
// accepted reboot and a real path.
TEST(PlatformSettings, BrokenFileIsReportedAndNothingFallsBack)
{
    SettingsFile settings("{ \"boardType\": 7, ");
    testsupport::StderrCapture err;
    hal::CIdent ident;
    EXPECT_FALSE(ident.open());
    EXPECT_EQ(ident.getBoardType(), -1);
    EXPECT_FALSE(posman::CPosControl().reboot());
    EXPECT_EQ(platform::launcherPath(), "");
    const auto lines = err.lines();
    // Fatal on purpose, since lines[0] below would be read out of range if nothing had been
    // reported.
    ASSERT_EQ(lines.size(), 3u);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // parser's own wording after the prefix is left open.
    EXPECT_EQ(lines[0].rfind(settings.path() + ": [json.exception.parse_error", 0), 0u) << lines[0];
}

// Three scopes keep the sources of a value apart: no settings file, a file with valid values, and
// a file with a value of the wrong kind. Each guard ends with its scope, so no block sees the
// settings of another.
TEST(PlatformSettings, ValuesDefaultsAndWrongKinds)
{
    {
        hal::CIdent ident;
        ASSERT_TRUE(ident.open());
        EXPECT_EQ(ident.getBoardType(), 1);
        EXPECT_EQ(platform::launcherPath(), "/usr/vaduzided/vaduzided");
        EXPECT_TRUE(posman::CPosControl().reboot());
    }
    {
        SettingsFile settings(R"({"boardType": 11, "rebootAccepted": false, "launcher": "/opt/launch"})");
        hal::CIdent ident;
        ASSERT_TRUE(ident.open());
        EXPECT_EQ(ident.getBoardType(), 11);
        EXPECT_FALSE(posman::CPosControl().reboot());
        EXPECT_EQ(platform::launcherPath(), "/opt/launch");
        // The hook wins over the file: the setting still says 11, yet after a second open() the
        // board type is 7.
        platform::ScopedHook<std::optional<int>> board(platform::hooks().boardType, 7);
        ASSERT_TRUE(ident.open());
        EXPECT_EQ(ident.getBoardType(), 7);
    }
    {
        // A value of the wrong kind is an error and does not fall back to the default 1, so open()
        // fails and the message names both the file and the setting.
        SettingsFile settings(R"({"boardType": "seven"})");
        testsupport::StderrCapture err;
        hal::CIdent ident;
        EXPECT_FALSE(ident.open());
        EXPECT_EQ(err.lines(), std::vector<std::string>{settings.path() + ": \"boardType\" must be an integer"});
    }
}

TEST(PlatformSerial, PortPathFromTheSettings)
{
    testsupport::TempDir dir;
    // The key "3" belongs to COM3. The path goes into the JSON unescaped, so the temporary
    // folder's name must hold no quote or backslash.
    SettingsFile settings(R"({"serialPorts": {"3": ")" + dir.file("absent") + R"("}})");
    std::vector<std::pair<int, std::string>> lines;
    platform::ScopedHook<LogSink> sink(platform::hooks().logSink,
                                       [&](int level, const std::string& text) { lines.emplace_back(level, text); });
    hal::CSerial serial(hal::CSerial::COM3);
    EXPECT_FALSE(serial.open(false));
    EXPECT_EQ(serial.devicePath(), dir.file("absent"));
    EXPECT_FALSE(serial.send(std::string("x")));
    // Only the failed open() is logged; the send() on the port that never opened returns false
    // without a second line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, "CSerial: cannot open " + dir.file("absent"));
}

TEST(PlatformFile, PathRewriteReadWriteAndMap)
{
    testsupport::TempDir dir;
    // Puts the temporary folder in front of the path by plain joining, which works because the
    // paths used here start with a slash. The test thus writes to its own copy of /sys and not to
    // the system's.
    platform::ScopedHook<std::function<std::string(const std::string&)>> rewrite(
        platform::hooks().filePath, [&](const std::string& path) { return dir.path() + path; });
    std::filesystem::create_directories(dir.path() + "/sys/class/gpio");
    {
        // The inner scope destroys the writer before the content is read back, so the check does
        // not depend on data still held by an open object.
        hal::CFile out("/sys/class/gpio/export");
        ASSERT_TRUE(out.setMode(hal::CFile::MODE_WRITE | hal::CFile::MODE_CREATE));
        ASSERT_TRUE(out.open());
        EXPECT_TRUE(out.write("42"));
    }
    EXPECT_EQ(dir.read("sys/class/gpio/export"), "42");

    hal::CFile in("/sys/class/gpio/export");
    ASSERT_TRUE(in.open());
    EXPECT_EQ(in.getFileSize(), 2);
    std::string text;
    // Asking for more than the file holds is no error: 10 bytes are requested and the 2 present
    // are returned.
    ASSERT_TRUE(in.read(&text, 10));
    EXPECT_EQ(text, "42");
    // The offset counts from the start of the file. The previous read ended at position 2, so
    // going to 1 leaves exactly the "2" to read.
    ASSERT_TRUE(in.seek(1, 0));
    ASSERT_TRUE(in.read(&text, 1));
    EXPECT_EQ(text, "2");
    // The last read left the file position at 2, yet the mapping shows both bytes, so it does not
    // depend on that position.
    void* p = in.map(0, 2, 1, 2);
    ASSERT_NE(p, hal::CFile::mapFailed());
    EXPECT_EQ(std::string(static_cast<const char*>(p), 2), "42");

    hal::CFile missing("/usr/local/data/none");
    EXPECT_FALSE(missing.open());
    // Failure is the pointer with all bits set, not null. A caller that tested for null would take
    // a failed mapping for a good one.
    EXPECT_EQ(missing.map(0, 2, 1, 2), reinterpret_cast<void*>(~uintptr_t(0)));
}

TEST(PlatformRandom, BytesAndForcedFailure)
{
    hal::CRandom random;
    ASSERT_TRUE(random.open());
    std::string a, b;
    ASSERT_TRUE(random.get(&a, 8));
    ASSERT_TRUE(random.get(&b, 8));
    EXPECT_EQ(a.size(), 8u);
    // Two independent draws of 8 bytes agree by chance once in 2^64, so equal strings mean that
    // the generator repeats itself.
    EXPECT_NE(a, b);
    // The forced failure reaches the object that is already open as well as a new one, whose
    // open() then fails.
    platform::ScopedHook<bool> fail(platform::hooks().randomFails, true);
    EXPECT_FALSE(random.get(&a, 8));
    EXPECT_FALSE(hal::CRandom().open());
}

// Drives several devices under one event log and compares the whole list at the end, so a missing,
// extra or reordered event fails the test.
TEST(PlatformRecordedDevices, ClockBuzzerGpioAndRestart)
{
    Events events;
    hal::CClock clock;
    const time_t now = time(nullptr);
    struct tm t = clock.getTime();
    // timegm() reads the fields as UTC, so a clock that answered in local time would be off by the
    // zone's offset. Two seconds are allowed for the time between the two readings.
    EXPECT_LE(std::llabs(static_cast<long long>(timegm(&t) - now)), 2);
    struct tm set {};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 0 stand for January 2026, as the
    // recorded event shows.
    set.tm_year = 126;
    set.tm_mon = 0;
    set.tm_mday = 2;
    set.tm_hour = 3;
    set.tm_min = 4;
    set.tm_sec = 5;
    clock.setTime(set);

    hal::CBuzzer buzzer;
    buzzer.setFrequency(2000);
    buzzer.setDuration(100);
    buzzer.beep();
    hal::CGPIO led(8);
    // Besides returning false, the early call must leave no trace: the expected list has no gpio
    // entry before "gpio 8 open".
    EXPECT_FALSE(led.set(1)); // not opened
    led.open();
    led.set(1);
    led.close();
    posman::CPosControl().reboot();
    // The beep event repeats the 2000 and 100 set before it, which shows that beep() uses the
    // stored values.
    EXPECT_EQ(events.log.events(),
              (std::vector<std::string>{"clock.setTime 2026-01-02 03:04:05", "buzzer.setFrequency 2000",
                                        "buzzer.setDuration 100", "buzzer.beep 2000 100", "gpio 8 open", "gpio 8 set 1",
                                        "gpio 8 close", "posControl.reboot"}));
}

namespace {

// A SAM in a slot: scripted state, its answer to reset and an echoing APDU.
class ScriptedSlot : public platform::SmartCardBackend {
public:
    // The state drives the whole script: it starts at 3, a successful reset() raises it to 4 and
    // powerOff() returns it to 3. It is public so that the test can look at it after the card
    // object has closed the slot.
    int state() override { return m_state; }
    bool reset(bool, std::vector<uint8_t>& atr) override
    {
        // Below 3 the reset is refused and atr is left untouched.
        if (m_state < 3)
            return false;
        atr = {0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B};
        m_state = 4;
        return true;
    }
    bool command(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) override
    {
        // The request comes back with the status bytes 0x90 0x00 behind it, so the reply proves
        // both that the request arrived whole and that the status is passed on.
        reply = request;
        reply.push_back(0x90);
        reply.push_back(0x00);
        return true;
    }
    void powerOff() override { m_state = 3; }

    int m_state = 3;
};

} // namespace

TEST(PlatformSmartCard, SlotBackendAndDecodedAnswerToReset)
{
    // This slot has no backend registered. Opening it still succeeds; the absence of a card shows
    // only in the state and in the error left by reset().
    hal::CSmartCard empty(hal::CSmartCard::SLOT_2);
    ASSERT_TRUE(empty.open());
    EXPECT_EQ(empty.waitState(0), int(hal::CSmartCard::STATE_NO_CARD));
    EXPECT_FALSE(empty.reset(false));
    EXPECT_EQ(empty.getLastError(), int(hal::CSmartCard::ERROR_NO_CARD));

    // Declared before the entry that points to it, so the entry is destroyed first and never
    // outlives its backend.
    ScriptedSlot sam;
    platform::ScopedEntry<int, platform::SmartCardBackend*> slot(platform::hooks().smartCards, 1, &sam);
    hal::CSmartCard card(hal::CSmartCard::SLOT_1);
    EXPECT_FALSE(card.reset(false)); // not open
    ASSERT_TRUE(card.open());
    EXPECT_EQ(card.waitState(0), 3);
    EXPECT_TRUE(card.setClock(26));
    EXPECT_TRUE(card.setDividers(9, 6));
    ASSERT_TRUE(card.reset(false));
    EXPECT_EQ(card.waitState(0), 4);

    // Zeroed first and then compared byte by byte, so the test fixes the memory layout of CardATR:
    // reordered or padded members would fail it even if the decoded values were right.
    hal::CSmartCard::CardATR atr{};
    ASSERT_TRUE(card.getATR(&atr));
    const auto* raw = reinterpret_cast<const uint8_t*>(&atr);
    // Interface bytes that the card did not send appear as zeros at fixed places. The 5 is the
    // number of historical bytes that follow it, and the closing 0x0B of the raw answer is not
    // carried over.
    const Bytes expected = {0x3B, 0x95, 0x13, 0, 0, 0x81, 0, 0, 0, 0x01, 0, 0, 0, 5, 0x80, 0x73, 0xFF, 0x01, 0x00};
    EXPECT_EQ(Bytes(raw, raw + expected.size()), expected);
    // The 19 expected bytes are followed by 11 that must be zero, up to byte 30, so unused room
    // for historical bytes holds no leftovers.
    EXPECT_EQ(Bytes(raw + expected.size(), raw + 30), Bytes(30 - expected.size(), 0));

    std::string reply;
    // The explicit lengths here and in the next check make the strings binary: without the 4, the
    // expected reply would end before its last byte, which is null.
    ASSERT_TRUE(card.command(std::string("\x80\xCA", 2), &reply));
    EXPECT_EQ(reply, std::string("\x80\xCA\x90\x00", 4));
    card.close();
    // The reset had moved the state to 4 and only powerOff() brings it back to 3, so this shows
    // that close() powers the card down.
    EXPECT_EQ(sam.m_state, 3);

    // An answer to reset cut short is not decoded.
    EXPECT_FALSE(hal::CSmartCard::decodeATR({0x3B, 0x95, 0x13}, &atr));
}

namespace {

// One object plays both chips: registers and a FIFO held in memory for the Mifare reader, and a
// transfer that answers with inverted bytes for SPI.
class RecordingChip : public platform::MifareBackend, public platform::SpiBackend {
public:
    bool open() override { return true; }
    uint8_t readReg(uint8_t reg) override { return regs[reg]; }
    bool writeReg(uint8_t reg, uint8_t value) override
    {
        regs[reg] = value;
        return true;
    }
    // Returns a copy of the front without removing it, so reading again gives the same bytes. The
    // count is cut to what the FIFO holds, because an iterator past the end would be undefined.
    std::vector<uint8_t> readFIFO(size_t count) override { return std::vector<uint8_t>(fifo.begin(), fifo.begin() + long(std::min(count, fifo.size()))); }
    size_t writeFIFO(const std::vector<uint8_t>& bytes) override
    {
        fifo.insert(fifo.end(), bytes.begin(), bytes.end());
        return bytes.size();
    }
    bool emdTransmit() override { return true; }
    bool transfer(const uint8_t* tx, uint8_t* rx, size_t length) override
    {
        // The complement makes the answer differ from the request in each byte, so a device that
        // returned its own output would be noticed: 00 F0 comes back as FF 0F. The cast drops the
        // high bits that ~ sets after promotion to int.
        for (size_t i = 0; i < length; ++i)
            rx[i] = uint8_t(~tx[i]);
        return true;
    }

    uint8_t regs[256] = {};
    std::vector<uint8_t> fifo;
};

} // namespace

TEST(PlatformChips, MifareAndSpiBackends)
{
    EXPECT_FALSE(hal::CMifare().open()); // no device here

    RecordingChip chip;
    platform::ScopedHook<platform::MifareBackend*> mifare(platform::hooks().mifare, &chip);
    hal::CMifare rc663;
    EXPECT_FALSE(rc663.writeReg(0x37, 0x4F)); // not open
    ASSERT_TRUE(rc663.open());
    EXPECT_TRUE(rc663.writeReg(0x37, 0x4F));
    EXPECT_EQ(rc663.readReg(0x37), 0x4F);
    EXPECT_EQ(rc663.writeFIFO(std::string("\x26", 1)), 1u);
    // Four bytes are asked for and one was written, so a short read returns only what is there.
    EXPECT_EQ(rc663.readFIFO(4), std::string("\x26", 1));
    EXPECT_TRUE(rc663.EMDTransmit());

    // The backend is found by device path, so the CSpiDevice below must be given exactly the same
    // string.
    platform::ScopedEntry<std::string, platform::SpiBackend*> spi(platform::hooks().spiDevices, "/dev/spidev3.0", &chip);
    hal::CSpiDevice device("/dev/spidev3.0");
    ASSERT_TRUE(device.open());
    EXPECT_TRUE(device.setMode(1));
    EXPECT_TRUE(device.setSpeed(10000000));
    std::string rx;
    ASSERT_TRUE(device.transfer(std::string("\x00\xF0", 2), &rx));
    EXPECT_EQ(rx, std::string("\xFF\x0F", 2));
    EXPECT_FALSE(hal::CSpiDevice("/nonexistent/spidev").open());
}

// ---- software packages ----------------------------------------------------

namespace {

// Gives the digest as the manifests here carry it: 64 lower-case hex digits, with a leading zero
// kept, so that a byte 0x0A becomes "0a".
std::string sha256(const std::string& data)
{
    unsigned char digest[32];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    // Two digits and the null that snprintf adds.
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// Writes a tar archive holding the given entries (name, content).
void writeTar(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    // ASSERT_EQ leaves the function with a plain return, which is why writeTar returns void. It
    // does not stop the calling test, which would go on without a package.
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& [name, content] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        // A tar header carries the size ahead of the data, so it has to be set before the header
        // is written.
        archive_entry_set_size(e, la_int64_t(content.size()));
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    // Closing writes the end of the archive, so the package is complete only after this call.
    archive_write_close(a);
    archive_write_free(a);
}

// The result of one install together with the lines it reported in order, so that lines.back() is
// the closing message.
struct Install {
    bool ok;
    std::vector<std::string> lines;
};

Install install(const std::string& package, const std::string& staging)
{
    // Only the staging folder is forced here. The package key and the size limit still come from
    // whatever settings file the caller has in force.
    platform::ScopedHook<std::optional<std::string>> dir(platform::hooks().stagingDir, staging);
    posman::CSoftwareUpdater updater(package);
    Install result;
    updater.setStdoutCallback([&](const std::string& line) { result.lines.push_back(line); });
    result.ok = updater.updateSoftware();
    return result;
}

} // namespace

TEST(PlatformSoftwareUpdater, InstallsACheckedPackage)
{
    testsupport::TempDir dir;
    const std::string staging = dir.file("staging");
    const std::string firmware = "firmware image";
    // The manifest gives no "size", which is accepted: the digest alone describes the file.
    const std::string manifest = R"({"restart": 2, "files": [{"path": "bin/orsine", "sha256": ")" +
                                 sha256(firmware) + R"("}]})";
    writeTar(dir.file("good.tar"), {{"manifest.json", manifest}, {"bin/orsine", firmware}});

    platform::ScopedHook<std::optional<std::string>> stagingDir(platform::hooks().stagingDir, staging);
    posman::CSoftwareUpdater updater(dir.file("good.tar"));
    std::vector<std::string> lines;
    updater.setStdoutCallback([&](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(updater.updateSoftware()) << ::testing::PrintToString(lines);
    EXPECT_EQ(updater.getRestartDecision(), 2);
    EXPECT_EQ(updater.getSignedFilesCount(), 0);
    EXPECT_EQ(updater.getUnsignedFilesCount(), 1);
    EXPECT_EQ(dir.read("staging/bin/orsine"), firmware);
    // The order matters as well: the file is verified before it is installed, and the warning
    // about the missing key closes the output.
    EXPECT_EQ(lines, (std::vector<std::string>{"Unpacking " + dir.file("good.tar"), "Verified bin/orsine",
                                               "Installed bin/orsine",
                                               "warning: 1 unsigned file(s) installed (no package key configured)"}));
    EXPECT_FALSE(std::filesystem::exists(staging + "/manifest.json"));
}

TEST(PlatformSoftwareUpdater, RefusesDamagedOrUnsafePackages)
{
    testsupport::TempDir dir;
    const std::string staging = dir.file("staging");
    // Lists the single file "a" with the digest of "A". The cases keep this manifest and vary the
    // files around it, except the one that leaves it out.
    const std::string good = R"({"restart": 0, "files": [{"path": "a", "sha256": ")" + sha256("A") + R"("}]})";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        // Null where the exact wording is left open; then any last line that starts with "error: "
        // will do.
        const char* error;
    };
    const std::vector<Case> cases = {
        {"checksum", {{"manifest.json", good}, {"a", "B"}}, "error: checksum mismatch: a"},
        {"unlisted", {{"manifest.json", good}, {"a", "A"}, {"b", "B"}},
         "error: package holds files that the manifest does not list"},
        {"missing", {{"manifest.json", good}}, "error: missing file a"},
        {"no_manifest", {{"a", "A"}}, "error: no manifest.json"},
        {"dotdot", {{"manifest.json", good}, {"a", "A"}, {"../escape", "X"}}, nullptr},
        {"absolute", {{"manifest.json", good}, {dir.file("absolute"), "X"}}, nullptr},
    };
    for (const auto& c : cases) {
        const std::string package = dir.file(std::string(c.name) + ".tar");
        writeTar(package, c.entries);
        const Install result = install(package, staging);
        EXPECT_FALSE(result.ok) << c.name;
        ASSERT_FALSE(result.lines.empty()) << c.name;
        if (c.error)
            EXPECT_EQ(result.lines.back(), c.error) << c.name;
        else
            EXPECT_EQ(result.lines.back().rfind("error: ", 0), 0u) << c.name << ": " << result.lines.back();
        // Holds even for "unlisted", where "a" itself matches its digest: one bad entry refuses
        // the whole package, and no part of it may reach staging. That is also why the cases can
        // share one staging folder.
        EXPECT_FALSE(std::filesystem::exists(staging + "/a")) << c.name;
    }
    // "../escape" taken from the staging folder would land in its parent, which is the temporary
    // folder, so that is where the stray file would appear.
    EXPECT_FALSE(std::filesystem::exists(dir.file("escape")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("absolute")));
    EXPECT_FALSE(install(dir.file("absent.tar"), staging).ok);
}

namespace {

// Runs a shell command line (openssl here); true when it exits with 0.
bool shell(const std::string& command)
{
    // system() returns a wait status, which is 0 only for a normal exit with code 0. The command
    // is not quoted here, so paths put into it must be free of spaces and shell characters.
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

// An Ed25519 key pair made by the openssl command line in dir: name.pem
// (private) and name.pub.pem (public).
void makeKey(const testsupport::TempDir& dir, const std::string& name)
{
    const std::string key = dir.file(name + ".pem");
    ASSERT_TRUE(shell("openssl genpkey -algorithm ed25519 -out " + key));
    ASSERT_TRUE(shell("openssl pkey -in " + key + " -pubout -out " + dir.file(name + ".pub.pem")));
}

// The manifest's Ed25519 signature by the openssl command line.
std::string sign(const testsupport::TempDir& dir, const std::string& key, const std::string& manifest)
{
    // Both file names are reused by each call, which is fine because the signature is read and
    // returned by value before the next call overwrites it.
    dir.write("to-sign", manifest);
    // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin. EXPECT_TRUE
    // is used because ASSERT_TRUE cannot return from a function that has a result.
    EXPECT_TRUE(shell("openssl pkeyutl -sign -rawin -inkey " + dir.file(key + ".pem") + " -in " +
                      dir.file("to-sign") + " -out " + dir.file("signature")));
    return dir.read("signature");
}

} // namespace

TEST(PlatformSoftwareUpdater, SignatureDecidesWithAKeyAndWarnsWithout)
{
    testsupport::TempDir dir;
    makeKey(dir, "ours");
    makeKey(dir, "other");
    const std::string firmware = "signed firmware";
    const std::string manifest = R"({"restart": 1, "files": [{"path": "bin/orsine", "sha256": ")" +
                                 sha256(firmware) + R"("}]})";
    const std::string good = sign(dir, "ours", manifest);
    std::string flipped = good;
    // Changes a single bit of an otherwise valid signature.
    flipped[10] = char(flipped[10] ^ 1);
    // A file changed after signing, with its digest updated in the manifest.
    const std::string changed = R"({"restart": 1, "files": [{"path": "bin/orsine", "sha256": ")" +
                                sha256("evil") + R"("}]})";
    using Entries = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Entries entries;
        const char* error;
    };
    // An Ed25519 signature has 64 bytes, so the one cut to 63 is a single byte short. Only "good"
    // has a null error and must install.
    const std::vector<Case> cases = {
        {"good", {{"manifest.json", manifest}, {"manifest.sig", good}, {"bin/orsine", firmware}}, nullptr},
        {"unsigned", {{"manifest.json", manifest}, {"bin/orsine", firmware}}, "error: package is not signed"},
        {"other_key",
         {{"manifest.json", manifest}, {"manifest.sig", sign(dir, "other", manifest)}, {"bin/orsine", firmware}},
         "error: bad package signature"},
        {"flipped", {{"manifest.json", manifest}, {"manifest.sig", flipped}, {"bin/orsine", firmware}},
         "error: bad package signature"},
        {"file_changed", {{"manifest.json", manifest}, {"manifest.sig", good}, {"bin/orsine", "evil"}},
         "error: checksum mismatch: bin/orsine"},
        {"manifest_changed", {{"manifest.json", changed}, {"manifest.sig", good}, {"bin/orsine", "evil"}},
         "error: bad package signature"},
        {"truncated_signature", {{"manifest.json", manifest}, {"manifest.sig", good.substr(0, 63)}, {"bin/orsine", firmware}},
         "error: bad package signature"},
    };
    {
        SettingsFile settings(R"({"packageKey": ")" + dir.file("ours.pub.pem") + R"("})");
        for (const auto& c : cases) {
            // A folder for each case, so that files installed by "good" cannot be mistaken for
            // output of a refused package.
            const std::string staging = dir.file(std::string("staging-") + c.name);
            const std::string package = dir.file(std::string(c.name) + ".tar");
            writeTar(package, c.entries);
            platform::ScopedHook<std::optional<std::string>> stagingDir(platform::hooks().stagingDir, staging);
            posman::CSoftwareUpdater updater(package);
            std::vector<std::string> lines;
            updater.setStdoutCallback([&](const std::string& line) { lines.push_back(line); });
            const bool ok = updater.updateSoftware();
            if (!c.error) {
                ASSERT_TRUE(ok) << ::testing::PrintToString(lines);
                EXPECT_EQ(dir.read(std::string("staging-good/bin/orsine")), firmware);
                EXPECT_EQ(updater.getSignedFilesCount(), 1);
                EXPECT_EQ(updater.getUnsignedFilesCount(), 0);
                EXPECT_EQ(updater.getRestartDecision(), 1);
                EXPECT_NE(std::find(lines.begin(), lines.end(), "Signature verified"), lines.end());
                EXPECT_FALSE(std::filesystem::exists(staging + "/manifest.sig"));
                continue;
            }
            EXPECT_FALSE(ok) << c.name;
            ASSERT_FALSE(lines.empty()) << c.name;
            EXPECT_EQ(lines.back(), c.error) << c.name;
            // Not even the folder of the listed file may be created when a package is refused.
            EXPECT_FALSE(std::filesystem::exists(staging + "/bin")) << c.name;
        }
    }
    // A key setting that names no usable key refuses every package.
    for (const std::string& key : {dir.file("absent.pem"), dir.file("ours.pem"), dir.file("good.tar")}) {
        // The three keys are a missing file, the private half of the right pair and a file that is
        // no key at all. The package is the valid one left by the loop above, so only the key can
        // be the reason for the refusal.
        SettingsFile settings(R"({"packageKey": ")" + key + R"("})");
        const Install result = install(dir.file("good.tar"), dir.file("staging-badkey"));
        EXPECT_FALSE(result.ok) << key;
        ASSERT_FALSE(result.lines.empty());
        EXPECT_EQ(result.lines.back(), "error: package key " + key + " is not an Ed25519 public key");
        EXPECT_FALSE(std::filesystem::exists(dir.file("staging-badkey/bin")));
    }
    // No key configured: signed or not, the files install as unsigned, with a warning.
    for (const char* name : {"unsigned", "good"}) {
        // The settings guards above have ended, so no key is set. The signed package is reported
        // as unsigned too, because nothing could check its signature.
        const Install result = install(dir.file(std::string(name) + ".tar"), dir.file(std::string("open-") + name));
        ASSERT_TRUE(result.ok) << name;
        EXPECT_EQ(dir.read(std::string("open-") + name + "/bin/orsine"), firmware);
        EXPECT_EQ(result.lines.back(), "warning: 1 unsigned file(s) installed (no package key configured)");
    }
}

// Checks that the packaging tool and the installer agree on the format, by installing what the
// tool writes instead of an archive built by the test.
TEST(PlatformSoftwareUpdater, PackageMakerOutputInstalls)
{
    const char* root = std::getenv("ULVO_SOURCE_DIR");
    // Must be fatal: building a std::string from a null pointer below would be undefined.
    ASSERT_NE(root, nullptr);
    testsupport::TempDir dir;
    makeKey(dir, "ours");
    dir.write("image", "image bytes");
    const std::string maker = std::string(root) + "/platform/terminal/tools/make-package ";
    ASSERT_TRUE(shell(maker + dir.file("pkg.mfh") + " --restart 2 --key " + dir.file("ours.pem") + " lib/image=" +
                      dir.file("image")));
    ASSERT_TRUE(shell(maker + dir.file("plain.mfh") + " lib/image=" + dir.file("image")));
    SettingsFile settings(R"({"packageKey": ")" + dir.file("ours.pub.pem") + R"("})");
    platform::ScopedHook<std::optional<std::string>> stagingDir(platform::hooks().stagingDir, dir.file("staging"));
    posman::CSoftwareUpdater updater(dir.file("pkg.mfh"));
    ASSERT_TRUE(updater.updateSoftware());
    EXPECT_EQ(updater.getSignedFilesCount(), 1);
    EXPECT_EQ(updater.getRestartDecision(), 2);
    EXPECT_EQ(dir.read("staging/lib/image"), "image bytes");
    // Made without --key, so it carries no signature and is refused while a package key is set.
    EXPECT_FALSE(posman::CSoftwareUpdater(dir.file("plain.mfh")).updateSoftware());
}

namespace {

// A gzip-compressed tar: the given small entries, then `name` holding
// `bytes` zero bytes (a few hundred kilobytes compressed).
void writeBomb(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
               const std::string& name, la_int64_t bytes)
{
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    // Writes a header with a declared size and no data, so that the big entry can announce its
    // full length while its content follows in pieces.
    auto header = [&](const std::string& entryName, la_int64_t size) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, entryName.c_str());
        archive_entry_set_size(e, size);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        archive_entry_free(e);
    };
    for (const auto& [entryName, content] : entries) {
        header(entryName, la_int64_t(content.size()));
        archive_write_data(a, content.data(), content.size());
    }
    header(name, bytes);
    // One buffer of 1 MiB is written repeatedly, so 64 MiB takes 64 rounds without being held in
    // memory. For a size that is no multiple of it, the minimum below cuts the last piece.
    const std::string zeros(1 << 20, '\0');
    for (la_int64_t left = bytes; left > 0; left -= la_int64_t(zeros.size()))
        archive_write_data(a, zeros.data(), size_t(std::min<la_int64_t>(left, la_int64_t(zeros.size()))));
    archive_write_close(a);
    archive_write_free(a);
}

} // namespace

// A compression bomb (64 MiB of zeros in a small package) is refused
// without being unpacked: by its signature when a key is set, else by the
// sizes its manifest gives, the files it lists or the package limit. The
// install runs in a child process that may write no file past 4 MiB: any
// unpacking of the bomb kills it.
TEST(PlatformSoftwareUpdater, CompressionBombsAreRefusedBeforeUnpacking)
{
    testsupport::TempDir dir;
    makeKey(dir, "ours");
    makeKey(dir, "other");
    constexpr la_int64_t BOMB = 64LL << 20;
    // The size text is inserted as it stands and must bring its own trailing comma; an empty text
    // gives a manifest without a size.
    auto manifestOf = [](const std::string& size) {
        return R"({"restart": 0, "files": [{"path": "a", )" + size + R"("sha256": ")" + sha256("A") + R"("}]})";
    };
    // Allows "a" 16 bytes where the bomb holds 64 MiB. The unsized manifest sets no such bound, so
    // there only the package limit of 1048576 bytes can stop the unpacking.
    const std::string sized = manifestOf(R"("size": 16, )");
    const std::string unsized = manifestOf("");
    const std::string ourKey = R"("packageKey": ")" + dir.file("ours.pub.pem") + R"(")";
    struct Case {
        const char* name;
        std::string settings;
        std::vector<std::pair<std::string, std::string>> entries;
        const char* bombName;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unsigned", "{" + ourKey + "}", {{"manifest.json", sized}}, "a", "error: package is not signed"},
        {"other_key", "{" + ourKey + "}", {{"manifest.json", sized}, {"manifest.sig", sign(dir, "other", sized)}},
         "a", "error: bad package signature"},
        {"larger_than_listed", "{}", {{"manifest.json", sized}}, "a", "error: a is larger than the manifest says"},
        {"signed_larger_than_listed", "{" + ourKey + "}",
         {{"manifest.json", sized}, {"manifest.sig", sign(dir, "ours", sized)}}, "a",
         "error: a is larger than the manifest says"},
        {"not_listed", "{}", {{"manifest.json", sized}}, "b",
         "error: package holds files that the manifest does not list"},
        {"past_the_limit", R"({"packageMaxBytes": 1048576})", {{"manifest.json", unsized}}, "a",
         "error: package unpacks to more than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        const std::string package = dir.file(std::string(c.name) + ".mfh");
        writeBomb(package, c.entries, c.bombName, BOMB);
        // Confirms that the bomb is small as a file. In "past_the_limit" it also stays below the
        // limit for the package as received, so the refusal has to come from the unpacked size.
        ASSERT_LT(std::filesystem::file_size(package), uintmax_t(1 << 20)) << c.name;
        // Set before the fork, so the child inherits the environment variable.
        SettingsFile settings(c.settings);
        const std::string staging = dir.file(std::string("staging-") + c.name);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // 4 << 20 is 4194304 bytes. The limit is set in the child alone, since it could not be
            // raised again without privilege and would bind the rest of the test run.
            const rlimit small{4 << 20, 4 << 20};
            setrlimit(RLIMIT_FSIZE, &small);
            const Install result = install(package, staging);
            // The child reports through its exit code. _exit() skips destructors and exit
            // handlers, so the child neither removes the temporary folder the parent still uses
            // nor runs on into the test framework.
            _exit(!result.ok && !result.lines.empty() && result.lines.back() == c.error ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Writing past the limit raises SIGXFSZ, which ends the process by default, so a child
        // that did not exit normally is taken to have unpacked too much.
        EXPECT_TRUE(WIFEXITED(status)) << c.name << ": the install was killed writing past 4 MiB";
        // The install in the message runs only if the check fails, and then in the parent, without
        // the file size limit, to show what the updater said.
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << c.name << ": " << install(package, staging).lines.back();
        EXPECT_FALSE(std::filesystem::exists(staging + "/a")) << c.name;
        EXPECT_FALSE(std::filesystem::exists(staging + "/b")) << c.name;
    }

    // A manifest's size is a whole number of bytes, and a package whose files
    // are within the sizes it gives installs.
    SettingsFile settings("{" + ourKey + "}");
    // Signed with the accepted key, so the signature passes and the refusal must come from the
    // negative size.
    const std::string badSize = manifestOf(R"("size": -1, )");
    writeTar(dir.file("bad_size.mfh"), {{"manifest.json", badSize}, {"manifest.sig", sign(dir, "ours", badSize)}, {"a", "A"}});
    const Install refused = install(dir.file("bad_size.mfh"), dir.file("staging-bad-size"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.lines.back().rfind("error: manifest: size of a", 0), 0u) << refused.lines.back();
    // "A" is 1 byte long, exactly the size given, so a file that reaches its limit without passing
    // it is accepted.
    const std::string exact = manifestOf(R"("size": 1, )");
    writeTar(dir.file("exact.mfh"), {{"manifest.json", exact}, {"manifest.sig", sign(dir, "ours", exact)}, {"a", "A"}});
    const Install installed = install(dir.file("exact.mfh"), dir.file("staging-exact"));
    EXPECT_TRUE(installed.ok) << ::testing::PrintToString(installed.lines);
    EXPECT_EQ(dir.read("staging-exact/a"), "A");
}
