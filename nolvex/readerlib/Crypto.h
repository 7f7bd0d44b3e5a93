#pragma once
// Symmetric crypto (block 0xE101): one key and one IV register. AES-128,
// -192, -256, DES, two- and three-key triple DES in ECB and CBC (and CBC
// through the block decryption, the legacy send mode of DES cards), CMAC
// and plain CBC-MAC, ISO/IEC 9797-1 padding and key diversification. The
// block ciphers run on OpenSSL's libcrypto with one cipher context per
// block; the IV register chains operations across calls.
#include <cstdint>

#include "KeyStore.h"
#include "RlConventions.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

struct Crypto {
    uint16_t id;
    void* keyStore;
    uint8_t key[32];
    uint8_t iv[16];
    uint16_t keyType; // KEY_TYPE_NONE when no key is loaded
    uint16_t keepIv;
    EVP_CIPHER_CTX* context; // made at the first initialisation, kept for the block's life
};

// Mode (low byte) and flags of the option words.
constexpr uint16_t CRYPTO_MODE_ECB = 0x00;
constexpr uint16_t CRYPTO_MODE_CBC = 0x01;
constexpr uint16_t CRYPTO_MODE_CBC_DECRYPT_SEND = 0x02;
constexpr uint16_t CRYPTO_MAC_CMAC = 0x00;
constexpr uint16_t CRYPTO_MAC_CBC = 0x01;
constexpr uint16_t CRYPTO_CONTINUE = 0x4000; // MAC: continue a running value
constexpr uint16_t CRYPTO_MORE = 0x8000;     // more data of the same chain follows
constexpr uint16_t CRYPTO_CONFIG_KEY_TYPE = 0;
constexpr uint16_t CRYPTO_CONFIG_KEY_SIZE = 1;
constexpr uint16_t CRYPTO_CONFIG_BLOCK_SIZE = 2;
constexpr uint16_t CRYPTO_CONFIG_KEEP_IV = 3;

uint16_t crypto_init(Crypto* block, uint32_t blockSize, void* keyStore);
// Frees the block's cipher context (the block must be initialised again).
void crypto_release(Crypto* block);
uint16_t crypto_invalidate_key(Crypto* block);
uint16_t crypto_load_key_direct(Crypto* block, const uint8_t* key, uint16_t keyType);
uint16_t crypto_load_key(Crypto* block, uint16_t keyNumber, uint16_t keyVersion, uint16_t keyType);
uint16_t crypto_load_iv(Crypto* block, const uint8_t* iv, uint8_t length);
uint16_t crypto_encrypt(Crypto* block, uint16_t option, const uint8_t* input, uint16_t length, uint8_t* output);
uint16_t crypto_decrypt(Crypto* block, uint16_t option, const uint8_t* input, uint16_t length, uint8_t* output);
uint16_t crypto_cmac(Crypto* block, uint16_t option, const uint8_t* input, uint16_t length, uint8_t* mac,
                     uint8_t* macLength);
uint16_t crypto_diversify_key(Crypto* block, uint8_t method, const uint8_t* key, uint16_t keyType,
                              const uint8_t* input, uint8_t inputLength, uint8_t* newKey);
uint16_t crypto_set_config(Crypto* block, uint16_t option, uint16_t value);
uint16_t crypto_get_config(Crypto* block, uint16_t option, uint16_t* value);
uint16_t crypto_pad(uint8_t method, const uint8_t* input, uint16_t length, uint8_t blockSize, uint16_t outputSize,
                    uint8_t* output, uint16_t* outputLength);
uint16_t crypto_unpad(uint8_t method, const uint8_t* input, uint16_t length, uint8_t blockSize, uint16_t outputSize,
                      uint8_t* output, uint16_t* outputLength);

// Random source (block 0xE401): a CTR_DRBG after SP 800-90A (AES-128 with
// the derivation function) over a crypto block, whose key is the
// generator's key. Kept as the terminal has always run it: V counts with
// its first byte least significant, the derivation function's lengths are
// written least significant byte first, the seed material is one 32-byte
// string without nonce or personalisation, and no additional input is used.
struct RandomSource {
    uint16_t id;
    Crypto* crypto;
    uint8_t v[16];
    uint32_t reseedCounter;
    uint32_t instantiated;
};

uint16_t random_init(RandomSource* block, uint32_t blockSize, Crypto* crypto);
uint16_t random_seed(RandomSource* block, const uint8_t* seed, uint16_t length);
uint16_t random_get(RandomSource* block, uint16_t count, uint8_t* output);
// The two halves of random_seed: seed material must be exactly 32 bytes.
uint16_t random_instantiate(RandomSource* block, const uint8_t* material, uint16_t length);
uint16_t random_reseed(RandomSource* block, const uint8_t* material, uint16_t length);
