#include "MifarePlus.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "Crypto.h"
#include "Hw.h"
#include "Iso14443p4.h"
#include "KeyStore.h"
#include "Mifare.h"

namespace {

constexpr uint8_t CMD_FIRST_AUTH = 0x70;
constexpr uint8_t CMD_FOLLOWING_AUTH = 0x76;
constexpr uint8_t CMD_AUTH_PART2 = 0x72;
constexpr uint8_t CMD_WRITE_PERSO = 0xA8;
constexpr uint8_t CMD_COMMIT_PERSO = 0xAA;
constexpr uint8_t CMD_INCREMENT = 0xB0;
constexpr uint8_t CMD_DECREMENT = 0xB2;
constexpr uint8_t CMD_TRANSFER = 0xB4;
constexpr uint8_t CMD_INCREMENT_TRANSFER = 0xB6;
constexpr uint8_t CMD_DECREMENT_TRANSFER = 0xB8;
constexpr uint8_t CMD_RESTORE = 0xC2;
constexpr uint8_t CMD_PREPARE_PC = 0xF0;
constexpr uint8_t CMD_PC_ROUND = 0xF2;
constexpr uint8_t CMD_VERIFY_PC = 0xFD;
constexpr uint8_t CARD_OK = 0x90;
constexpr uint32_t PC_LIMIT_US = 90;

constexpr uint16_t status(uint8_t code) { return rlStatus(RL_COMP_PLUS, code); }
constexpr uint16_t INVALID_BLOCK = status(RL_INVALID_BLOCK);
constexpr uint16_t INVALID = status(RL_INVALID_PARAMETER);
constexpr uint16_t PROTOCOL = status(RL_PROTOCOL);
constexpr uint16_t AUTH_FAILED = status(RL_AUTH_FAILED);
constexpr uint16_t NO_DIVERSIFICATION = status(RL_UNSUPPORTED_COMMAND);
constexpr uint16_t PC_FAILED = status(0x80);
constexpr uint16_t CHAINING = rlStatus(RL_COMP_ISO4, RL_OK_CHAINING);

// The implementation byte of a Plus block, 0 for any other block.
uint8_t implOf(const void* block)
{
    const uint16_t id = rlBlockIdOf(block);
    const uint8_t impl = uint8_t(id);
    return id >> 8 == RL_COMP_PLUS && (impl == MFP_IMPL_SW || impl == MFP_IMPL_SAM) ? impl : 0;
}

// Both block kinds keep the MIFARE layer right after the identifier.
Mifare* mifareOf(void* block)
{
    return static_cast<Mifare*>(implOf(block) == MFP_IMPL_SW ? static_cast<MifarePlusSw*>(block)->mifare
                                                               : static_cast<MifarePlusSam*>(block)->mifare);
}

bool hasSecondBlock(uint8_t command) { return command >= CMD_INCREMENT_TRANSFER && command <= 0xB9; }

void putU16(uint8_t* at, uint16_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

uint16_t mapAnswer(const uint8_t* answer, uint16_t length, uint8_t layer4)
{
    return mfp_map_status(length, length && answer ? answer[0] : 0, layer4);
}

// A 16-byte CMAC cut to the 8 bytes at the odd positions.
void truncateMac(const uint8_t* full, uint8_t* mac)
{
    for (int i = 0; i < 8; ++i)
        mac[i] = full[2 * i + 1];
}

// ---- Software implementation ----

Crypto* encOf(MifarePlusSw* b) { return static_cast<Crypto*>(b->cryptoEnc); }
Crypto* macOf(MifarePlusSw* b) { return static_cast<Crypto*>(b->cryptoMac); }

void resetSession(MifarePlusSw* b)
{
    b->readCounter = 0;
    b->writeCounter = 0;
    std::memset(b->ti, 0, sizeof b->ti);
    b->macBufferLength = 0;
    b->newMacChain = 1;
}

// IV for data sent to the card: TI, R, W, R, W, R, W.
void sentIv(const MifarePlusSw* b, uint8_t* iv)
{
    std::memcpy(iv, b->ti, 4);
    for (int i = 0; i < 3; ++i) {
        putU16(iv + 4 + 4 * i, b->readCounter);
        putU16(iv + 6 + 4 * i, b->writeCounter);
    }
}

// IV for data received from the card: R, W, R, W, R, W, TI.
void receivedIv(const MifarePlusSw* b, uint8_t* iv)
{
    for (int i = 0; i < 3; ++i) {
        putU16(iv + 4 * i, b->readCounter);
        putU16(iv + 2 + 4 * i, b->writeCounter);
    }
    std::memcpy(iv + 12, b->ti, 4);
}

// A CMAC fed in pieces: the last up to 16 bytes stay buffered so that the
// final block is known when the MAC is finished.
struct MacStream {
    Crypto* crypto;
    uint8_t* buffer;
    uint8_t* length;

    uint16_t feed(const uint8_t* data, size_t count)
    {
        while (count) {
            if (*length == 16) {
                if (const uint16_t s = crypto_cmac(crypto, CRYPTO_MORE | CRYPTO_CONTINUE, buffer, 16, nullptr, nullptr))
                    return s;
                *length = 0;
            }
            const size_t take = std::min<size_t>(count, 16u - *length);
            std::memcpy(buffer + *length, data, take);
            *length = uint8_t(*length + take);
            data += take;
            count -= take;
        }
        return 0;
    }
    // The truncated MAC over everything fed.
    uint16_t finish(uint8_t* mac)
    {
        uint8_t full[16];
        const uint16_t s = crypto_cmac(crypto, CRYPTO_CONTINUE, buffer, *length, full, nullptr);
        *length = 0;
        if (!s)
            truncateMac(full, mac);
        return s;
    }
};

// A truncated CMAC from a zero IV over one short message.
uint16_t shortMac(Crypto* crypto, const uint8_t* data, uint16_t length, uint8_t* mac)
{
    uint8_t full[16];
    const uint16_t s = crypto_cmac(crypto, 0, data, length, full, nullptr);
    if (!s)
        truncateMac(full, mac);
    return s;
}

// One session key block: RndA[a..a+4] ‖ RndB[a..a+4] ‖ (RndA[x..x+4] ^ RndB[x..x+4]) ‖ constant.
void keyInput(const uint8_t* rndA, const uint8_t* rndB, int a, int x, uint8_t constant, uint8_t* out)
{
    std::memcpy(out, rndA + a, 5);
    std::memcpy(out + 5, rndB + a, 5);
    for (int i = 0; i < 5; ++i)
        out[10 + i] = uint8_t(rndA[x + i] ^ rndB[x + i]);
    out[15] = constant;
}

uint16_t swAuthenticate(MifarePlusSw* b, uint8_t layer4, uint8_t first, uint8_t sl2, uint16_t keyAddress,
                        uint16_t keyNumber, uint16_t keyVersion, uint8_t divLength, const uint8_t* divInput,
                        uint8_t capLength, const uint8_t* pcdCaps, uint8_t* pcdCapsOut, uint8_t* piccCapsOut)
{
    if (capLength > 6 || (capLength && !pcdCaps))
        return INVALID;
    if (first || !layer4)
        resetSession(b);
    auto* mifare = static_cast<Mifare*>(b->mifare);
    uint8_t header[4] = {first ? CMD_FIRST_AUTH : CMD_FOLLOWING_AUTH, uint8_t(keyAddress), uint8_t(keyAddress >> 8),
                         uint8_t(layer4 ? capLength : 0)};
    const uint16_t headerLength = first ? 4 : 3;
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    uint16_t s = 0;
    if (layer4) {
        s = mifare_exchange_l4(mifare, XCHG_BUFFER_FIRST, header, headerLength, nullptr, nullptr);
        if (!s)
            s = mifare_exchange_l4(mifare, XCHG_BUFFER_LAST, pcdCaps, first ? capLength : 0, &answer, &length);
    } else {
        s = mifare_exchange(mifare, XCHG_DEFAULT, header, headerLength, &answer, &length);
    }
    if (s)
        return s;
    if ((s = mapAnswer(answer, length, layer4)))
        return s;
    if (length != 17)
        return PROTOCOL;
    b->macBufferLength = 0;
    b->newMacChain = 1;

    // Room for any key type, so that a wrong type is told as such.
    uint8_t key[32] = {}, iv[16] = {}, rndA[16] = {}, rndB[16] = {}, chain[32] = {}, plain[32] = {};
    auto done = [&](uint16_t result) {
        for (auto* secret : {key, chain, plain})
            OPENSSL_cleanse(secret, 32);
        OPENSSL_cleanse(rndA, sizeof rndA);
        OPENSSL_cleanse(rndB, sizeof rndB);
        return result;
    };
    uint16_t keyType = KEY_TYPE_NONE;
    if ((s = keystore_get_key(b->keyStore, keyNumber, keyVersion, sizeof key, key, &keyType)))
        return done(s);
    if (keyType != KEY_TYPE_AES128)
        return done(INVALID);
    if (divLength) {
        if (!b->cryptoDiversify)
            return done(NO_DIVERSIFICATION);
        if ((s = crypto_diversify_key(static_cast<Crypto*>(b->cryptoDiversify), 1, key, KEY_TYPE_AES128, divInput,
                                      divLength, key)))
            return done(s);
    }
    Crypto* enc = encOf(b);
    if (!first)
        receivedIv(b, iv);
    if ((s = crypto_load_key_direct(enc, key, KEY_TYPE_AES128)) || (s = crypto_load_iv(enc, iv, 16)) ||
        (s = crypto_decrypt(enc, CRYPTO_MORE | CRYPTO_CONTINUE | CRYPTO_MODE_CBC, answer + 1, 16, rndB)))
        return done(s);
    if ((s = random_get(static_cast<RandomSource*>(b->random), 16, rndA)))
        return done(s);
    std::rotate_copy(rndB, rndB + 1, rndB + 16, plain + 16);
    std::memcpy(plain, rndA, 16);
    if ((s = crypto_load_iv(enc, iv, 16)) ||
        (s = crypto_encrypt(enc, CRYPTO_MORE | CRYPTO_CONTINUE | CRYPTO_MODE_CBC, plain, 16, chain)) ||
        (s = crypto_encrypt(enc, CRYPTO_CONTINUE | CRYPTO_MODE_CBC, plain + 16, 16, chain + 16)))
        return done(s);
    const uint8_t part2 = CMD_AUTH_PART2;
    if (layer4) {
        s = mifare_exchange_l4(mifare, XCHG_BUFFER_FIRST, &part2, 1, nullptr, nullptr);
        if (!s)
            s = mifare_exchange_l4(mifare, XCHG_BUFFER_LAST, chain, 32, &answer, &length);
    } else {
        s = mifare_exchange(mifare, XCHG_BUFFER_FIRST, &part2, 1, nullptr, nullptr);
        if (!s)
            s = mifare_exchange(mifare, XCHG_BUFFER_LAST, chain, 32, &answer, &length);
    }
    if (s || (s = mapAnswer(answer, length, layer4)))
        return done(s);
    if (length != (first ? 33 : 17))
        return done(PROTOCOL);
    std::memset(iv, 0, sizeof iv);
    if (!first)
        receivedIv(b, iv);
    if ((s = crypto_load_iv(enc, iv, 16)) ||
        (s = crypto_decrypt(enc, CRYPTO_MORE | CRYPTO_CONTINUE | CRYPTO_MODE_CBC, answer + 1, uint16_t(length - 1),
                            plain)))
        return done(s);
    const uint8_t* rndAPrime = first ? plain + 4 : plain;
    uint8_t check[16];
    std::rotate_copy(rndAPrime, rndAPrime + 15, rndAPrime + 16, check);
    if (CRYPTO_memcmp(check, rndA, 16) != 0)
        return done(AUTH_FAILED);
    if (first) {
        std::memcpy(b->ti, plain, 4);
        if (piccCapsOut)
            std::memcpy(piccCapsOut, plain + 20, 6);
        if (pcdCapsOut)
            std::memcpy(pcdCapsOut, plain + 26, 6);
    }
    uint8_t input[16], derived[16];
    if (sl2) {
        keyInput(rndA, rndB, 11, 4, 0x33, input);
        if ((s = crypto_encrypt(enc, CRYPTO_MODE_ECB, input, 16, derived)))
            return done(s);
        std::memcpy(b->kx, derived, 6);
    } else {
        uint8_t kmac[16];
        keyInput(rndA, rndB, 7, 0, 0x22, input);
        if ((s = crypto_encrypt(enc, CRYPTO_MODE_ECB, input, 16, kmac)))
            return done(s);
        keyInput(rndA, rndB, 11, 4, 0x11, input);
        if ((s = crypto_encrypt(enc, CRYPTO_MODE_ECB, input, 16, derived)) ||
            (s = crypto_load_key_direct(enc, derived, KEY_TYPE_AES128)) ||
            (s = crypto_load_key_direct(macOf(b), kmac, KEY_TYPE_AES128)))
            return done(s);
        OPENSSL_cleanse(kmac, sizeof kmac);
    }
    OPENSSL_cleanse(input, sizeof input);
    OPENSSL_cleanse(derived, sizeof derived);
    if (keyAddress >= 0x8000 && keyAddress <= 0x8002)
        resetSession(b);
    return done(0);
}

uint16_t swRead(MifarePlusSw* b, uint8_t encrypted, uint8_t macOnResponse, uint8_t macOnCommand,
                uint16_t blockNumber, uint8_t blocks, uint8_t* data)
{
    auto* mifare = static_cast<Mifare*>(b->mifare);
    Crypto* mac = macOf(b);
    const uint8_t command = mfp::readCommand(encrypted, macOnResponse, macOnCommand);
    const uint8_t frame[4] = {command, uint8_t(blockNumber), uint8_t(blockNumber >> 8), blocks};
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    uint16_t s = 0;
    if (macOnCommand) {
        uint8_t input[10] = {command}, commandMac[8];
        putU16(input + 1, b->readCounter);
        std::memcpy(input + 3, b->ti, 4);
        std::memcpy(input + 7, frame + 1, 3);
        if ((s = mifare_exchange_l4(mifare, XCHG_BUFFER_FIRST, frame, 4, nullptr, nullptr)) ||
            (s = shortMac(mac, input, sizeof input, commandMac)))
            return s;
        s = mifare_exchange_l4(mifare, XCHG_BUFFER_LAST, commandMac, 8, &answer, &length);
    } else {
        s = mifare_exchange_l4(mifare, XCHG_DEFAULT, frame, 4, &answer, &length);
    }
    if (s && s != CHAINING)
        return s;
    if (const uint16_t mapped = mapAnswer(answer, length, 1))
        return mapped;
    ++b->readCounter;

    uint8_t iv[16];
    if (encrypted) {
        receivedIv(b, iv);
        if (const uint16_t loaded = crypto_load_iv(encOf(b), iv, 16))
            return loaded;
    }
    MacStream stream{mac, b->macBuffer, &b->macBufferLength};
    uint8_t head[10] = {CARD_OK};
    uint16_t headLength = 0;
    if (b->newMacChain) {
        b->newMacChain = 0;
        b->macBufferLength = 0;
        std::memset(b->runningMac, 0, 16);
        putU16(head + 1, b->readCounter);
        std::memcpy(head + 3, b->ti, 4);
        std::memcpy(head + 7, frame + 1, 3);
        headLength = 10;
    } else {
        std::memcpy(head, frame + 1, 3);
        headLength = 3;
    }
    uint16_t result = crypto_load_iv(mac, b->runningMac, 16);
    if (!result)
        result = stream.feed(head, headLength);

    const uint32_t dataLength = 16u * blocks;
    const uint32_t expected = dataLength + (macOnResponse ? 8 : 0);
    uint32_t received = 0;
    uint8_t carry[16], cardMac[8];
    uint8_t carried = 0;
    const uint8_t* part = answer + 1;
    uint16_t partLength = uint16_t(length - 1);
    for (bool more = s == CHAINING; !result;) {
        if (received + partLength > expected || (!more && received + partLength != expected)) {
            result = PROTOCOL;
            break;
        }
        for (uint16_t i = 0; i < partLength && !result; ++i, ++received) {
            const uint8_t byte = part[i];
            if (received >= dataLength) {
                cardMac[received - dataLength] = byte;
                continue;
            }
            result = stream.feed(&byte, 1);
            if (!encrypted) {
                data[received] = byte;
            } else if ((carry[carried++] = byte), carried == 16) {
                result = crypto_decrypt(encOf(b), CRYPTO_MORE | CRYPTO_CONTINUE | CRYPTO_MODE_CBC, carry, 16,
                                        data + received - 15);
                carried = 0;
            }
        }
        if (result || !more)
            break;
        s = mifare_exchange_l4(mifare, ISO4_RX_CHAINING, nullptr, 0, &answer, &length);
        if (s && s != CHAINING)
            result = s;
        more = s == CHAINING;
        part = answer;
        partLength = length;
    }
    if (!result)
        std::memcpy(b->runningMac, mac->iv, 16);
    if (result || !macOnResponse)
        return result;
    uint8_t computed[8];
    result = stream.finish(computed);
    b->newMacChain = 1;
    if (!result && CRYPTO_memcmp(computed, cardMac, 8) != 0)
        result = AUTH_FAILED;
    return result;
}

uint16_t swWriteCommand(MifarePlusSw* b, uint8_t command, uint16_t blockNumber, uint16_t second,
                        const uint8_t* data, uint16_t length, bool encrypted)
{
    auto* mifare = static_cast<Mifare*>(b->mifare);
    if (encrypted && length % 16)
        return INVALID;
    uint8_t header[5] = {command};
    putU16(header + 1, blockNumber);
    putU16(header + 3, second);
    const uint16_t headerLength = hasSecondBlock(command) ? 5 : 3;

    uint8_t macBuffer[16], macLength = 0;
    MacStream stream{macOf(b), macBuffer, &macLength};
    uint8_t macHead[7] = {command};
    putU16(macHead + 1, b->writeCounter);
    std::memcpy(macHead + 3, b->ti, 4);
    const uint8_t zeroIv[16] = {};
    uint16_t s = crypto_load_iv(macOf(b), zeroIv, 16);
    if (!s)
        s = mifare_exchange_l4(mifare, XCHG_BUFFER_FIRST, header, headerLength, nullptr, nullptr);
    if (!s)
        s = stream.feed(macHead, sizeof macHead);
    if (!s)
        s = stream.feed(header + 1, uint16_t(headerLength - 1));
    uint8_t iv[16], piece[16];
    if (!s && encrypted) {
        sentIv(b, iv);
        s = crypto_load_iv(encOf(b), iv, 16);
    }
    for (uint16_t at = 0; !s && at < length; at += 16) {
        const uint16_t take = std::min<uint16_t>(16, uint16_t(length - at));
        if (encrypted)
            s = crypto_encrypt(encOf(b), CRYPTO_MORE | CRYPTO_MODE_CBC, data + at, take, piece);
        else
            std::memcpy(piece, data + at, take);
        if (!s)
            s = mifare_exchange_l4(mifare, XCHG_BUFFER_CONT, piece, take, nullptr, nullptr);
        if (!s)
            s = stream.feed(piece, take);
    }
    OPENSSL_cleanse(piece, sizeof piece);
    uint8_t commandMac[8];
    if (!s)
        s = stream.finish(commandMac);
    uint8_t* answer = nullptr;
    uint16_t answerLength = 0;
    if (!s)
        s = mifare_exchange_l4(mifare, XCHG_BUFFER_LAST, commandMac, 8, &answer, &answerLength);
    if (s || (s = mapAnswer(answer, answerLength, 1)))
        return s;
    ++b->writeCounter;
    if (!(command & 1))
        return answerLength == 1 ? 0 : PROTOCOL;
    if (answerLength != 9)
        return PROTOCOL;
    uint8_t input[7] = {CARD_OK}, expected[8];
    putU16(input + 1, b->writeCounter);
    std::memcpy(input + 3, b->ti, 4);
    if ((s = shortMac(macOf(b), input, sizeof input, expected)))
        return s;
    return CRYPTO_memcmp(expected, answer + 1, 8) == 0 ? 0 : AUTH_FAILED;
}

uint16_t swProximityCheck(MifarePlusSw* b, uint8_t generate, const uint8_t* rndC, uint8_t pps1, uint8_t rounds,
                          uint8_t* rndRC)
{
    if (!generate && !rndC)
        return INVALID;
    auto* mifare = static_cast<Mifare*>(b->mifare);
    if (const uint16_t s = mfp::prepareProximityCheck(mifare))
        return s;
    uint8_t drawn[7];
    if (generate) {
        if (const uint16_t s = random_get(static_cast<RandomSource*>(b->random), 7, drawn))
            return s;
        rndC = drawn;
    }
    if (const uint16_t s = mfp_pc_rounds(mifare, rounds, rndC, rndRC))
        return s;
    uint8_t input[16] = {CMD_VERIFY_PC, pps1};
    std::memcpy(input + 2, rndRC, 14);
    uint8_t readerMac[8];
    if (const uint16_t s = shortMac(macOf(b), input, 16, readerMac))
        return s;
    const uint8_t verify = CMD_VERIFY_PC;
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    uint16_t s = mifare_exchange_l4(mifare, XCHG_BUFFER_FIRST, &verify, 1, nullptr, nullptr);
    if (!s)
        s = mifare_exchange_l4(mifare, XCHG_BUFFER_LAST, readerMac, 8, &answer, &length);
    if (s || (s = mapAnswer(answer, length, 1)))
        return s;
    if (length != 9)
        return PROTOCOL;
    input[0] = CARD_OK;
    uint8_t expected[8];
    if ((s = shortMac(macOf(b), input, 16, expected)))
        return s;
    return CRYPTO_memcmp(expected, answer + 1, 8) == 0 ? 0 : PC_FAILED;
}

// ---- Dispatch helpers ----

uint16_t writeCommand(void* block, uint8_t command, uint16_t blockNumber, uint16_t second, const uint8_t* data,
                      uint16_t length, bool encrypted)
{
    switch (implOf(block)) {
    case MFP_IMPL_SW:
        return swWriteCommand(static_cast<MifarePlusSw*>(block), command, blockNumber, second, data, length,
                              encrypted);
    case MFP_IMPL_SAM:
        return mfp::samWriteCommand(static_cast<MifarePlusSam*>(block), command, blockNumber, second, data, length);
    default:
        return INVALID_BLOCK;
    }
}

// Value commands: the software implementation sends the value padded and
// encrypted, the SAM takes it as it is.
uint16_t valueCommand(void* block, uint8_t command, uint16_t blockNumber, uint16_t second, const uint8_t* value)
{
    if (implOf(block) != MFP_IMPL_SW)
        return writeCommand(block, command, blockNumber, second, value, 4, false);
    uint8_t padded[16];
    uint16_t length = 0;
    if (const uint16_t s = crypto_pad(1, value, 4, 16, sizeof padded, padded, &length))
        return s;
    return writeCommand(block, command, blockNumber, second, padded, length, true);
}

uint16_t authenticate(void* block, uint8_t layer4, uint8_t first, uint8_t sl2, uint16_t keyAddress,
                      uint16_t keyNumber, uint16_t keyVersion, uint8_t divLength, const uint8_t* divInput,
                      uint8_t capLength, const uint8_t* pcdCaps, uint8_t* pcdCapsOut, uint8_t* piccCapsOut)
{
    switch (implOf(block)) {
    case MFP_IMPL_SW:
        return swAuthenticate(static_cast<MifarePlusSw*>(block), layer4, first, sl2, keyAddress, keyNumber,
                              keyVersion, divLength, divInput, capLength, pcdCaps, pcdCapsOut, piccCapsOut);
    case MFP_IMPL_SAM:
        return mfp::samAuthenticate(static_cast<MifarePlusSam*>(block), layer4, first, sl2, keyAddress, keyNumber,
                                    keyVersion, divLength, divInput, capLength, pcdCaps, pcdCapsOut, piccCapsOut);
    default:
        return INVALID_BLOCK;
    }
}

} // namespace

// ---- Shared parts ----

namespace mfp {

uint16_t send(void* mifare, uint8_t layer4, uint16_t option, const uint8_t* data, uint16_t length, uint8_t** answer,
              uint16_t* answerLength)
{
    auto* m = static_cast<Mifare*>(mifare);
    return layer4 ? mifare_exchange_l4(m, option, data, length, answer, answerLength)
                  : mifare_exchange(m, option, data, length, answer, answerLength);
}

uint16_t prepareProximityCheck(void* mifare)
{
    const uint8_t prepare = CMD_PREPARE_PC;
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    if (const uint16_t s = mifare_exchange_l4(static_cast<Mifare*>(mifare), XCHG_DEFAULT, &prepare, 1, &answer, &length))
        return s;
    if (length != 1)
        return PROTOCOL;
    return mapAnswer(answer, length, 1);
}

uint8_t readCommand(uint8_t encrypted, uint8_t macOnResponse, uint8_t macOnCommand)
{
    return uint8_t(0x30 | (macOnResponse ? 1 : 0) | (encrypted ? 0 : 2) | (macOnCommand ? 0 : 4));
}

} // namespace mfp

uint16_t mfp_map_status(uint16_t length, uint8_t first, uint8_t layer4)
{
    if (length == 0)
        return PROTOCOL;
    if (first == CARD_OK)
        return 0;
    if (length >= 2)
        return PROTOCOL;
    if (layer4) {
        static constexpr uint8_t errors[8] = {0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0F};
        const uint8_t* found = std::find(errors, errors + 8, first);
        return found == errors + 8 ? PROTOCOL : status(uint8_t(0x80 + (found - errors)));
    }
    return mifare_ack_status(first); // MIFARE framing: the ACK/NAK codes
}

uint16_t mfp_check_value(const uint8_t* b, uint8_t* value, uint8_t* address)
{
    for (int i = 0; i < 4; ++i)
        if (b[8 + i] != b[i] || b[4 + i] != uint8_t(~b[i]))
            return PROTOCOL;
    if (b[14] != b[12] || b[15] != b[13] || b[12] != uint8_t(~b[13]))
        return PROTOCOL;
    if (value)
        std::memcpy(value, b, 4);
    if (address)
        *address = b[12];
    return 0;
}

void mfp_make_value(const uint8_t* value, uint8_t address, uint8_t* b)
{
    for (int i = 0; i < 4; ++i) {
        b[i] = b[8 + i] = value[i];
        b[4 + i] = uint8_t(~value[i]);
    }
    b[12] = b[14] = address;
    b[13] = b[15] = uint8_t(~address);
}

uint16_t mfp_init_sw(MifarePlusSw* block, uint32_t blockSize, void* mifare, void* keyStore, void* cryptoEnc,
                     void* cryptoMac, void* random, void* cryptoDiversify)
{
    if (!block || blockSize != sizeof(MifarePlusSw))
        return INVALID_BLOCK;
    *block = MifarePlusSw{};
    block->id = rlBlockId(RL_COMP_PLUS, MFP_IMPL_SW);
    block->mifare = mifare;
    block->keyStore = keyStore;
    block->cryptoEnc = cryptoEnc;
    block->cryptoMac = cryptoMac;
    block->random = random;
    block->cryptoDiversify = cryptoDiversify;
    resetSession(block);
    return 0;
}

uint16_t mfp_init_sam(MifarePlusSam* block, uint32_t blockSize, void* samHw, void* mifare)
{
    if (!block || blockSize != sizeof(MifarePlusSam))
        return INVALID_BLOCK;
    *block = MifarePlusSam{};
    block->id = rlBlockId(RL_COMP_PLUS, MFP_IMPL_SAM);
    block->mifare = mifare;
    block->samHw = samHw;
    return 0;
}

uint16_t mfp_write_perso(void* block, uint8_t layer4, uint16_t address, const uint8_t* data)
{
    if (!implOf(block))
        return INVALID_BLOCK;
    if (!data)
        return INVALID;
    Mifare* mifare = mifareOf(block);
    const uint8_t header[3] = {CMD_WRITE_PERSO, uint8_t(address), uint8_t(address >> 8)};
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    if (const uint16_t s = mfp::send(mifare, layer4, XCHG_BUFFER_FIRST, header, 3, nullptr, nullptr))
        return s;
    if (const uint16_t s = mfp::send(mifare, layer4, XCHG_BUFFER_LAST, data, 16, &answer, &length))
        return s;
    if (!answer && !layer4)
        return 0; // a 4-bit ACK
    return length == 1 ? mapAnswer(answer, length, layer4) : PROTOCOL;
}

uint16_t mfp_commit_perso(void* block, uint8_t layer4)
{
    if (!implOf(block))
        return INVALID_BLOCK;
    const uint8_t command = CMD_COMMIT_PERSO;
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    if (const uint16_t s = mfp::send(mifareOf(block), layer4, XCHG_DEFAULT, &command, 1, &answer, &length))
        return s;
    if (!answer && !layer4)
        return 0;
    return length == 1 ? mapAnswer(answer, length, layer4) : PROTOCOL;
}

uint16_t mfp_authenticate(void* block, uint8_t layer4, uint8_t first, uint16_t keyAddress, uint16_t keyNumber,
                          uint16_t keyVersion, uint8_t divLength, const uint8_t* divInput, uint8_t capLength,
                          const uint8_t* pcdCaps, uint8_t* pcdCapsOut, uint8_t* piccCapsOut)
{
    return authenticate(block, layer4, first, 0, keyAddress, keyNumber, keyVersion, divLength, divInput, capLength,
                        pcdCaps, pcdCapsOut, piccCapsOut);
}

uint16_t mfp_authenticate_sl2(void* block, uint8_t layer4, uint8_t first, uint16_t keyAddress, uint16_t keyNumber,
                              uint16_t keyVersion, uint8_t divLength, const uint8_t* divInput, uint8_t capLength,
                              const uint8_t* pcdCaps, uint8_t* pcdCapsOut, uint8_t* piccCapsOut, uint8_t* kx)
{
    const uint16_t s = authenticate(block, layer4, first, layer4 ? 0 : 1, keyAddress, keyNumber, keyVersion,
                                    divLength, divInput, capLength, pcdCaps, pcdCapsOut, piccCapsOut);
    if (!s && kx)
        std::memcpy(kx,
                    implOf(block) == MFP_IMPL_SW ? static_cast<MifarePlusSw*>(block)->kx
                                                 : static_cast<MifarePlusSam*>(block)->reserved,
                    6);
    return s;
}

uint16_t mfp_authenticate_sl3(void* block, uint8_t first, uint16_t keyAddress, uint16_t keyNumber,
                              uint16_t keyVersion, uint8_t divLength, const uint8_t* divInput, uint8_t capLength,
                              const uint8_t* pcdCaps, uint8_t* pcdCapsOut, uint8_t* piccCapsOut)
{
    return authenticate(block, 1, first, 0, keyAddress, keyNumber, keyVersion, divLength, divInput, capLength,
                        pcdCaps, pcdCapsOut, piccCapsOut);
}

uint16_t mfp_read(void* block, uint8_t encrypted, uint8_t macOnResponse, uint8_t macOnCommand, uint16_t blockNumber,
                  uint8_t blocks, uint8_t* data)
{
    switch (implOf(block)) {
    case MFP_IMPL_SW:
        return swRead(static_cast<MifarePlusSw*>(block), encrypted, macOnResponse, macOnCommand, blockNumber, blocks,
                      data);
    case MFP_IMPL_SAM:
        return mfp::samRead(static_cast<MifarePlusSam*>(block), encrypted, macOnResponse, macOnCommand, blockNumber,
                            blocks, data);
    default:
        return INVALID_BLOCK;
    }
}

uint16_t mfp_read_value(void* block, uint8_t encrypted, uint8_t macOnResponse, uint8_t macOnCommand,
                        uint16_t blockNumber, uint8_t* value, uint8_t* address)
{
    uint8_t data[16];
    if (const uint16_t s = mfp_read(block, encrypted, macOnResponse, macOnCommand, blockNumber, 1, data))
        return s;
    return mfp_check_value(data, value, address);
}

uint16_t mfp_write(void* block, uint8_t encrypted, uint8_t macOnResponse, uint16_t blockNumber, uint8_t blocks,
                   const uint8_t* data)
{
    const uint8_t command = uint8_t(0xA0 | (encrypted ? 0 : 2) | (macOnResponse ? 1 : 0));
    return writeCommand(block, command, blockNumber, 0, data, uint16_t(16 * blocks), encrypted);
}

uint16_t mfp_write_value(void* block, uint8_t encrypted, uint8_t macOnResponse, uint16_t blockNumber,
                         const uint8_t* value, uint8_t address)
{
    uint8_t data[16];
    mfp_make_value(value, address, data);
    return mfp_write(block, encrypted, macOnResponse, blockNumber, 1, data);
}

uint16_t mfp_increment(void* block, uint8_t macOnResponse, uint16_t blockNumber, const uint8_t* value)
{
    return valueCommand(block, uint8_t(CMD_INCREMENT | (macOnResponse ? 1 : 0)), blockNumber, 0, value);
}

uint16_t mfp_decrement(void* block, uint8_t macOnResponse, uint16_t blockNumber, const uint8_t* value)
{
    return valueCommand(block, uint8_t(CMD_DECREMENT | (macOnResponse ? 1 : 0)), blockNumber, 0, value);
}

uint16_t mfp_increment_transfer(void* block, uint8_t macOnResponse, uint16_t source, uint16_t destination,
                                const uint8_t* value)
{
    return valueCommand(block, uint8_t(CMD_INCREMENT_TRANSFER | (macOnResponse ? 1 : 0)), source, destination, value);
}

uint16_t mfp_decrement_transfer(void* block, uint8_t macOnResponse, uint16_t source, uint16_t destination,
                                const uint8_t* value)
{
    return valueCommand(block, uint8_t(CMD_DECREMENT_TRANSFER | (macOnResponse ? 1 : 0)), source, destination, value);
}

uint16_t mfp_transfer(void* block, uint8_t macOnResponse, uint16_t blockNumber)
{
    return writeCommand(block, uint8_t(CMD_TRANSFER | (macOnResponse ? 1 : 0)), blockNumber, 0, nullptr, 0, false);
}

uint16_t mfp_restore(void* block, uint8_t macOnResponse, uint16_t blockNumber)
{
    return writeCommand(block, uint8_t(CMD_RESTORE | (macOnResponse ? 1 : 0)), blockNumber, 0, nullptr, 0, false);
}

uint16_t mfp_proximity_check(void* block, uint8_t generate, const uint8_t* rndC, uint8_t pps1, uint8_t rounds,
                             uint8_t* rndRC)
{
    switch (implOf(block)) {
    case MFP_IMPL_SW:
        return swProximityCheck(static_cast<MifarePlusSw*>(block), generate, rndC, pps1, rounds, rndRC);
    case MFP_IMPL_SAM:
        return mfp::samProximityCheck(static_cast<MifarePlusSam*>(block), generate, rndC, pps1, rounds, rndRC);
    default:
        return INVALID_BLOCK;
    }
}

uint16_t mfp_pc_rounds(void* mifare, uint8_t rounds, const uint8_t* rndC, uint8_t* rndRC)
{
    if (rounds < 1 || rounds > 7 || !rndC || !rndRC)
        return INVALID;
    auto* m = static_cast<Mifare*>(mifare);
    uint8_t sent = 0, collected = 0;
    for (uint8_t round = 1; round <= rounds; ++round) {
        const uint8_t part = round == rounds ? uint8_t(7 - sent) : 1;
        uint8_t frame[9] = {CMD_PC_ROUND, part};
        std::memcpy(frame + 2, rndC + sent, part);
        uint8_t* answer = nullptr;
        uint16_t length = 0;
        uint16_t s = hwSetConfig(m->hw, CFG_TIMING_MODE, 1);
        if (!s)
            s = mifare_exchange_pc(m, XCHG_DEFAULT, frame, uint16_t(2 + part), &answer, &length);
        uint16_t time = 0;
        const uint16_t timing = hwGetConfig(m->hw, CFG_TIMING_US, &time);
        const uint16_t off = hwSetConfig(m->hw, CFG_TIMING_MODE, 0);
        if (s || (s = timing) || (s = off))
            return s;
        if (time > PC_LIMIT_US)
            return status(RL_PROXIMITY);
        if (length == part) {
            std::memcpy(rndRC + collected, answer, part);
            std::memcpy(rndRC + collected + part, rndC + sent, part);
            collected = uint8_t(collected + 2 * part);
        } else if ((s = mapAnswer(answer, length, 1))) {
            return s;
        }
        sent = uint8_t(sent + part);
    }
    return collected == 14 ? 0 : PROTOCOL;
}
