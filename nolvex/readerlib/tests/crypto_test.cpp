// The crypto block and the random source: published vectors (FIPS-197,
// SP 800-38A, RFC 4493 / SP 800-38B, DES and TDEA known answers, AN10922),
// OpenSSL as a differential oracle on random inputs, and the option,
// padding and status rules.
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "Crypto.h"
#include "CryptoVectors.h"
#include "KeyStore.h"
#include "sam/SamCrypto.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace v = testsupport::vectors;

Bytes hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + long(from), b.begin() + long(from + n)); }

// OpenSSL's view of a key type: the cipher, and DES keys as three-key EDE.
const EVP_CIPHER* oracleCipher(uint16_t type, bool cbc)
{
    switch (type) {
    case KEY_TYPE_AES128:
        return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case KEY_TYPE_AES192:
        return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    case KEY_TYPE_AES256:
        return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    default:
        return cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    }
}

Bytes oracleKey(uint16_t type, const Bytes& key)
{
    if (type == KEY_TYPE_DES)
        return cat(cat(key, key), key);
    if (type == KEY_TYPE_2K3DES)
        return cat(key, slice(key, 0, 8));
    return key;
}

Bytes oracle(uint16_t type, bool cbc, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt)
{
    const Bytes k = oracleKey(type, key);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int n = 0, last = 0;
    EXPECT_EQ(EVP_CipherInit_ex2(ctx, oracleCipher(type, cbc), k.data(), cbc ? iv.data() : nullptr, encrypt, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, data.data(), int(data.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &last), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + last));
    return out;
}

Bytes oracleCmac(uint16_t type, const Bytes& key, const Bytes& data)
{
    const Bytes k = oracleKey(type, key);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    const char* name = EVP_CIPHER_get0_name(oracleCipher(type, true));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(name), 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(16);
    size_t n = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, k.data(), k.size(), params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &n, out.size()), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    out.resize(n);
    return out;
}

Bytes randomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

class CryptoBlock : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(crypto_init(&c, sizeof c, nullptr), 0); }
    void TearDown() override { crypto_release(&c); }

    void load(const Bytes& key, uint16_t type) { ASSERT_EQ(crypto_load_key_direct(&c, key.data(), type), 0); }
    void loadIv(const Bytes& iv) { ASSERT_EQ(crypto_load_iv(&c, iv.data(), uint8_t(iv.size())), 0); }
    Bytes encrypt(uint16_t option, Bytes data)
    {
        EXPECT_EQ(crypto_encrypt(&c, option, data.data(), uint16_t(data.size()), data.data()), 0);
        return data;
    }
    Bytes decrypt(uint16_t option, Bytes data)
    {
        EXPECT_EQ(crypto_decrypt(&c, option, data.data(), uint16_t(data.size()), data.data()), 0);
        return data;
    }
    Bytes mac(uint16_t option, const Bytes& data)
    {
        uint8_t out[16] = {};
        uint8_t length = 0;
        EXPECT_EQ(crypto_cmac(&c, option, data.data(), uint16_t(data.size()), out, &length), 0);
        return Bytes(out, out + length);
    }
    Bytes iv() { return Bytes(c.iv, c.iv + (c.keyType <= KEY_TYPE_AES256 ? 16 : 8)); }

    Crypto c{};
};

struct KeySpec {
    uint16_t type;
    size_t keyLength, blockSize;
};
const KeySpec KEY_TYPES[] = {{KEY_TYPE_AES128, 16, 16}, {KEY_TYPE_AES192, 24, 16}, {KEY_TYPE_AES256, 32, 16},
                             {KEY_TYPE_DES, 8, 8},      {KEY_TYPE_2K3DES, 16, 8},  {KEY_TYPE_3K3DES, 24, 8}};

} // namespace

