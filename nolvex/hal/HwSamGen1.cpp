// Generation-1 host authentication and secure messaging: command data of
// key-entry writes enciphered with a CRC, command and answer CMACs chained
// through MAC's IV, and deciphered key answers.
#include <cstring>

#include <openssl/crypto.h>

#include "CrcTools.h"
#include "HwSamInternal.h"
#include "KeyStore.h"

using namespace samhw;

namespace {

constexpr uint16_t KEY = status(RL_KEY);

bool isDesFamily(uint16_t type) { return type == KEY_TYPE_DES || type == KEY_TYPE_2K3DES || type == KEY_TYPE_3K3DES; }

// Random-number length and cipher block size of a host key type.
bool sizesOf(uint16_t type, uint8_t* n, uint8_t* blockSize)
{
    switch (type) {
    case KEY_TYPE_AES128:
    case KEY_TYPE_AES192:
        *n = 16, *blockSize = 16;
        return true;
    case KEY_TYPE_DES:
    case KEY_TYPE_2K3DES:
        *n = 8, *blockSize = 8;
        return true;
    case KEY_TYPE_3K3DES:
        *n = 16, *blockSize = 8;
        return true;
    default:
        return false;
    }
}

// CRC kind (2 or 4 bytes) and block size of the secure messaging under ENC.
struct Framing {
    uint8_t crcLength;
    uint8_t blockSize;
};

// The plain key-entry write is settled before ENC is read, so ENC may be missing in that case. For
// 2K3DES the key class stored by gen1HostAuthenticate decides: class 0 or 1 gives a 2-byte CRC,
// class 2 a 4-byte one.
Framing framingOf(const HwSam* block)
{
    if (block->plainKeyEntryWrite)
        return {2, 8};
    const uint16_t type = block->enc->keyType;
    if (type == KEY_TYPE_DES || (type == KEY_TYPE_2K3DES && block->keyClass <= 1))
        return {2, 8};
    if (type == KEY_TYPE_2K3DES || type == KEY_TYPE_3K3DES)
        return {4, 8};
    return {4, 16};
}

// Writes the CRC low byte first, so a 2-byte CRC of 0x1234 is stored as 34 12. Protecting and
// checking both come through here, which keeps preset, polynomial and byte order the same in both
// directions.
void appendCrc(uint8_t crcLength, const uint8_t* data, uint16_t length, uint8_t* out)
{
    if (crcLength == 2) {
        uint16_t crc = 0;
        crc16_calc(0, 0x6363, 0x8408, data, length, &crc);
        out[0] = uint8_t(crc);
        out[1] = uint8_t(crc >> 8);
    } else {
        uint32_t crc = 0;
        crc32_calc(0, 0xFFFFFFFF, 0xEDB88320, data, length, &crc);
        for (int i = 0; i < 4; ++i)
            out[i] = uint8_t(crc >> (8 * i));
    }
}

bool hasKey(const Crypto* crypto) { return crypto && crypto->keyType != KEY_TYPE_NONE; }

// Instructions never MACed.
bool macExempt(uint8_t ins) { return ins == 0xA4 || ins == 0x82 || ins == 0x84 || ins == 0x88 || ins == 0x10; }

// A CMAC continuing from MAC's IV; MAC's IV becomes the result.
uint16_t chainedCmac(Crypto* mac, const uint8_t* data, uint16_t length, uint8_t* out, uint8_t* outLength)
{
    uint16_t s = crypto_cmac(mac, CRYPTO_MAC_CMAC | CRYPTO_CONTINUE, data, length, out, outLength);
    return s ? s : crypto_load_iv(mac, out, *outLength);
}

} // namespace

