#pragma once
// A simulated reader with the production SAM set-up in slot 0, a private
// working folder (the key store's "ks.dat" lies there) and the settings that
// name the SAM's host key as KEY3.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>

#include "Common/NFCReader.h"
#include "RFIDConfig.h"
#include "Mosquitto.h"
#include "TempDir.h"
#include "cards/SimDriver.h"
#include "desfire/DESFireCard.h"
#include "sam/MifareSamAV2.h"

namespace samtest {

using Bytes = std::vector<uint8_t>;

// The host key of entry 02 in sim/images/sam-production.sam.
inline const std::string UnlockKeyHex = "7F3A9C51E20B64D8A15C37F09E2B4D6A";

inline nlohmann::json productionSettings(nlohmann::json extra = nlohmann::json::object())
{
    nlohmann::json settings{
        {"device", "/dev/sim-rfid"},
        {"samUnlockKeys", {{"KEY3", {{"position", 2}, {"version", 0}, {"data", UnlockKeyHex}}}}},
    };
    settings.update(extra);
    return settings;
}

inline std::shared_ptr<sim::MifareSamAV2> productionSam()
{
    auto sam = std::make_shared<sim::MifareSamAV2>();
    EXPECT_EQ(sam->loadImage(sim::imagePath("sam-production.sam")), "");
    return sam;
}

inline std::shared_ptr<sim::DESFireCard> productionCard()
{
    auto card = std::make_shared<sim::DESFireCard>();
    EXPECT_EQ(card->loadImage(sim::imagePath("ulvodesv3-production.img")), "");
    return card;
}

// Runs `command` in a shell and returns its standard output.
inline std::string run(const std::string& command)
{
    return testsupport::runCommand(command);
}

// The DESFire (two-key 3DES) key of entry 11 in sim/images/sam-production.sam.
inline const std::string Entry11KeyHex = "1F2E3D4C5B6A79880F1E2D3C4B5A6978";

// The CMAC of `data` under `keyHex` as `openssl mac` computes it, upper-case
// hexadecimal, empty on failure.
inline std::string opensslCmac(const std::string& cipher, const std::string& keyHex, const Bytes& data)
{
    testsupport::TempDir dir;
    dir.write("message.bin", std::string(data.begin(), data.end()));
    std::string mac = run("openssl mac -cipher " + cipher + " -macopt hexkey:" + keyHex + " -in '" +
                          dir.file("message.bin") + "' CMAC");
    while (!mac.empty() && std::isspace(static_cast<unsigned char>(mac.back())))
        mac.pop_back();
    for (char& c : mac)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return mac;
}

// Works in a private folder for the life of the test.
class InFolder {
public:
    InFolder()
    {
        char previous[PATH_MAX];
        if (::getcwd(previous, sizeof previous))
            m_previous = previous;
        EXPECT_EQ(::chdir(m_dir.path().c_str()), 0);
    }
    ~InFolder()
    {
        if (!m_previous.empty())
            (void)::chdir(m_previous.c_str());
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

    std::string file(const std::string& name) const { return m_dir.file(name); }

private:
    testsupport::TempDir m_dir;
    std::string m_previous;
};

// The reader over a simulated driver with two slots, the SAM in slot 0.
struct Bench {
    InFolder folder;
    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(2);
    std::shared_ptr<sim::MifareSamAV2> sam = productionSam();
    std::shared_ptr<NFC::Reader> reader =
        std::make_shared<NFC::Reader>([d = driver] { return std::shared_ptr<NFC::Driver>(d); });

    Bench()
    {
        driver->insert(0, sam);
        EXPECT_TRUE(reader->open("sim", 115200));
    }

    // Host-authentication first passes (LockUnlock 0x10 or AuthenticateHost
    // 0xA4) the SAM received.
    size_t unlockAttempts() const
    {
        size_t count = 0;
        driver->withLock([&] {
            for (const auto& apdu : sam->log())
                if (apdu.size() > 5 && (apdu[1] == 0x10 || apdu[1] == 0xA4) && (apdu[4] == 2 || apdu[4] == 3))
                    ++count;
        });
        return count;
    }
};

} // namespace samtest
