#pragma once
// A simulated DESFire card and MIFARE SAM AV2 set up for an authenticated
// read through the SAM: the SAM holds the unlock key and the master of the
// card's application keys, the card's keys are derived from that master for
// its UID (AN10922), and file 1 of the application is read enciphered.
#include "Common/ISO14443.h"
#include "Protocols/DESFire.h"
#include "Protocols/MifareSAM.h"
#include "desfire/DESFireCard.h"
#include "sam/MifareSamAV2.h"
#include "sam/SamCrypto.h"

#include <memory>
#include <vector>

namespace readertest {

using Bytes = std::vector<uint8_t>;

inline const Bytes UNLOCK_KEY{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
inline const Bytes MASTER{0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                          0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};
constexpr uint32_t AID = 0x010203;
constexpr uint8_t SAM_KEY = 5;
constexpr uint8_t CARD_KEY = 1;
constexpr uint8_t FILE_NO = 1;
constexpr int SAM_SLOT = 0;

inline Bytes fileContent()
{
    Bytes b(100);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(0x30 + i);
    return b;
}

struct SamAndCard {
    std::shared_ptr<sim::DESFireCard> card = std::make_shared<sim::DESFireCard>();
    std::shared_ptr<sim::MifareSamAV2> sam = std::make_shared<sim::MifareSamAV2>();

    SamAndCard()
    {
        setSamKey(0, sim::MifareSamAV2::KeyType::AES128, UNLOCK_KEY);
        setSamKey(SAM_KEY, sim::MifareSamAV2::KeyType::DESFireNative, MASTER);
        const Bytes cardKey = sim::samcrypto::diversify(sim::samcrypto::Cipher(MASTER, true), card->uid());
        card->addApplication(AID, 0x0F, std::vector<sim::DESFireCard::Key>(
                                            3, sim::DESFireCard::Key{sim::DESFireCard::KeyType::TDES, cardKey}));
    }

    void setSamKey(uint8_t entry, sim::MifareSamAV2::KeyType type, const Bytes& key)
    {
        sim::MifareSamAV2::KeyEntry e;
        e.keys[0] = {0, key};
        e.set = uint16_t(type);
        sam->setKeyEntry(entry, e);
    }
};

// Selects the application and authenticates the card key through the SAM.
inline NFC::DESFire::Error openApplication(NFC::DESFire& tag, const std::shared_ptr<NFC::MifareSAM>& sam)
{
    tag.assignSAM(sam);
    if (const auto e = tag.selectApplication(AID); e != NFC::DESFire::None)
        return e;
    return tag.authenticate(CARD_KEY, SAM_KEY);
}

// Creates file 1 (enciphered, key 1 for all access) holding fileContent().
inline NFC::DESFire::Error createFile(NFC::DESFire& tag, const std::shared_ptr<NFC::MifareSAM>& sam)
{
    if (const auto e = openApplication(tag, sam); e != NFC::DESFire::None)
        return e;
    const Bytes content = fileContent();
    if (const auto e = tag.createDataFile(FILE_NO, NFC::DESFire::Enciphered, 0x1111, uint32_t(content.size()));
        e != NFC::DESFire::None)
        return e;
    return tag.writeData(FILE_NO, 0, content);
}

// The authenticated read of file 1.
inline NFC::DESFire::Error readFile(NFC::DESFire& tag, const std::shared_ptr<NFC::MifareSAM>& sam, Bytes& data)
{
    if (const auto e = openApplication(tag, sam); e != NFC::DESFire::None)
        return e;
    data.clear();
    return tag.readData(FILE_NO, 0, uint32_t(fileContent().size()), data);
}

} // namespace readertest