namespace samhw {

// Rewrites the command in place. Key-entry writes (0xC1, 0xCC) get a CRC, zero padding and, unless
// they go out plain, encryption; other commands keep their bytes and at most move MAC's chain
// forward. The length counts header, data and an optional Le. It has to run before
// gen1CheckAnswer, whose CMAC continues the chain.
uint16_t gen1ProtectCommand(HwSam* block, uint16_t* length)
{
    uint8_t* tx = block->txBuffer;
    const uint8_t ins = tx[1];
    uint16_t s = 0;
    const bool encrypt = (ins == 0xC1 || ins == 0xCC) && (block->plainKeyEntryWrite || hasKey(block->enc));
    if (encrypt && *length > 5) {
        const Framing f = framingOf(block);
        const uint16_t dataLength = tx[4];
        if (5u + dataLength > *length)
            return status(RL_PROTOCOL);
        // Noted now because the CRC and padding overwrite the place of Le; it is put back behind
        // the padding as 0x00.
        const bool hasLe = *length > 5 + dataLength;
        uint16_t padded = uint16_t(dataLength + f.crcLength);
        // Rounds up to whole blocks: 60 data bytes and a 2-byte CRC make 62, which becomes 64 at
        // block size 8. With Le the command is then 5 + 64 + 1 = 70 bytes long.
        padded = uint16_t((padded + f.blockSize - 1) / f.blockSize * f.blockSize);
        // Checked before the first write, so a command that does not fit is refused with the
        // buffer untouched.
        if (5u + padded + (hasLe ? 1 : 0) > block->txSize)
            return status(RL_BUFFER_OVERFLOW);
        uint8_t* data = tx + 5;
        // The CRC covers the data, or the whole command as it was when
        // commands are MACed.
        if (block->entry0Mac)
            appendCrc(f.crcLength, tx, uint16_t(5 + dataLength), data + dataLength);
        else
            appendCrc(f.crcLength, data, dataLength, data + dataLength);
        std::memset(data + dataLength + f.crcLength, 0, padded - dataLength - f.crcLength);
        // Lc changes only after the CRC is taken, because a CRC over the whole command has to see
        // the unpadded length.
        tx[4] = uint8_t(padded);
        if (hasLe)
            data[padded] = 0x00;
        *length = uint16_t(5 + padded + (hasLe ? 1 : 0));
        if (!block->plainKeyEntryWrite && (s = crypto_encrypt(block->enc, CRYPTO_MODE_CBC, data, padded, data)))
            return s;
    }
    // The command's CMAC is not appended: it lives on only as MAC's IV, from which the answer's
    // CMAC continues. Key-entry writes stay out of the chain here, though gen1CheckAnswer can
    // still expect a MAC on their answers.
    const bool macCommand = hasKey(block->mac) && block->entry0Mac && !macExempt(ins) && ins != 0xC1 && ins != 0xCC;
    if (macCommand) {
        uint8_t mac[16];
        uint8_t macLength = 0;
        if ((s = chainedCmac(block->mac, tx, *length, mac, &macLength)))
            return s;
    }
    return 0;
}

// Takes an answer that still ends in its two status bytes. Either the MAC in front of them is
// verified and cut out, or, for 0xC5 with bit 0 of P2 set, the data is deciphered and its CRC
// checked; decrypt switches the MAC off, so one answer never gets both.
uint16_t gen1CheckAnswer(HwSam* block, const uint8_t* command, uint8_t* answer, uint16_t* length)
{
    const uint8_t ins = command[1], p1 = command[2], p2 = command[3];
    const bool decrypt = ins == 0xC5 && (p2 & 0x01);
    bool macAnswer = hasKey(block->mac) && block->entry0Mac && !macExempt(ins);
    if ((ins == 0xCA && (block->hostAuthMode & 0x02)) || decrypt || (ins == 0xD5 && (p1 & 0x01)))
        macAnswer = false;
    uint16_t s = 0;
    if (macAnswer) {
        if (*length <= 9) {
            crypto_invalidate_key(block->mac);
        } else {
            // With length 18, dataLength is 8: bytes 8 to 15 are the MAC, 16 and 17 the status
            // word. The MAC is saved first because the status word then moves down to bytes 8 and
            // 9; the CMAC covers the 10 bytes that remain.
            const uint16_t dataLength = uint16_t(*length - 10);
            uint8_t received[8];
            std::memcpy(received, answer + dataLength, 8);
            answer[dataLength] = answer[*length - 2];
            answer[dataLength + 1] = answer[*length - 1];
            *length = uint16_t(dataLength + 2);
            uint8_t mac[16];
            uint8_t macLength = 0;
            if ((s = crypto_cmac(block->mac, CRYPTO_MAC_CMAC | CRYPTO_CONTINUE, answer, *length, mac, &macLength)))
                return s;
            static const uint8_t zero[16] = {};
            // With keepIv the chain runs on into the next command, otherwise that one starts from
            // zero. The IV is set before the comparison, so it changes even if the MAC turns out
            // wrong.
            crypto_load_iv(block->mac, block->mac->keepIv ? mac : zero, macLength);
            if (CRYPTO_memcmp(mac, received, 8) != 0)
                return status(0x89);
        }
    }
    if (decrypt && *length > 2) {
        const Framing f = framingOf(block);
        const uint16_t cipherLength = uint16_t(*length - 2);
        const uint8_t sw1 = answer[*length - 2], sw2 = answer[*length - 1];
        if (cipherLength % f.blockSize || cipherLength < 6 + f.crcLength)
            return LENGTH;
        if ((s = crypto_decrypt(block->enc, CRYPTO_MODE_CBC, answer, cipherLength, answer)))
            return s;
        // The CRC is lifted out before the status word takes its place at bytes 6 and 7. Under
        // entry0Mac it covers data and status word as one run of 8 bytes, otherwise the 6 data
        // bytes alone.
        uint8_t stored[4];
        std::memcpy(stored, answer + 6, f.crcLength);
        answer[6] = sw1;
        answer[7] = sw2;
        *length = 8;
        uint8_t expected[4];
        appendCrc(f.crcLength, answer, block->entry0Mac ? 8 : 6, expected);
        if (std::memcmp(stored, expected, f.crcLength) != 0)
            return status(RL_INTEGRITY);
    }
    return 0;
}

// Both sides prove they hold the same key in two passes. The SAM sends n enciphered random bytes,
// the host returns its own n bytes followed by the SAM's rotated, and the SAM answers with the
// host's rotated. ENC holds the host key during the exchange and the session key once it succeeds.
uint16_t gen1HostAuthenticate(HwSam* block, uint8_t mode, uint16_t hostKeyNumber, uint16_t hostKeyVersion,
                              uint8_t samKeyNumber, uint8_t samKeyVersion, const uint8_t* divInput, uint8_t divLength)
{
    uint8_t entry[SAM_KEY_ENTRY_MAX];
    uint8_t entryLength = 0;
    uint16_t s = samReadKeyEntry(block, samKeyNumber, entry, &entryLength);
    if (s)
        return s;
    if (entryLength != 11 && entryLength != 12)
        return KEY;
    // The configuration byte is second to last, at index 9 or 10. For 0x34, bits 3 to 5 give 6,
    // hence key class 2, and bit 2 turns keepIv on; 0x08 gives class 1 with keepIv off.
    const uint8_t configuration = entry[entryLength - 2];
    const uint8_t classBits = (configuration >> 3) & 0x07;
    const uint8_t keyClass = classBits == 1 ? 1 : classBits == 6 ? 2 : 0;
    const bool keepIv = configuration & 0x04;

    uint8_t key[32] = {};
    uint16_t keyType = KEY_TYPE_NONE;
    if ((s = keystore_get_key(block->keyStore, hostKeyNumber, hostKeyVersion, sizeof key, key, &keyType)))
        return s;
    uint8_t n = 0, blockSize = 0;
    if (!sizesOf(keyType, &n, &blockSize)) {
        OPENSSL_cleanse(key, sizeof key);
        return KEY;
    }
    // Doubled so that the comparison of halves below comes out equal for a single DES key.
    if (keyType == KEY_TYPE_DES)
        std::memcpy(key + 8, key, 8);
    // Spreads the key version over the lowest bits of bytes 0 to 15, highest version bit first and
    // once per half: version 0x81 sets them in bytes 0, 7, 8 and 15. DES ignores these parity
    // bits, so the cipher result does not change.
    if (isDesFamily(keyType))
        for (int i = 0; i < 16; ++i)
            key[i] = uint8_t((key[i] & 0xFE) | ((samKeyVersion >> (7 - i % 8)) & 0x01));
    // Halves equal but for their lowest bits: the session key repeats too.
    const bool sameHalves = [&] {
        for (int i = 0; i < 8; ++i)
            if ((key[i] & 0xFE) != (key[i + 8] & 0xFE))
                return false;
        return true;
    }();

    uint8_t command[5 + 2 + 255 + 1] = {0x80, 0xA4, mode, 0x00, uint8_t(divLength + 2), samKeyNumber, samKeyVersion};
    // Lc also counts the key number and version, so the limit is 253: 253 + 2 = 255.
    if (divLength > 253) {
        OPENSSL_cleanse(key, sizeof key);
        return INVALID_PARAMETER;
    }
    if (divLength)
        std::memcpy(command + 7, divInput, divLength);
    command[7 + divLength] = 0x00;
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    s = samTransceive(block, SAM_WHOLE, command, uint16_t(8 + divLength), &answer, &length);
    if (s == MORE_DATA && length != n) {
        OPENSSL_cleanse(key, sizeof key);
        samResetAuthentication(block, 0x01);
        return KEY;
    }
    // Only MORE_DATA brings the SAM's random number, without which the exchange cannot go on, so
    // even a plain success is an error here.
    if (s != MORE_DATA) {
        OPENSSL_cleanse(key, sizeof key);
        if (s == 0) {
            block->keyClass = keyClass;
            return status(RL_PROTOCOL);
        }
        return s;
    }
    uint8_t rndA[16], rndB[16], plain[32], cipher[32];
    static const uint8_t zero[16] = {};
    s = crypto_load_key_direct(block->enc, key, keyType);
    OPENSSL_cleanse(key, sizeof key);
    if (s || (s = crypto_load_iv(block->enc, zero, blockSize)) ||
        (s = crypto_set_config(block->enc, CRYPTO_CONFIG_KEEP_IV, keepIv ? 1 : 0)))
        return s;
    block->hostAuthMode = mode;
    if ((s = crypto_decrypt(block->enc, CRYPTO_MODE_CBC, answer, n, rndB)) || (s = random_get(block->random, n, rndA)))
        return s;
    std::memcpy(plain, rndA, n);
    // Rotated left by one byte: for n = 8, plain[8] is rndB[1] and plain[15] is rndB[0]. The SAM's
    // reply has to show the same rotation of rndA.
    for (int i = 0; i < n; ++i)
        plain[n + i] = rndB[(i + 1) % n];
    if ((s = crypto_encrypt(block->enc, CRYPTO_MODE_CBC, plain, uint16_t(2 * n), cipher)))
        return s;
    command[2] = 0x00;
    command[4] = uint8_t(2 * n);
    std::memcpy(command + 5, cipher, 2 * n);
    command[5 + 2 * n] = 0x00;
    if ((s = samTransceive(block, SAM_WHOLE, command, uint16_t(6 + 2 * n), &answer, &length)))
        return s;
    if (length != n)
        return LENGTH;
    if ((s = crypto_decrypt(block->enc, CRYPTO_MODE_CBC, answer, n, plain)))
        return s;
    for (int i = 0; i < n; ++i)
        if (plain[i] != rndA[(i + 1) % n])
            return status(RL_AUTH_FAILED);

    // The session key alternates four-byte pieces of both random numbers, so each side can build
    // it without sending it. put(8, rndA, 6) copies rndA[6] to rndA[9] to session[8] onwards. The
    // offsets 6 and 12 need n = 16; with n = 8 the offsets stop at 4.
    uint8_t session[24];
    auto put = [&](int at, const uint8_t* from, int offset) { std::memcpy(session + at, from + offset, 4); };
    put(0, rndA, 0);
    put(4, rndB, 0);
    if (keyType == KEY_TYPE_AES128) {
        put(8, rndA, 12);
        put(12, rndB, 12);
    } else if (keyType == KEY_TYPE_AES192 || keyType == KEY_TYPE_3K3DES) {
        put(8, rndA, 6);
        put(12, rndB, 6);
        put(16, rndA, 12);
        put(20, rndB, 12);
    } else if (sameHalves) {
        // Repeating the first eight bytes makes the session key act as single DES, just like the
        // host key it came from.
        put(8, rndA, 0);
        put(12, rndB, 0);
    } else {
        put(8, rndA, 4);
        put(12, rndB, 4);
    }
    s = crypto_load_key_direct(block->enc, session, keyType);
    OPENSSL_cleanse(session, sizeof session);
    OPENSSL_cleanse(rndA, sizeof rndA);
    OPENSSL_cleanse(rndB, sizeof rndB);
    if (s || (s = crypto_load_iv(block->enc, zero, blockSize)) ||
        (s = crypto_set_config(block->enc, CRYPTO_CONFIG_KEEP_IV, keepIv ? 1 : 0)))
        return s;
    // framingOf reads this together with the session key's type to choose the CRC length.
    block->keyClass = keyClass;
    return 0;
}

} // namespace samhw
