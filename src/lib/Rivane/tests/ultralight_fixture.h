#pragma once
// A simulated reader with an Ultralight card in the field and MIFARE SAMs
// (the Ultralight key set-up) in its slots, the layouts' SAM list made by the
// NFC reader as the card engine's is, and what the card received.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CardReaderFactory.h"
#include "Common/NFCReader.h"
#include "Mosquitto.h"
#include "String.h"
#include "cards/SimDriver.h"
#include "cards/UltralightCard.h"
#include "desfire/DESFireCard.h"
#include "sam/MifareSamAV2.h"

namespace ultest {

using Bytes = std::vector<uint8_t>;

inline const Bytes Uid{0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0x86};

// Keys of sim/images/sam-ultralight.sam (its host key is entry 02).
inline const std::string PasswordKey = "5A1C93E07B2D48F6A3C0197E64B85D21";   // entry 0x15
inline const std::string SignatureKey = "C4E2718A09F35B6D2E8A41C7F0936B5D";  // entry 0x16
inline const std::string CardAuthKey = "3C8F12A7D05E94B16A2FC8037E5D19B4";   // entry 0x60
inline const std::string HostKey = "2B7E151628AED2A6ABF7158809CF4F3C";

// The independent computations of ultralight_oracle.py, as hex text. An
// oracle that does not run fails the test with its reason and gives an
// empty text.
inline std::string oracle(const std::string& arguments)
{
    int status = -1;
    std::string out =
        testsupport::runCommand("/usr/bin/python3 " ULTRALIGHT_ORACLE " " + arguments + " 2>&1", &status);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    if (status != 0 || out.empty()) {
        ADD_FAILURE() << "ultralight_oracle.py " << arguments << " failed (" << status << "): " << out;
        return "";
    }
    return out;
}

// The oracle's answer as exactly `size` bytes (zeros when it failed, which
// the oracle has reported), so that a test goes on without indexing past it.
inline std::vector<uint8_t> oracleBytes(const std::string& arguments, size_t size)
{
    std::vector<uint8_t> bytes;
    try {
        bytes = String::fromHex(oracle(arguments));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "ultralight_oracle.py " << arguments << ": " << e.what();
    }
    if (bytes.size() != size) {
        ADD_FAILURE() << "ultralight_oracle.py " << arguments << " gave " << bytes.size() << " bytes, not " << size;
        bytes.assign(size, 0);
    }
    return bytes;
}

// The data without one key.
inline VariantMap without(const VariantMap& data, const std::string& missing)
{
    VariantMap out;
    for (const auto& key : data.keys())
        if (key != missing)
            out[key] = data[key];
    return out;
}

inline std::shared_ptr<sim::MifareSamAV2> ultralightSam()
{
    auto sam = std::make_shared<sim::MifareSamAV2>();
    EXPECT_EQ(sam->loadImage(sim::imagePath("sam-ultralight.sam")), "");
    return sam;
}

inline Bytes page(const sim::UltralightCard& card, int number)
{
    const sim::Page p = card.page(static_cast<uint8_t>(number));
    return Bytes(p.begin(), p.end());
}

// The bytes of pages first..last.
inline Bytes pages(const sim::UltralightCard& card, int first, int last)
{
    Bytes out;
    for (int p = first; p <= last; ++p) {
        const Bytes b = page(card, p);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

template <typename Card>
struct Bench {
    std::shared_ptr<Card> card = std::make_shared<Card>(Uid);
    std::shared_ptr<sim::SimDriver> driver = std::make_shared<sim::SimDriver>(2);
    std::shared_ptr<NFC::Reader> reader =
        std::make_shared<NFC::Reader>([d = driver] { return std::shared_ptr<NFC::Driver>(d); });
    std::vector<std::shared_ptr<sim::MifareSamAV2>> simSams;
    RFID::CardReaderFactory::SAMList sams;
    std::shared_ptr<NFC::Tag> tag;

    // `slots` SAMs in slots 0, 1, ...
    explicit Bench(int slots = 1)
    {
        for (int slot = 0; slot < slots; ++slot) {
            simSams.push_back(ultralightSam());
            driver->insert(slot, simSams.back());
        }
        EXPECT_TRUE(reader->open("sim", 115200));
        EXPECT_TRUE(reader->enableRF());
        for (int slot = 0; slot < slots; ++slot) {
            auto sam = reader->turnOnSam(slot);
            EXPECT_TRUE(sam);
            sams.push_back(sam);
            // Powering the SAM locked it; the key set-up needs no host key.
            driver->withLock([&] { simSams[static_cast<size_t>(slot)]->unlock(); });
        }
        driver->enter(card);
        select();
    }

    // Loads a card image of sim/images/ and selects the card again.
    void load(const std::string& image)
    {
        EXPECT_EQ(card->loadPages(sim::imagePath(image)), "");
        select();
    }

    // Selects the card again (after it halted on a NAK, or left the field).
    void select()
    {
        tag = reader->searchTag(0);
        EXPECT_TRUE(tag);
        clearFrames();
    }

    void clearFrames()
    {
        driver->withLock([&] { m_seen = driver->sentFrames().size(); });
    }

    // Frames the card received since the last clear (CRC_A removed).
    std::vector<Bytes> frames() const
    {
        std::vector<Bytes> out;
        driver->withLock([&] {
            const auto& sent = driver->sentFrames();
            for (size_t i = m_seen; i < sent.size(); ++i)
                out.emplace_back(sent[i].begin(), sent[i].end() - (sent[i].size() > 2 ? 2 : 0));
        });
        return out;
    }

    // The pages of the WRITE commands since the last clear, in order.
    std::vector<int> writtenPages() const
    {
        std::vector<int> out;
        for (const Bytes& f : frames())
            if (f.size() >= 2 && f[0] == 0xA2)
                out.push_back(f[1]);
        return out;
    }

    size_t count(uint8_t command) const
    {
        size_t n = 0;
        for (const Bytes& f : frames())
            n += !f.empty() && f[0] == command;
        return n;
    }

    // SAM APDUs of one instruction received by the SAM in a slot.
    size_t samCommands(int slot, uint8_t ins) const
    {
        size_t n = 0;
        driver->withLock([&] {
            for (const Bytes& apdu : simSams.at(static_cast<size_t>(slot))->log())
                n += apdu.size() > 1 && apdu[1] == ins;
        });
        return n;
    }

private:
    size_t m_seen = 0;
};

} // namespace ultest
