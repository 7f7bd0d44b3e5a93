#pragma once
// The MIFARE Plus layer's stack on the callback rig: type A, ISO 14443-4,
// the MIFARE layer, a software key store, crypto blocks and a random
// source, with a MIFARE Plus card model seen through a tap that records
// every layer-4 exchange and proximity-check round.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "Crypto.h"
#include "Iso14443a.h"
#include "Iso14443p4.h"
#include "KeyStore.h"
#include "Mifare.h"
#include "MifarePlus.h"
#include "RigSuite.h"
#include "SoftwareServices.h"
#include "cards/MifarePlusCard.h"

namespace rigtest {

// Forwards everything to the card and records what passed at layer 4.
class TapCard : public sim::ContactlessCard {
public:
    explicit TapCard(sim::ContactlessCard& inner) : m_inner(inner) {}
    Bytes uid() const override { return m_inner.uid(); }
    uint16_t atqa() const override { return m_inner.atqa(); }
    uint8_t sak() const override { return m_inner.sak(); }
    Bytes ats() const override { return m_inner.ats(); }
    std::optional<Bytes> transceive(const Bytes& frame) override
    {
        layer3.push_back(frame);
        return m_inner.transceive(frame);
    }
    std::optional<Bytes> exchange4(const Bytes& field) override
    {
        std::optional<Bytes> answer = m_inner.exchange4(field);
        exchanges.emplace_back(field, answer.value_or(Bytes{}));
        return answer;
    }
    std::optional<TimedAnswer> unframed(const Bytes& onAir) override
    {
        rounds.push_back(onAir);
        return m_inner.unframed(onAir);
    }
    void reset() override { m_inner.reset(); }

    std::vector<Bytes> layer3;
    std::vector<std::pair<Bytes, Bytes>> exchanges; // request, answer
    std::vector<Bytes> rounds;

private:
    sim::ContactlessCard& m_inner;
};

// A layer-4 card answering with scripted information fields.
class ScriptedL4Card : public sim::ContactlessCard {
public:
    explicit ScriptedL4Card(Bytes uid) : m_uid(std::move(uid)) {}
    Bytes uid() const override { return m_uid; }
    uint16_t atqa() const override { return 0x0044; }
    uint8_t sak() const override { return 0x20; }
    Bytes ats() const override { return {0x05, 0x78, 0x80, 0x70, 0x02}; }
    std::optional<Bytes> transceive(const Bytes&) override { return std::nullopt; }
    std::optional<Bytes> exchange4(const Bytes& field) override
    {
        received.push_back(field);
        if (replies.empty())
            return std::nullopt;
        Bytes reply = replies.front();
        replies.erase(replies.begin());
        return reply;
    }
    std::vector<Bytes> replies;
    std::vector<Bytes> received;

private:
    Bytes m_uid;
};

// AES-CMAC by OpenSSL, cut to the bytes at the odd positions.
inline Bytes oracleMac8(const uint8_t* key, const Bytes& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
    uint8_t full[16];
    size_t length = 0;
    EVP_MAC_init(ctx, key, 16, params);
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, full, &length, sizeof full);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    Bytes out;
    for (int i = 1; i < 16; i += 2)
        out.push_back(full[i]);
    return out;
}

class PlusSuite : public RigSuite {
protected:
    static constexpr uint16_t KEY_ENTRY = 0;
    inline static const Bytes UID7 = {0x04, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76};

    void SetUp() override
    {
        RigSuite::SetUp();
        ASSERT_EQ(iso14443a_init(&typeA, sizeof typeA, rig().hw()), 0);
        ASSERT_EQ(iso14443_4a_init(&activation, sizeof activation, rig().hw()), 0);
        ASSERT_EQ(iso14443_4_init(&protocol, sizeof protocol, rig().hw()), 0);
        ASSERT_EQ(mifare_init(&mifare, sizeof mifare, rig().hw(), &protocol), 0);
        ASSERT_EQ(mfp_init_sw(&plus, sizeof plus, &mifare, &store, &enc, &mac, &random, nullptr), 0);
        storeKey(SECTOR_KEY);
        preparePlusCard(card, SECTOR_KEY);
        for (uint16_t k = 0x9000; k <= 0x9004; ++k)
            card.setKey(k, SECTOR_KEY);
    }
    void storeKey(const sim::MifarePlusCard::Key& key, uint16_t type = KEY_TYPE_AES128)
    {
        services.storeKey(KEY_ENTRY, type, key.data());
    }
    // The card selected, and with a layer-4 flag entered at ISO 14443-4.
    void activate(bool layer4 = true)
    {
        if (rig().field().cards().empty())
            rig().field().add(tap);
        uint8_t sak = 0, more = 0;
        ASSERT_EQ(iso14443a_activate(&typeA, nullptr, 0, nullptr, nullptr, &sak, &more), 0);
        if (!layer4)
            return;
        ASSERT_EQ(iso14443_4a_rats(&activation, 8, 0, nullptr), 0);
        ASSERT_EQ(iso14443_4_set_protocol(&protocol, 0, 0, 0, 0, 7, 8, 8), 0);
    }
    // The field emptied and a scripted layer-4 card activated in it.
    ScriptedL4Card& scripted()
    {
        rig().field().clear();
        m_scripted = std::make_unique<ScriptedL4Card>(UID7);
        rig().field().add(*m_scripted);
        uint8_t sak = 0, more = 0;
        EXPECT_EQ(iso14443a_activate(&typeA, nullptr, 0, nullptr, nullptr, &sak, &more), 0);
        EXPECT_EQ(iso14443_4a_rats(&activation, 8, 0, nullptr), 0);
        EXPECT_EQ(iso14443_4_set_protocol(&protocol, 0, 0, 0, 0, 7, 8, 8), 0);
        return *m_scripted;
    }
    uint16_t authenticateSl3(uint16_t keyAddress, bool first = true)
    {
        return mfp_authenticate_sl3(&plus, first ? 1 : 0, keyAddress, KEY_ENTRY, 0, 0, nullptr, 0, nullptr, nullptr,
                                    nullptr);
    }
    Bytes blockOf(uint16_t number) const
    {
        const auto& b = card.block(number);
        return Bytes(b.begin(), b.end());
    }
    static Bytes u16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
    Bytes ti() const { return Bytes(card.session().ti.begin(), card.session().ti.end()); }

    inline static const sim::MifarePlusCard::Key SECTOR_KEY = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                                                0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

    sim::MifarePlusCard card{UID7, 3};
    TapCard tap{card};
    Iso14443a typeA{};
    Iso14443p4a activation{};
    Iso14443p4 protocol{};
    Mifare mifare{};
    SoftwareServices services;
    KeyStoreSw& store = services.store;
    Crypto &enc = services.enc, &mac = services.mac;
    RandomSource& random = services.random;
    MifarePlusSw plus{};
    std::unique_ptr<ScriptedL4Card> m_scripted;
};

inline std::vector<RigFactory> plusRigs() { return {CallbackRig::factory()}; }

} // namespace rigtest