TEST_F(CryptoBlock, KnownAnswersOfEveryKeyType)
{
    struct Case {
        Bytes key;
        uint16_t type;
        Bytes plain, cipher;
    };
    const Bytes fips197Plain = hex("00112233445566778899aabbccddeeff");
    const Bytes fox(v::TDEA_PLAIN_TEXT, v::TDEA_PLAIN_TEXT + 24);
    const Bytes k1 = hex(v::DES_K1), k2 = hex(v::DES_K2), k3 = hex(v::DES_K3);
    const Case cases[] = {
        // FIPS-197 appendix C.1 to C.3.
        {hex("000102030405060708090a0b0c0d0e0f"), KEY_TYPE_AES128, fips197Plain, hex("69c4e0d86a7b0430d8cdb78070b4c55a")},
        {hex("000102030405060708090a0b0c0d0e0f1011121314151617"), KEY_TYPE_AES192, fips197Plain,
         hex("dda97ca4864cdfe06eaf70a0ec0d7191")},
        {hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), KEY_TYPE_AES256, fips197Plain,
         hex("8ea2b7ca516745bfeafc49904b496089")},
        {k1, KEY_TYPE_DES, hex(v::DES_PLAIN), hex(v::DES_CIPHER)},
        {Bytes(8, 0), KEY_TYPE_DES, Bytes(8, 0), hex(v::DES_ZERO_CIPHER)},
        {cat(k1, k2), KEY_TYPE_2K3DES, fox, hex(v::TDEA2_ECB)},
        {cat(cat(k1, k2), k3), KEY_TYPE_3K3DES, fox, hex(v::TDEA3_ECB)},
    };
    for (const Case& k : cases) {
        load(k.key, k.type);
        EXPECT_EQ(encrypt(CRYPTO_MODE_ECB, k.plain), k.cipher) << "type " << k.type;
        EXPECT_EQ(decrypt(CRYPTO_MODE_ECB, k.cipher), k.plain) << "type " << k.type;
    }
    // TDEA in CBC.
    for (const auto& [key, type, cipher] : {std::tuple{cat(k1, k2), KEY_TYPE_2K3DES, hex(v::TDEA2_CBC)},
                                            std::tuple{cat(cat(k1, k2), k3), KEY_TYPE_3K3DES, hex(v::TDEA3_CBC)}}) {
        load(key, type);
        loadIv(hex(v::TDEA_CBC_IV));
        EXPECT_EQ(encrypt(CRYPTO_MODE_CBC, fox), cipher);
        EXPECT_EQ(iv(), hex(v::TDEA_CBC_IV)) << "the IV register stays without bit 15";
        EXPECT_EQ(decrypt(CRYPTO_MODE_CBC, cipher), fox);
    }
}

TEST_F(CryptoBlock, CbcChainsAcrossCallsThroughTheIvRegister)
{
    const Bytes plain = hex(v::SP38A_PLAIN), cipher = hex(v::SP38A_CBC128), start = hex(v::SP38A_IV);
    load(hex(v::AES128_KEY), KEY_TYPE_AES128);
    loadIv(start);
    EXPECT_EQ(encrypt(CRYPTO_MODE_CBC, plain), cipher);
    loadIv(start);
    EXPECT_EQ(encrypt(CRYPTO_MODE_CBC | CRYPTO_MORE, slice(plain, 0, 16)), slice(cipher, 0, 16));
    EXPECT_EQ(iv(), slice(cipher, 0, 16));
    EXPECT_EQ(encrypt(CRYPTO_MODE_CBC, slice(plain, 16, 48)), slice(cipher, 16, 48));
    EXPECT_EQ(iv(), slice(cipher, 0, 16)) << "a last part leaves the register";
    // Keep IV: the register always takes the last block.
    ASSERT_EQ(crypto_set_config(&c, CRYPTO_CONFIG_KEEP_IV, 1), 0);
    loadIv(start);
    EXPECT_EQ(decrypt(CRYPTO_MODE_CBC, slice(cipher, 0, 32)), slice(plain, 0, 32));
    EXPECT_EQ(decrypt(CRYPTO_MODE_CBC, slice(cipher, 32, 32)), slice(plain, 32, 32));
    EXPECT_EQ(iv(), slice(cipher, 48, 16));
    // AES-192 and AES-256, first block of SP 800-38A F.2.3 and F.2.5.
    ASSERT_EQ(crypto_set_config(&c, CRYPTO_CONFIG_KEEP_IV, 0), 0);
    for (const auto& [key, type, first] : {std::tuple{v::AES192_KEY, KEY_TYPE_AES192, v::SP38A_CBC192_FIRST},
                                           std::tuple{v::AES256_KEY, KEY_TYPE_AES256, v::SP38A_CBC256_FIRST}}) {
        load(hex(key), type);
        loadIv(start);
        EXPECT_EQ(encrypt(CRYPTO_MODE_CBC, slice(plain, 0, 16)), hex(first));
    }
}

