#include "Ultralight.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "Crypto.h"
#include "KeyStore.h"
#include "Mifare.h"

namespace {

constexpr uint8_t CMD_READ = 0x30;
constexpr uint8_t CMD_WRITE = 0xA2;
constexpr uint8_t CMD_COMPAT_WRITE = 0xA0;
constexpr uint8_t CMD_AUTH1 = 0x1A;
constexpr uint8_t CMD_AUTH2 = 0xAF;

constexpr uint16_t status(uint8_t code) { return rlStatus(RL_COMP_ULTRALIGHT, code); }
constexpr uint16_t INVALID_BLOCK = status(RL_INVALID_BLOCK);
constexpr uint16_t PROTOCOL = status(RL_PROTOCOL);
constexpr uint16_t AUTH_FAILED = status(RL_AUTH_FAILED);
constexpr uint16_t NO_SERVICE = status(RL_USE_CONDITION);
constexpr uint16_t BAD_KEY = status(RL_KEY);

uint16_t idOf(const void* block)
{
    const uint16_t id = rlBlockIdOf(block);
    return id == rlBlockId(RL_COMP_ULTRALIGHT, ULTRALIGHT_IMPL_SW) || id == rlBlockId(RL_COMP_ULTRALIGHT, ULTRALIGHT_IMPL_SAM)
               ? id
               : 0;
}

// Reading and writing are the same in both implementations.
Mifare* mifareOf(void* block)
{
    return static_cast<Mifare*>(uint8_t(idOf(block)) == ULTRALIGHT_IMPL_SW ? static_cast<UltralightSw*>(block)->mifare
                                                                           : static_cast<UltralightSam*>(block)->mifare);
}

// The answer to part 1 or part 2: 9 bytes opening with the byte given.
uint16_t expectAnswer(uint16_t exchanged, const uint8_t* answer, uint16_t length, uint8_t first)
{
    if (exchanged)
        return exchanged;
    return length == 9 && answer[0] == first ? 0 : PROTOCOL;
}

uint16_t sendPart1(Mifare* mifare, uint8_t** answer)
{
    const uint8_t part1[2] = {CMD_AUTH1, 0x00};
    uint16_t length = 0;
    const uint16_t s = mifare_exchange(mifare, XCHG_DEFAULT, part1, 2, answer, &length);
    return expectAnswer(s, *answer, length, 0xAF);
}

uint16_t authenticateSw(UltralightSw* block, uint16_t keyNumber, uint16_t keyVersion)
{
    auto* crypto = static_cast<Crypto*>(block->crypto);
    auto* random = static_cast<RandomSource*>(block->random);
    if (!block->keyStore || !crypto || !random)
        return NO_SERVICE;
    uint8_t key[16] = {};
    uint16_t keyType = KEY_TYPE_NONE;
    const uint16_t got = keystore_get_key(block->keyStore, keyNumber, keyVersion, sizeof key, key, &keyType);
    if (got || keyType != KEY_TYPE_2K3DES) {
        OPENSSL_cleanse(key, sizeof key);
        return BAD_KEY;
    }
    auto* mifare = static_cast<Mifare*>(block->mifare);
    uint8_t* answer = nullptr;
    uint16_t s = sendPart1(mifare, &answer);
    const uint8_t zeroIv[8] = {};
    if (!s)
        s = crypto_load_key_direct(crypto, key, KEY_TYPE_2K3DES);
    OPENSSL_cleanse(key, sizeof key);
    if (!s)
        s = crypto_load_iv(crypto, zeroIv, 8);
    // One CBC chain over all four cipher steps, kept in the IV register.
    uint8_t rndB[8] = {}, rndA[8] = {}, rotated[8] = {}, frame[8] = {};
    if (!s)
        s = crypto_decrypt(crypto, CRYPTO_MORE | CRYPTO_MODE_CBC, answer + 1, 8, rndB);
    if (!s)
        s = random_get(random, 8, rndA);
    const uint8_t part2 = CMD_AUTH2;
    if (!s)
        s = mifare_exchange(mifare, XCHG_BUFFER_FIRST, &part2, 1, nullptr, nullptr);
    if (!s)
        s = crypto_encrypt(crypto, CRYPTO_MORE | CRYPTO_CONTINUE | CRYPTO_MODE_CBC, rndA, 8, frame);
    if (!s)
        s = mifare_exchange(mifare, XCHG_BUFFER_CONT, frame, 8, nullptr, nullptr);
    std::rotate_copy(rndB, rndB + 1, rndB + 8, rotated);
    if (!s)
        s = crypto_encrypt(crypto, CRYPTO_MORE | CRYPTO_CONTINUE | CRYPTO_MODE_CBC, rotated, 8, frame);
    uint16_t length = 0;
    if (!s) {
        s = mifare_exchange(mifare, XCHG_BUFFER_LAST, frame, 8, &answer, &length);
        s = expectAnswer(s, answer, length, 0x00);
    }
    if (!s)
        s = crypto_decrypt(crypto, CRYPTO_CONTINUE | CRYPTO_MODE_CBC, answer + 1, 8, frame);
    if (!s) {
        std::rotate_copy(frame, frame + 7, frame + 8, rotated); // RndA' rotated right
        s = std::memcmp(rotated, rndA, 8) == 0 ? 0 : AUTH_FAILED;
    }
    OPENSSL_cleanse(rndA, sizeof rndA);
    OPENSSL_cleanse(rndB, sizeof rndB);
    OPENSSL_cleanse(rotated, sizeof rotated);
    OPENSSL_cleanse(frame, sizeof frame);
    return s;
}

} // namespace

