#pragma once
// Package reception end to end: orsine-sim on a serial line with its own
// store folder (ORSINE_STORE_DIR), staging folder and package key (the
// platform settings file), and a sender on the other end: zmodem.js after a
// command 7 frame or "rz", or the landed client's updateFirmware. Packages
// come from the package maker, keys and signatures from the openssl
// command line.
#include "server_fixture.h"

#include "ZmodemSender.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <filesystem>
#include <iostream>

namespace orsinetest {

inline bool shell(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string sha256Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// The serial line of a transfer: whatever speed the sender leaves its side at.
struct TransferLine : SerialLine {
    TransferLine() : SerialLine(Speeds::Any) {}
};

// The payload of a Z2151 frame that ends the bytes (start 0x1A, length,
// payload, CRC-16 as the client checks it), or none.
inline std::optional<Bytes> trailingFrame(const Bytes& bytes)
{
    for (size_t start = bytes.size() >= 5 ? bytes.size() - 5 : 0; bytes.size() >= 5; --start) {
        const size_t length = size_t(bytes[start + 1]) << 8 | bytes[start + 2];
        if (bytes[start] == 0x1A && start + 5 + length == bytes.size()) {
            const Bytes head(bytes.begin() + long(start), bytes.end() - 2);
            const uint16_t crc = Z2151::Frame::crc16(head);
            if (bytes[bytes.size() - 2] == uint8_t(crc >> 8) && bytes.back() == uint8_t(crc))
                return Bytes(head.begin() + 3, head.end());
        }
        if (start == 0)
            break;
    }
    return std::nullopt;
}

// The card manager's side of the line: the landed Z2151 client.
struct PackageClient {
    explicit PackageClient(const TransferLine& line) { port.open(line.clientPath(), 115200, 10, 8, 1, 0); }
    SerialPort port;
    Z2151::Transport transport{port};
    Z2151::Reader reader{transport};

    int result(int command, const std::function<void(Z2151::Message&)>& items = {})
    {
        Z2151::Message request;
        request.pushInt(Z2151::TagCommand, 1, uint32_t(command));
        if (items)
            items(request);
        const auto answer = transport.transceive(request, testsupport::scaledMs(10000));
        return answer ? answer->popInt(Z2151::TagResult) : -1;
    }
};

// Keys, packages and the settings of one orsine-sim run.
class UpdateFolder {
public:
    UpdateFolder()
    {
        std::filesystem::create_directory(store());
        for (const char* name : {"ours", "other"}) {
            const std::string key = m_dir.file(std::string(name) + ".pem");
            EXPECT_TRUE(shell("openssl genpkey -algorithm ed25519 -out " + key));
            EXPECT_TRUE(shell("openssl pkey -in " + key + " -pubout -out " + m_dir.file(std::string(name) + ".pub")));
        }
    }

    std::string store() const { return m_dir.file("store"); }
    std::string staging() const { return m_dir.file("staging"); }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    void write(const std::string& name, const std::string& content) const { m_dir.write(name, content); }

    // The platform settings: the staging folder, when keyed our key, and
    // the package size bound when one is given.
    std::string settings(bool keyed, std::optional<long> maxBytes = std::nullopt) const
    {
        const std::string path = m_dir.file(keyed ? "platform-keyed.json" : "platform-open.json");
        m_dir.write(keyed ? "platform-keyed.json" : "platform-open.json",
                    "{\"stagingDir\": \"" + staging() + "\"" +
                        (keyed ? ", \"packageKey\": \"" + m_dir.file("ours.pub") + "\"" : std::string()) +
                        (maxBytes ? ", \"packageMaxBytes\": " + std::to_string(*maxBytes) : std::string()) + "}\n");
        return path;
    }

    // A package named `name` holding "bin/app" = content, signed with the
    // key "ours" or "other", or unsigned with an empty key.
    std::string package(const std::string& name, const std::string& content, int restart,
                        const std::string& key = "ours") const
    {
        m_dir.write(name + ".content", content);
        std::string command = std::string(ORSINE_PACKAGE_MAKER) + " " + m_dir.file(name) + " --restart " +
                              std::to_string(restart);
        if (!key.empty())
            command += " --key " + m_dir.file(key + ".pem");
        EXPECT_TRUE(shell(command + " bin/app=" + m_dir.file(name + ".content"))) << command;
        return m_dir.file(name);
    }

    // The package with its file's content changed after signing (its size
    // kept, so that only the digest tells).
    std::string tampered(const std::string& name, const std::string& from) const
    {
        const std::string out = m_dir.file(name);
        const std::string script =
            "import io, sys, tarfile\n"
            "src = tarfile.open(sys.argv[1]); dst = tarfile.open(sys.argv[2], 'w', format=tarfile.PAX_FORMAT)\n"
            "for m in src.getmembers():\n"
            "    data = src.extractfile(m).read()\n"
            "    if m.name == 'bin/app': data = bytes(b ^ 1 for b in data)\n"
            "    dst.addfile(m, io.BytesIO(data))\n"
            "dst.close()\n";
        m_dir.write("tamper.py", script);
        EXPECT_TRUE(shell("/usr/bin/python3 " + m_dir.file("tamper.py") + " " + from + " " + out));
        return out;
    }

private:
    testsupport::TempDir m_dir;
};

class UpdateTest : public ::testing::Test {
protected:
    // orsine-sim on the line with the store and platform settings of
    // `folder`; the LED greeting is over when this returns.
    void startOrsine(bool keyed = true, std::optional<long> maxBytes = std::nullopt)
    {
        ::setenv("ORSINE_STORE_DIR", folder.store().c_str(), 1);
        ::setenv("ULVO_TERMINAL_SETTINGS", folder.settings(keyed, maxBytes).c_str(), 1);
        ASSERT_TRUE(orsine.start({"-e", "-v", line.orsinePath()}) && orsine.waitForErrors("Waiting for commands."))
            << orsine.errors();
        // The whole greeting (opening the reader shows a mask of its own
        // before it): none of its masks may fall after the mark.
        ASSERT_TRUE(orsine.waitForGreeting()) << orsine.errors();
        mark();
    }
    void TearDown() override
    {
        ::unsetenv("ORSINE_STORE_DIR");
        ::unsetenv("ULVO_TERMINAL_SETTINGS");
    }

    // Every LED mask (bit i: LED i) shown so far.
    std::vector<int> leds() const
    {
        std::vector<int> masks;
        for (const auto& e : orsine.events()) {
            unsigned mask = 0;
            if (std::sscanf(e.c_str(), "leds 0x%x", &mask) != 1)
                continue;
            // The terminal shows LED i as bit 0x80 >> i of its LED port.
            int leds = 0;
            for (int i = 0; i < 4; ++i)
                if (mask & (0x80u >> i))
                    leds |= 1 << i;
            masks.push_back(leds);
        }
        return masks;
    }
    // Marks where the next command's LEDs and restarts start.
    void mark()
    {
        m_ledMark = leds().size();
        m_rebootMark = reboots();
    }
    std::vector<int> ledsSinceMark() const
    {
        const auto all = leds();
        return std::vector<int>(all.begin() + long(std::min(m_ledMark, all.size())), all.end());
    }
    size_t reboots() const
    {
        const auto e = orsine.events();
        return size_t(std::count(e.begin(), e.end(), "posControl.reboot"));
    }
    bool rebootedSinceMark() const { return reboots() > m_rebootMark; }

    // Waits until the handler of the last command has finished and its
    // events are printed: a SetLEDs with a mask of its own is shown after them.
    bool settled()
    {
        if (client.result(6, [](Z2151::Message& m) { m.pushInt(Z2151::TagLedMask, 1, 5); }) != 0)
            return false;
        return testsupport::waitFor([&] { return !leds().empty() && leds().back() == 5; }, 5s);
    }

    // Where Orsine's answer to the next request starts.
    void markLine() { m_sentMark = line.fromOrsine().size(); }
    // Orsine's receiver has sent its first ZRINIT since the mark.
    bool receiverStarted()
    {
        return testsupport::waitFor(
            [&] {
                const Bytes sent = line.fromOrsine();
                const std::string text(sent.begin() + long(std::min(m_sentMark, sent.size())), sent.end());
                return text.find("**\x18" "B01") != std::string::npos;
            },
            10s);
    }

    // Command 7 (with optional tag 16 / 17 items).
    void sendCommand7(std::optional<uint32_t> timeMs = std::nullopt, std::optional<int> autoReboot = std::nullopt)
    {
        markLine();
        Z2151::Message request;
        request.pushInt(Z2151::TagCommand, 1, 7);
        if (timeMs)
            request.pushInt(Z2151::TagTime, 4, *timeMs);
        if (autoReboot)
            request.pushInt(Z2151::TagReboot, 1, uint32_t(*autoReboot));
        ASSERT_TRUE(client.transport.transmit(request));
    }

    // zmodem.js sends the files on the client's line once `start` has asked
    // Orsine for them; its exit status. zmodem.js is reading the line before
    // Orsine's first ZRINIT, so each transfer starts the same way.
    int zmodemSend(const std::vector<testsupport::ZmodemSender::File>& files, const std::function<void()>& start)
    {
        testsupport::ZmodemSender sender(client.port.getUnderlying(), files, folder.file("sender.log"));
        senderReading();
        start();
        const int status = sender.wait(60s);
        if (status != 0)
            std::cerr << sender.report();
        return status;
    }

    // What the receiver may take after the sender's ZFIN before Orsine
    // answers: three tries of 10 s for the sender's "OO", with margin.
    static constexpr std::chrono::milliseconds ZFIN_ALLOWANCE = 40s;

    // Orsine's answer after zmodem.js's transfer: the frame that ends what
    // Orsine sent since, read from the relay's record (zmodem.js may have
    // read it off the line), and then cleared from the client's side.
    Z2151::MessagePtr answer(std::chrono::milliseconds limit = ZFIN_ALLOWANCE)
    {
        std::optional<Bytes> payload;
        testsupport::waitFor(
            [&] {
                const Bytes sent = line.fromOrsine();
                payload = trailingFrame(Bytes(sent.begin() + long(std::min(m_sentMark, sent.size())), sent.end()));
                return payload.has_value();
            },
            limit);
        ::tcflush(client.port.getUnderlying(), TCIFLUSH);
        return payload ? Z2151::Message::make(*payload) : nullptr;
    }

    // Waits (at most 30 s) until a child process reads the line as a
    // terminal of its own: Node puts its line in non-blocking mode when its
    // input stream opens, after its modules have loaded.
    static void senderReading()
    {
        testsupport::waitFor(
            [] {
                for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                    std::ifstream children(task.path() / "children");
                    for (int pid; children >> pid;) {
                        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/3");
                        std::string key;
                        unsigned flags = 0;
                        while (info >> key)
                            if (key == "flags:" && info >> std::oct >> flags && (flags & O_NONBLOCK))
                                return true;
                    }
                }
                return false;
            },
            30s);
    }

    // The answer of a Ping: Orsine still serves.
    bool serving() { return client.result(9) == 0; }

    UpdateFolder folder;
    TransferLine line;
    OrsineProcess orsine;
    PackageClient client{line};

private:
    size_t m_ledMark = 0;
    size_t m_sentMark = 0;
    size_t m_rebootMark = 0;
};

// The moving LED of the progress reports: 2, 4, 8, 1, 2, ...
inline bool movingLed(const std::vector<int>& masks)
{
    int expected = 1;
    for (int m : masks) {
        expected = expected == 8 ? 1 : expected * 2;
        if (m != expected)
            return false;
    }
    return true;
}

} // namespace orsinetest