TEST_F(CryptoBlock, CmacVectorsAndSplitMessages)
{
    const Bytes plain = hex(v::SP38A_PLAIN);
    load(hex(v::AES128_KEY), KEY_TYPE_AES128);
    EXPECT_EQ(mac(CRYPTO_MAC_CMAC, {}), hex(v::CMAC128_EMPTY));
    EXPECT_EQ(mac(CRYPTO_MAC_CMAC, slice(plain, 0, 16)), hex(v::CMAC128_16));
    EXPECT_EQ(mac(CRYPTO_MAC_CMAC, slice(plain, 0, 40)), hex(v::CMAC128_40));
    EXPECT_EQ(mac(CRYPTO_MAC_CMAC, plain), hex(v::CMAC128_64));
    EXPECT_EQ(iv(), Bytes(16, 0)) << "cleared after a last part";
    // The same MAC over three calls.
    mac(CRYPTO_MAC_CMAC | CRYPTO_MORE, slice(plain, 0, 16));
    mac(CRYPTO_MAC_CMAC | CRYPTO_MORE | CRYPTO_CONTINUE, slice(plain, 16, 16));
    EXPECT_EQ(mac(CRYPTO_MAC_CMAC | CRYPTO_CONTINUE, slice(plain, 32, 8)), hex(v::CMAC128_40));
    load(hex(v::AES192_KEY), KEY_TYPE_AES192);
    EXPECT_EQ(mac(CRYPTO_MAC_CMAC, {}), hex(v::CMAC192_EMPTY));
    load(hex(v::AES256_KEY), KEY_TYPE_AES256);
    EXPECT_EQ(mac(CRYPTO_MAC_CMAC, {}), hex(v::CMAC256_EMPTY));
    // Plain CBC-MAC: the last block of a zero-IV CBC encryption.
    load(hex(v::AES128_KEY), KEY_TYPE_AES128);
    EXPECT_EQ(mac(CRYPTO_MAC_CBC, plain), slice(oracle(KEY_TYPE_AES128, true, hex(v::AES128_KEY), Bytes(16, 0), plain, true), 48, 16));
}

TEST_F(CryptoBlock, OpenSslAgreesOnRandomInputs)
{
    std::mt19937 rng(20261214);
    for (const KeySpec& spec : KEY_TYPES) {
        for (int round = 0; round < 20; ++round) {
            const Bytes key = randomBytes(rng, spec.keyLength);
            const Bytes start = randomBytes(rng, spec.blockSize);
            const Bytes data = randomBytes(rng, spec.blockSize * (1 + rng() % 6));
            const size_t split = spec.blockSize * (rng() % (data.size() / spec.blockSize + 1));
            load(key, spec.type);
            EXPECT_EQ(encrypt(CRYPTO_MODE_ECB, data), oracle(spec.type, false, key, {}, data, true));
            EXPECT_EQ(decrypt(CRYPTO_MODE_ECB, data), oracle(spec.type, false, key, {}, data, false));
            const Bytes cbc = oracle(spec.type, true, key, start, data, true);
            loadIv(start);
            EXPECT_EQ(encrypt(CRYPTO_MODE_CBC, data), cbc) << "type " << spec.type;
            // Two calls chained with bit 15 give the one-shot result.
            loadIv(start);
            Bytes twoCalls = encrypt(CRYPTO_MODE_CBC | CRYPTO_MORE, slice(data, 0, split));
            twoCalls = cat(twoCalls, encrypt(CRYPTO_MODE_CBC, slice(data, split, data.size() - split)));
            EXPECT_EQ(twoCalls, cbc);
            loadIv(start);
            EXPECT_EQ(decrypt(CRYPTO_MODE_CBC, cbc), data);
            // CMAC of a random length.
            const Bytes message = randomBytes(rng, rng() % 50);
            EXPECT_EQ(mac(CRYPTO_MAC_CMAC, message), oracleCmac(spec.type, key, message)) << "type " << spec.type;
        }
    }
}