uint16_t ultralight_init_sw(UltralightSw* block, uint32_t blockSize, void* mifare, void* keyStore, void* crypto,
                            void* random)
{
    if (!block || blockSize != sizeof(UltralightSw))
        return INVALID_BLOCK;
    *block = {rlBlockId(RL_COMP_ULTRALIGHT, ULTRALIGHT_IMPL_SW), mifare, keyStore, crypto, random};
    return 0;
}

uint16_t ultralight_init_sam(UltralightSam* block, uint32_t blockSize, void* samHw, void* mifare)
{
    if (!block || blockSize != sizeof(UltralightSam))
        return INVALID_BLOCK;
    *block = {rlBlockId(RL_COMP_ULTRALIGHT, ULTRALIGHT_IMPL_SAM), samHw, mifare};
    return 0;
}

uint16_t ultralight_authenticate(void* block, uint16_t keyNumber, uint16_t keyVersion)
{
    switch (uint8_t(idOf(block))) {
    case ULTRALIGHT_IMPL_SW:
        return authenticateSw(static_cast<UltralightSw*>(block), keyNumber, keyVersion);
    case ULTRALIGHT_IMPL_SAM:
        return ultralight_authenticate_sam(static_cast<UltralightSam*>(block), keyNumber, keyVersion);
    default:
        return INVALID_BLOCK;
    }
}

uint16_t ultralight_read(void* block, uint8_t page, uint8_t* data)
{
    if (!idOf(block))
        return INVALID_BLOCK;
    const uint8_t frame[2] = {CMD_READ, page};
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    if (const uint16_t s = mifare_exchange(mifareOf(block), XCHG_DEFAULT, frame, 2, &answer, &length))
        return s;
    if (length != 16)
        return PROTOCOL;
    std::memcpy(data, answer, 16);
    return 0;
}

uint16_t ultralight_write(void* block, uint8_t page, const uint8_t* data)
{
    if (!idOf(block))
        return INVALID_BLOCK;
    Mifare* mifare = mifareOf(block);
    const uint8_t frame[2] = {CMD_WRITE, page};
    if (const uint16_t s = mifare_exchange(mifare, XCHG_BUFFER_FIRST, frame, 2, nullptr, nullptr))
        return s;
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    return mifare_exchange(mifare, XCHG_BUFFER_LAST, data, 4, &answer, &length);
}

uint16_t ultralight_compat_write(void* block, uint8_t page, const uint8_t* data)
{
    if (!idOf(block))
        return INVALID_BLOCK;
    Mifare* mifare = mifareOf(block);
    const uint8_t frame[2] = {CMD_COMPAT_WRITE, page};
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    const uint16_t s = mifare_exchange(mifare, XCHG_DEFAULT, frame, 2, &answer, &length);
    if (s && rlCode(s) != RL_NO_RESPONSE)
        return s;
    return mifare_exchange(mifare, XCHG_DEFAULT, data, 16, &answer, &length);
}
