/*
 * Builds a test bench in which commands travel from the HwSam block over the bus and the device to
 * slot 1, where a given card or the built-in model answers. Construction sets up the key store,
 * then the crypto blocks and random source that use it, and last hwInitSam, which ties them
 * together. A host key is written to both the store and the model, so that an authentication
 * between them can succeed.
 */
#include "SamRig.h"

namespace samtest {

SamRig::SamRig(sim::ContactCard* card)
    : m_slot(card ? card : &m_model), m_entry(platform::hooks().smartCards, 1, &m_slot)
{
    m_dev.open(0, false);
    sam_bus_init(&m_bus, sizeof m_bus);
    m_bus.sam = &m_dev;
    keystore_init_sw(&m_keys, sizeof m_keys, m_entries, 8, m_versions, 1, nullptr, 0);
    crypto_init(&m_enc, sizeof m_enc, &m_keys);
    crypto_init(&m_mac, sizeof m_mac, &m_keys);
    crypto_init(&m_randomCrypto, sizeof m_randomCrypto, nullptr);
    random_init(&m_random, sizeof m_random, &m_randomCrypto);
    const uint8_t seed[32] = {1, 2, 3, 4, 5, 6, 7, 8};
    random_seed(&m_random, seed, sizeof seed);
    // One buffer serves as transmit and receive buffer, so an answer can overwrite the command.
    hwInitSam(&m_sam, sizeof m_sam, &m_bus, &m_radio.rc663(), &m_keys, &m_enc, &m_mac, &m_random, 0, 0, m_buffer,
              sizeof m_buffer, m_buffer, sizeof m_buffer);
}

SamRig::~SamRig()
{
    crypto_release(&m_enc);
    crypto_release(&m_mac);
    crypto_release(&m_randomCrypto);
}

void SamRig::setHostKey(uint16_t number, uint16_t keyType, const Bytes& key)
{
    keystore_format_entry(&m_keys, number, keyType);
    keystore_set_key_at_pos(&m_keys, number, 0, keyType, key.data(), 0);
    sim::MifareSamAV2::KeyEntry entry;
    entry.set = uint16_t(keyType == KEY_TYPE_AES192 ? sim::MifareSamAV2::KeyType::AES192
                                                     : sim::MifareSamAV2::KeyType::AES128);
    // Each key position gets the same value, so the host key matches whichever version is asked
    // for.
    for (auto& k : entry.keys)
        k.value = key;
    entry.keys[1].version = 1;
    entry.keys[2].version = 2;
    m_model.setKeyEntry(uint8_t(number), entry);
}

Bytes SamRig::loadedKey(const Crypto* crypto)
{
    if (crypto->keyType == KEY_TYPE_NONE)
        return {};
    return Bytes(crypto->key, crypto->key + keystore_key_length(crypto->keyType));
}

} // namespace samtest