TEST_F(CryptoBlock, LegacySendModeRunsEveryBlockThroughTheDecryption)
{
    std::mt19937 rng(7);
    const Bytes key = randomBytes(rng, 16), data = randomBytes(rng, 32), start = randomBytes(rng, 8);
    load(key, KEY_TYPE_2K3DES);
    loadIv(start);
    const Bytes sent = encrypt(CRYPTO_MODE_CBC_DECRYPT_SEND, data);
    // y_i = D(x_i ^ y_(i-1)), computed block by block with OpenSSL.
    Bytes chaining = start, expected;
    for (size_t at = 0; at < data.size(); at += 8) {
        Bytes x = slice(data, at, 8);
        for (int i = 0; i < 8; ++i)
            x[size_t(i)] ^= chaining[size_t(i)];
        chaining = oracle(KEY_TYPE_2K3DES, false, key, {}, x, false);
        expected = cat(expected, chaining);
    }
    EXPECT_EQ(sent, expected);
    uint8_t buffer[8] = {};
    EXPECT_EQ(crypto_decrypt(&c, CRYPTO_MODE_CBC_DECRYPT_SEND, buffer, 8, buffer), 0xE123);
}

TEST_F(CryptoBlock, OptionsAndStatuses)
{
    uint8_t buffer[64] = {}, out[64] = {};
    uint8_t macLength = 0;
    uint16_t value = 0, length = 0;
    EXPECT_EQ(crypto_encrypt(&c, CRYPTO_MODE_ECB, buffer, 16, buffer), 0xE121) << "no key loaded";
    EXPECT_EQ(crypto_get_config(&c, CRYPTO_CONFIG_KEY_SIZE, &value), 0xE121);
    EXPECT_EQ(crypto_load_key_direct(&c, buffer, 6), 0xE123);
    EXPECT_EQ(crypto_load_key(&c, 0, 0, KEY_TYPE_AES128), 0xE124);
    load(Bytes(16, 1), KEY_TYPE_2K3DES);
    EXPECT_EQ(crypto_get_config(&c, CRYPTO_CONFIG_KEY_SIZE, &value), 0);
    EXPECT_EQ(value, 16);
    EXPECT_EQ(crypto_get_config(&c, CRYPTO_CONFIG_BLOCK_SIZE, &value), 0);
    EXPECT_EQ(value, 8);
    EXPECT_EQ(crypto_get_config(&c, 4, &value), 0xE123);
    EXPECT_EQ(crypto_set_config(&c, 2, 1), 0xE123);
    EXPECT_EQ(crypto_set_config(&c, CRYPTO_CONFIG_KEEP_IV, 2), 0xE121);
    EXPECT_EQ(crypto_load_iv(&c, buffer, 16), 0xE121);
    EXPECT_EQ(crypto_encrypt(&c, 3, buffer, 8, buffer), 0xE123);
    EXPECT_EQ(crypto_encrypt(&c, CRYPTO_MODE_ECB, buffer, 12, buffer), 0xE121);
    load(Bytes(16, 1), KEY_TYPE_AES128);
    EXPECT_EQ(crypto_cmac(&c, CRYPTO_MAC_CMAC | CRYPTO_MORE, buffer, 20, out, &macLength), 0xE121);
    EXPECT_EQ(crypto_cmac(&c, 2, buffer, 16, out, &macLength), 0xE123);
    ASSERT_EQ(crypto_invalidate_key(&c), 0);
    EXPECT_EQ(crypto_get_config(&c, CRYPTO_CONFIG_KEY_TYPE, &value), 0xE121);

    Crypto foreign{};
    foreign.id = 0xE201;
    EXPECT_EQ(crypto_encrypt(&foreign, 0, buffer, 16, buffer), 0xE120);
    EXPECT_EQ(crypto_init(&foreign, sizeof foreign + 1, nullptr), 0xE120);

    // Padding always adds 1 to block-size bytes.
    struct Pad {
        uint8_t method;
        Bytes in;
        uint8_t blockSize;
        Bytes out;
    };
    for (const Pad& p : {Pad{1, Bytes(16, 0x11), 16, cat(cat(Bytes(16, 0x11), {0x80}), Bytes(15, 0))},
                         Pad{1, {1, 2, 3}, 8, {1, 2, 3, 0x80, 0, 0, 0, 0}},
                         Pad{0, Bytes(8, 0x22), 8, cat(Bytes(8, 0x22), Bytes(8, 0))}, Pad{0, {}, 8, Bytes(8, 0)}}) {
        ASSERT_EQ(crypto_pad(p.method, p.in.data(), uint16_t(p.in.size()), p.blockSize, sizeof out, out, &length), 0);
        EXPECT_EQ(Bytes(out, out + length), p.out);
    }
    EXPECT_EQ(crypto_pad(1, buffer, 16, 16, 31, out, &length), 0xE104);
    EXPECT_EQ(crypto_pad(2, buffer, 16, 16, 64, out, &length), 0xE121);
    const Bytes padded = {1, 2, 0x80, 0, 0, 0, 0, 0}, broken = {1, 2, 0x81, 0, 0, 0, 0, 0};
    ASSERT_EQ(crypto_unpad(1, padded.data(), 8, 8, sizeof out, out, &length), 0);
    EXPECT_EQ(Bytes(out, out + length), (Bytes{1, 2}));
    EXPECT_EQ(crypto_unpad(1, broken.data(), 8, 8, sizeof out, out, &length), 0xE105);
    ASSERT_EQ(crypto_unpad(0, broken.data(), 8, 8, sizeof out, out, &length), 0);
    EXPECT_EQ(length, 3);
}

