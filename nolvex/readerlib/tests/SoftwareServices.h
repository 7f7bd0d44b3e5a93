#pragma once
// The software services the card layers use: a key store of four entries,
// crypto blocks for encryption and MAC, and a seeded random source; and a
// MIFARE Plus card model given sector keys and numbered blocks.
#include <gtest/gtest.h>

#include "Crypto.h"
#include "KeyStore.h"
#include "cards/MifarePlusCard.h"

namespace rigtest {

struct SoftwareServices {
    SoftwareServices()
    {
        EXPECT_EQ(keystore_init_sw(&store, sizeof store, entries, 4, slots, 1, counters, 4), 0);
        for (Crypto* c : {&enc, &mac, &randomCrypto})
            EXPECT_EQ(crypto_init(c, sizeof *c, &store), 0);
        EXPECT_EQ(random_init(&random, sizeof random, &randomCrypto), 0);
        const uint8_t seed[8] = {8, 7, 6, 5, 4, 3, 2, 1};
        EXPECT_EQ(random_seed(&random, seed, sizeof seed), 0);
    }
    ~SoftwareServices()
    {
        for (Crypto* c : {&enc, &mac, &randomCrypto})
            crypto_release(c);
    }
    SoftwareServices(const SoftwareServices&) = delete;
    SoftwareServices& operator=(const SoftwareServices&) = delete;

    // One key, version 0, in an entry of its type.
    void storeKey(uint16_t entry, uint16_t type, const uint8_t* key)
    {
        ASSERT_EQ(keystore_format_entry(&store, entry, type), 0);
        ASSERT_EQ(keystore_set_key(&store, entry, 0, type, key, 0), 0);
    }

    KeyEntry entries[4];
    KeyVersionSlot slots[4];
    KeyUsageCounter counters[4];
    KeyStoreSw store{};
    Crypto enc{}, mac{}, randomCrypto{};
    RandomSource random{};
};

// Sector keys A of every sector, and block b filled with b * 16 + i.
inline void preparePlusCard(sim::MifarePlusCard& card, const sim::MifarePlusCard::Key& sectorKey)
{
    for (uint8_t s = 0; s < 40; ++s)
        card.setKey(sim::MifarePlusCard::sectorKey(s, false), sectorKey);
    for (uint16_t b = 1; b < 256; ++b) {
        sim::MifarePlusCard::Block data;
        for (int i = 0; i < 16; ++i)
            data[size_t(i)] = uint8_t(b * 16 + i);
        card.setBlock(b, data);
    }
}

} // namespace rigtest