TEST_F(CryptoBlock, KeysFromTheSoftwareStore)
{
    KeyEntry entries[2];
    KeyVersionSlot slots[2];
    KeyUsageCounter counters[1];
    KeyStoreSw store{};
    ASSERT_EQ(keystore_init_sw(&store, sizeof store, entries, 2, slots, 1, counters, 1), 0);
    ASSERT_EQ(keystore_format_entry(&store, 1, KEY_TYPE_AES128), 0);
    const Bytes key = hex(v::AES128_KEY);
    ASSERT_EQ(keystore_set_key(&store, 1, 0, KEY_TYPE_AES128, key.data(), 3), 0);
    Crypto withStore{};
    ASSERT_EQ(crypto_init(&withStore, sizeof withStore, &store), 0);
    EXPECT_EQ(crypto_load_key(&withStore, 1, 3, KEY_TYPE_AES192), 0xE121);
    EXPECT_EQ(crypto_load_key(&withStore, 1, 4, KEY_TYPE_AES128), 0xE221);
    ASSERT_EQ(crypto_load_key(&withStore, 1, 3, KEY_TYPE_AES128), 0);
    uint8_t out[16];
    uint8_t length = 0;
    ASSERT_EQ(crypto_cmac(&withStore, CRYPTO_MAC_CMAC, nullptr, 0, out, &length), 0);
    EXPECT_EQ(Bytes(out, out + 16), hex(v::CMAC128_EMPTY));
    crypto_release(&withStore);
}

TEST_F(CryptoBlock, DiversificationByCmac)
{
    // NXP AN10922's AES-128 example: UID 04782E21801D80, AID 3042F5, "NXP Abu".
    const Bytes input = hex("04782E21801D803042F54E585020416275");
    uint8_t out[32] = {};
    const Bytes master128 = hex("00112233445566778899AABBCCDDEEFF");
    ASSERT_EQ(crypto_diversify_key(&c, 1, master128.data(), KEY_TYPE_AES128, input.data(), uint8_t(input.size()), out), 0);
    EXPECT_EQ(Bytes(out, out + 16), hex("A8DD63A3B89D54B37CA802473FDA9175"));
    EXPECT_EQ(Bytes(c.key, c.key + 16), master128) << "the block holds the master key";

    // Every key type against the simulated SAM's own computation.
    std::mt19937 rng(10922);
    for (const KeySpec& spec : KEY_TYPES) {
        if (spec.type == KEY_TYPE_AES256 || spec.type == KEY_TYPE_DES)
            continue;
        for (size_t inputLength : {size_t(1), size_t(7), 2 * spec.blockSize - 1}) {
            const Bytes master = randomBytes(rng, spec.keyLength), in = randomBytes(rng, inputLength);
            ASSERT_EQ(crypto_diversify_key(&c, 1, master.data(), spec.type, in.data(), uint8_t(in.size()), out), 0);
            const sim::samcrypto::Cipher cipher(master, spec.blockSize == 8);
            EXPECT_EQ(Bytes(out, out + spec.keyLength), sim::samcrypto::diversify(cipher, in))
                << "type " << spec.type << ", " << inputLength << " input bytes";
        }
    }
    const Bytes des16(16, 0x42), sixteen(16, 1), big(32, 1);
    EXPECT_EQ(crypto_diversify_key(&c, 1, des16.data(), KEY_TYPE_2K3DES, sixteen.data(), 16, out), 0xE10C);
    EXPECT_EQ(crypto_diversify_key(&c, 1, big.data(), KEY_TYPE_AES256, sixteen.data(), 16, out), 0xE121);
    EXPECT_EQ(crypto_diversify_key(&c, 1, big.data(), KEY_TYPE_AES128, big.data(), 32, out), 0xE121);
    EXPECT_EQ(crypto_diversify_key(&c, 2, big.data(), KEY_TYPE_AES128, sixteen.data(), 16, out), 0xE121);
}

TEST_F(CryptoBlock, DiversificationByEncryption)
{
    std::mt19937 rng(3);
    uint8_t out[32] = {};
    // AES: the key CBC-encrypted with itself from the input as IV (a
    // 24-byte key padded with zeros to two blocks).
    for (const auto& [type, length] : {std::pair{KEY_TYPE_AES128, size_t(16)}, std::pair{KEY_TYPE_AES192, size_t(24)}}) {
        const Bytes key = randomBytes(rng, length), input = randomBytes(rng, 16);
        Bytes data = key;
        data.resize((length + 15) / 16 * 16, 0);
        const Bytes expected = slice(oracle(type, true, key, input, data, true), 0, length);
        ASSERT_EQ(crypto_diversify_key(&c, 0, key.data(), type, input.data(), 16, out), 0);
        EXPECT_EQ(Bytes(out, out + length), expected);
        EXPECT_EQ(crypto_diversify_key(&c, 0, key.data(), type, input.data(), 8, out), 0xE121);
    }
    // DES types keep the key version in the parity bits.
    Bytes key = randomBytes(rng, 16);
    const uint8_t version = 0xA5;
    for (int i = 0; i < 8; ++i)
        key[size_t(i)] = uint8_t((key[size_t(i)] & 0xFE) | ((version >> (7 - i)) & 1));
    const Bytes input = randomBytes(rng, 8);
    Bytes expected = oracle(KEY_TYPE_2K3DES, true, key, input, key, true);
    for (int i = 0; i < 8; ++i)
        expected[size_t(i)] = uint8_t((expected[size_t(i)] & 0xFE) | ((version >> (7 - i)) & 1));
    ASSERT_EQ(crypto_diversify_key(&c, 0, key.data(), KEY_TYPE_2K3DES, input.data(), 8, out), 0);
    EXPECT_EQ(Bytes(out, out + 16), expected);
}

namespace {

class RandomSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(crypto_init(&crypto, sizeof crypto, nullptr), 0);
        ASSERT_EQ(random_init(&source, sizeof source, &crypto), 0);
    }
    void TearDown() override { crypto_release(&crypto); }
    Bytes draw(RandomSource& s, uint16_t n)
    {
        Bytes out(n);
        EXPECT_EQ(random_get(&s, n, out.data()), 0);
        return out;
    }
    Crypto crypto{};
    RandomSource source{};
};

} // namespace

TEST_F(RandomSourceTest, SeedsDrawsAndReseeds)
{
    uint8_t out[16];
    EXPECT_EQ(random_get(&source, 16, out), 0xE425);
    const Bytes material(32, 0x5C);
    EXPECT_EQ(random_reseed(&source, material.data(), 32), 0xE425);
    EXPECT_EQ(random_instantiate(&source, material.data(), 31), 0xE421);
    ASSERT_EQ(random_seed(&source, material.data(), 8), 0);
    const Bytes first = draw(source, 16), second = draw(source, 16);
    EXPECT_NE(first, second);
    EXPECT_EQ(draw(source, 5).size(), 5u);
    EXPECT_EQ(source.reseedCounter, 4u);

    // The generator is deterministic: the same seed gives the same stream,
    // another seed or a reseed another one.
    Crypto otherCrypto{};
    RandomSource other{};
    ASSERT_EQ(crypto_init(&otherCrypto, sizeof otherCrypto, nullptr), 0);
    ASSERT_EQ(random_init(&other, sizeof other, &otherCrypto), 0);
    ASSERT_EQ(random_seed(&other, material.data(), 8), 0);
    EXPECT_EQ(draw(other, 16), first);
    ASSERT_EQ(random_seed(&other, material.data(), 8), 0); // a reseed
    EXPECT_EQ(other.reseedCounter, 1u);
    EXPECT_NE(draw(other, 16), second);
    EXPECT_EQ(random_reseed(&other, material.data(), 33), 0xE421);
    other.reseedCounter = 0xFFFFFFFF;
    EXPECT_EQ(random_get(&other, 16, out), 0xE47F);
    crypto_release(&otherCrypto);

    RandomSource foreign{};
    foreign.id = 0xE101;
    EXPECT_EQ(random_get(&foreign, 16, out), 0xE420);
}
