// The SAM command channel: APDU assembly, the exchange over the SAM bus with
// the answer's status word mapped, generation detection, host
// authentication of generation 2, the unlock command and the reset of the
// SAM's authentication state.
#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "HwSamInternal.h"
#include "KeyStore.h"

using namespace samhw;

namespace {

struct StatusRow {
    uint16_t first, last;
    uint8_t code;
};

// SAM status words and the codes they map to.
constexpr StatusRow STATUS_WORDS[] = {
    {0x9000, 0x9000, 0x00}, {0x9001, 0x9007, 0x72}, {0x90AF, 0x90AF, 0x9B}, {0x90E0, 0x90E0, 0x01},
    {0x90E1, 0x90E1, 0x06}, {0x90E2, 0x90E2, 0x02}, {0x90E4, 0x90E4, 0x02}, {0x90E3, 0x90E3, 0x04},
    {0x90E9, 0x90E9, 0x04}, {0x90E5, 0x90E5, 0x0A}, {0x90E6, 0x90E6, 0x09}, {0x90E7, 0x90E7, 0x08},
    {0x90E8, 0x90E8, 0x03}, {0x901E, 0x901E, 0x89}, {0x90BE, 0x90BE, 0x86}, {0x90BF, 0x90BF, 0x87},
    {0x90C0, 0x90C0, 0x84}, {0x90DF, 0x90DF, 0x88}, {0x90EA, 0x90EA, 0x80}, {0x90EB, 0x90EB, 0x81},
    {0x90EC, 0x90EC, 0x82}, {0x90ED, 0x90ED, 0x83}, {0x90EF, 0x90EF, 0x85}, {0x90F0, 0x90F0, 0x9D},
    {0x90F1, 0x90F1, 0x9E}, {0x90F4, 0x90F4, 0x9F}, {0x90F5, 0x90F5, 0xA0}, {0x6400, 0x6400, 0x91},
    {0x6401, 0x6401, 0x92}, {0x6501, 0x6501, 0x94}, {0x6502, 0x6502, 0x95}, {0x6503, 0x6503, 0x96},
    {0x6581, 0x6581, 0x93}, {0x6700, 0x6700, 0x8A}, {0x6883, 0x6883, 0x9C}, {0x6982, 0x6982, 0x9A},
    {0x6984, 0x6984, 0x97}, {0x6985, 0x6985, 0x99}, {0x6986, 0x6986, 0x8F}, {0x6A80, 0x6A80, 0x90},
    {0x6A82, 0x6A82, 0x98}, {0x6A86, 0x6A86, 0x8B}, {0x6C00, 0x6C00, 0x8C}, {0x6D00, 0x6D00, 0x8D},
    {0x6E00, 0x6E00, 0x8E},
};

void clearSession(HwSam* block) { std::memset(block->session, 0, sizeof block->session); }

// Keeps the bytes of an answer out of the way of the command buffer.
uint16_t answerOffset(const HwSam* block, uint16_t commandLength)
{
    // With one buffer for both directions the answer starts right behind the command: a 26-byte
    // command puts it at offset 26 and leaves rxSize - 26 bytes. Separate buffers need no offset.
    return block->rxBuffer == block->txBuffer ? commandLength : 0;
}

void rotateLeft(const uint8_t* in, uint8_t* out, int length, int by)
{
    // in and out must not overlap, because early writes would destroy bytes still to be read. With
    // length 16 and by 2, out is in[2] to in[15] followed by in[0] and in[1].
    for (int i = 0; i < length; ++i)
        out[i] = in[(i + by) % length];
}

// A 16-byte session vector: a[x..x+4] || b[x..x+4] || (a[y..y+4] ^ b[y..y+4]) || constant.
void sessionVector(const uint8_t* a, const uint8_t* b, int x, int y, uint8_t constant, uint8_t* sv)
{
    // x + 4 and y + 4 must stay inside both random numbers. x = 7 reads bytes 7 to 11, the last
    // five of a 12-byte number; x = 11 reads the last five of a 16-byte one.
    std::memcpy(sv, a + x, 5);
    std::memcpy(sv + 5, b + x, 5);
    for (int i = 0; i < 5; ++i)
        sv[10 + i] = a[y + i] ^ b[y + i];
    sv[15] = constant;
}

// One AES block under MAC's key.
uint16_t encryptBlock(Crypto* mac, const uint8_t* in, uint8_t* out) { return crypto_encrypt(mac, CRYPTO_MODE_ECB, in, 16, out); }

// Key of 16 bytes, or 24 from two blocks: E1[0..7] || E1[8..15]^E2[0..7] || E2[8..15].
uint16_t deriveKey(Crypto* mac, uint16_t keyType, const uint8_t* sv1, const uint8_t* sv2, uint8_t* key)
{
    if (keyType == KEY_TYPE_AES128)
        return encryptBlock(mac, sv1, key);
    uint8_t e1[16], e2[16];
    uint16_t s = encryptBlock(mac, sv1, e1);
    if (!s)
        s = encryptBlock(mac, sv2, e2);
    if (!s) {
        std::memcpy(key, e1, 8);
        // The middle eight bytes fold the end of the first block into the start of the second, so
        // 32 bytes shrink to 24: key[8] is e1[8] ^ e2[0], key[15] is e1[15] ^ e2[7].
        for (int i = 0; i < 8; ++i)
            key[8 + i] = e1[8 + i] ^ e2[i];
        std::memcpy(key + 16, e2 + 8, 8);
    }
    OPENSSL_cleanse(e1, sizeof e1);
    OPENSSL_cleanse(e2, sizeof e2);
    return s;
}

// Ke of the second pass, from Rnd1 and Rnd2.
uint16_t deriveKe(Crypto* mac, uint16_t keyType, const uint8_t* rnd1, const uint8_t* rnd2, uint8_t* ke)
{
    uint8_t sv1[16], sv2[16];
    sessionVector(rnd1, rnd2, 7, 0, keyType == KEY_TYPE_AES128 ? 0x91 : 0x93, sv1);
    sessionVector(rnd1, rnd2, 6, 1, 0x94, sv2);
    return deriveKey(mac, keyType, sv1, sv2, ke);
}

uint16_t loadWithZeroIv(Crypto* crypto, const uint8_t* key, uint16_t keyType)
{
    static const uint8_t zero[16] = {};
    uint16_t s = crypto_load_key_direct(crypto, key, keyType);
    // The IV length follows the cipher's block size, 8 bytes for the DES types and 16 otherwise.
    // The IV is loaded only once the key has been accepted.
    return s ? s : crypto_load_iv(crypto, zero, keyType == KEY_TYPE_DES || keyType == KEY_TYPE_2K3DES ||
                                                            keyType == KEY_TYPE_3K3DES
                                                        ? 8
                                                        : 16);
}

// What the three AES passes leave: the random numbers of the last pass.
struct ThreePass {
    // rndA is drawn by the host, rndB is deciphered from the SAM's second answer. Session keys are
    // derived from both, so callers wipe the structure when they are done.
    uint8_t rndA[16];
    uint8_t rndB[16];
};

// The three passes of host authentication and unlock, with the host key in
// MAC. first: the data of the first command; suffix: the four bytes after
// the random number in both MACs.
uint16_t aesThreePass(HwSam* block, uint8_t ins, uint8_t p1, const uint8_t* first, uint8_t firstLength,
                      const uint8_t* suffix, uint16_t keyType, ThreePass* out)
{
    uint8_t command[5 + 32 + 1] = {0x80, ins, p1, 0x00, firstLength};
    std::memcpy(command + 5, first, firstLength);
    command[5 + firstLength] = 0x00;
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    uint16_t s = samTransceive(block, SAM_WHOLE, command, uint16_t(6 + firstLength), &answer, &length);
    // The first two passes must end with 0x90AF, by which the SAM asks for the next step. A plain
    // success here means it ended the exchange early, which becomes a protocol error.
    if (s != MORE_DATA)
        return s ? s : status(RL_PROTOCOL);
    if (length != 12)
        return LENGTH;
    uint8_t input[16], rnd1[12], rnd2[12];
    std::memcpy(rnd2, answer, 12);
    std::memcpy(input, rnd2, 12);
    std::memcpy(input + 12, suffix, 4);
    // P1 belongs to the first command only; the later passes send 0. Lc 20 is 8 MAC bytes plus the
    // 12 bytes of rnd1, so the second command takes 5 + 20 + 1 = 26 bytes.
    command[2] = 0x00;
    command[4] = 20;
    if ((s = truncatedCmac(block->mac, input, command + 5)) || (s = random_get(block->random, 12, rnd1)))
        return s;
    std::memcpy(command + 13, rnd1, 12);
    command[25] = 0x00;
    s = samTransceive(block, SAM_WHOLE, command, 26, &answer, &length);
    if (s != MORE_DATA)
        return s ? s : status(RL_PROTOCOL);
    if (length != 24)
        return LENGTH;
    uint8_t mac2[8];
    // Only the first 12 bytes of the MAC input change; the suffix still stands at 12 to 15. Each
    // side thus MACs the other's random number followed by the same four bytes.
    std::memcpy(input, rnd1, 12);
    if ((s = truncatedCmac(block->mac, input, mac2)))
        return s;
    if (std::memcmp(mac2, answer, 8) != 0)
        return status(RL_PROTOCOL);
    uint8_t ke[24], plain[32], cipher[32];
    // Ke goes into ENC while MAC keeps the host key, which gen2HostAuthenticate still needs
    // afterwards to derive the session keys.
    if ((s = deriveKe(block->mac, keyType, rnd1, rnd2, ke)) || (s = loadWithZeroIv(block->enc, ke, keyType)))
        return s;
    OPENSSL_cleanse(ke, sizeof ke);
    if ((s = crypto_decrypt(block->enc, CRYPTO_MODE_CBC, answer + 8, 16, out->rndB)) ||
        (s = random_get(block->random, 16, out->rndA)))
        return s;
    std::memcpy(plain, out->rndA, 16);
    rotateLeft(out->rndB, plain + 16, 16, 2);
    if ((s = crypto_encrypt(block->enc, CRYPTO_MODE_CBC, plain, 32, cipher)))
        return s;
    command[4] = 32;
    std::memcpy(command + 5, cipher, 32);
    command[37] = 0x00;
    s = samTransceive(block, SAM_WHOLE, command, 38, &answer, &length);
    if (s)
        return s;
    if (length != 16)
        return LENGTH;
    if ((s = crypto_decrypt(block->enc, CRYPTO_MODE_CBC, answer, 16, plain)))
        return s;
    // The lower half of plain holds what the SAM returned; the upper half is reused for the
    // expected value, rndA turned left by two bytes. The halves match only if the SAM recovered
    // rndA.
    rotateLeft(out->rndA, plain + 16, 16, 2);
    return std::memcmp(plain, plain + 16, 16) == 0 ? 0 : status(RL_AUTH_FAILED);
}

// The host key of an AES protocol, loaded into MAC; its type out.
uint16_t loadAesHostKey(HwSam* block, uint16_t number, uint16_t version, uint16_t* keyType)
{
    uint8_t key[32] = {};
    uint16_t s = keystore_get_key(block->keyStore, number, version, sizeof key, key, keyType);
    if (!s && *keyType != KEY_TYPE_AES128 && *keyType != KEY_TYPE_AES192)
        s = INVALID_PARAMETER;
    if (!s)
        s = loadWithZeroIv(block->mac, key, *keyType);
    OPENSSL_cleanse(key, sizeof key);
    return s;
}

uint16_t gen2HostAuthenticate(HwSam* block, uint8_t mode, uint16_t hostKeyNumber, uint16_t hostKeyVersion,
                              uint8_t samKeyNumber, uint8_t samKeyVersion)
{
    if (mode != 0)
        return INVALID_PARAMETER; // the session protection of other modes is not offered
    uint16_t keyType = KEY_TYPE_NONE;
    uint16_t s = loadAesHostKey(block, hostKeyNumber, hostKeyVersion, &keyType);
    if (s)
        return s;
    const uint8_t first[3] = {samKeyNumber, samKeyVersion, mode};
    const uint8_t suffix[4] = {mode, 0, 0, 0};
    ThreePass pass{};
    if ((s = aesThreePass(block, 0xA4, 0x00, first, 3, suffix, keyType, &pass)))
        return s;
    uint8_t sv[4][16], encKey[24], macKey[24];
    const uint8_t* a = pass.rndA;
    const uint8_t* b = pass.rndB;
    const bool aes128 = keyType == KEY_TYPE_AES128;
    // The first two vectors make the encryption key, the last two the MAC key. Offset 11 reads
    // bytes 11 to 15 and offset 4 reads bytes 4 to 8, so these need the 16-byte random numbers.
    sessionVector(a, b, 11, 4, aes128 ? 0x81 : 0x83, sv[0]);
    sessionVector(a, b, 10, 5, 0x84, sv[1]);
    sessionVector(a, b, 7, 0, aes128 ? 0x82 : 0x85, sv[2]);
    sessionVector(a, b, 6, 1, 0x86, sv[3]);
    // Both keys must be derived before macKey is loaded: deriveKey works under the host key in
    // MAC, and that load replaces it.
    s = deriveKey(block->mac, keyType, sv[0], sv[1], encKey);
    if (!s)
        s = deriveKey(block->mac, keyType, sv[2], sv[3], macKey);
    if (!s)
        s = loadWithZeroIv(block->enc, encKey, keyType);
    if (!s)
        s = loadWithZeroIv(block->mac, macKey, keyType);
    OPENSSL_cleanse(encKey, sizeof encKey);
    OPENSSL_cleanse(macKey, sizeof macKey);
    OPENSSL_cleanse(&pass, sizeof pass);
    if (s)
        return s;
    // Reached only with both session keys loaded, so a failed authentication leaves the earlier
    // counter and mode as they were.
    block->commandCounter = 0;
    block->hostAuthMode = mode;
    return 0;
}

} // namespace

namespace samhw {

bool valid(const HwSam* block) { return rlBlockIdOf(block) == rlBlockId(RL_COMP_HW, HW_IMPL_SAM); }

uint16_t truncatedCmac(Crypto* mac, const uint8_t* input16, uint8_t* out8)
{
    uint8_t full[16];
    uint8_t length = 0;
    const uint16_t s = crypto_cmac(mac, CRYPTO_MAC_CMAC, input16, 16, full, &length);
    if (s)
        return s;
    // Keeps the odd-numbered bytes of the CMAC: out8[0] is full[1], out8[1] is full[3], out8[7] is
    // full[15].
    for (int i = 0; i < 8; ++i)
        out8[i] = full[2 * i + 1];
    return 0;
}

} // namespace samhw

uint16_t samMapStatusWord(uint16_t sw)
{
    for (const StatusRow& row : STATUS_WORDS)
        if (sw >= row.first && sw <= row.last)
            return status(row.code);
    return INTERNAL;
}

uint16_t samTransceive(HwSam* block, uint16_t option, const uint8_t* bytes, uint16_t length, uint8_t** answer,
                       uint16_t* answerLength)
{
    if (!valid(block))
        return INVALID_BLOCK;
    // With bit 14 clear a new command starts: whatever was buffered is dropped, and the piece must
    // hold at least CLA, INS, P1 and P2. With bit 14 set, a command must already be under
    // assembly.
    if (!(option & SAM_LAST)) {
        if (length < 4)
            return INVALID_PARAMETER;
        block->bufferedLength = 0;
    } else if (block->bufferedLength == 0) {
        return INTERNAL;
    }
    if (uint32_t(block->bufferedLength) + length > block->txSize)
        return status(RL_BUFFER_OVERFLOW);
    if (length)
        std::memcpy(block->txBuffer + block->bufferedLength, bytes, length);
    block->bufferedLength = uint16_t(block->bufferedLength + length);
    if (option & SAM_FIRST)
        return 0;

    uint8_t* tx = block->txBuffer;
    tx[0] |= block->channel;
    uint16_t commandLength = block->bufferedLength;
    // The count is cleared before anything is sent, so a failed exchange leaves no half-built
    // command; a further append without a new start gets INTERNAL.
    block->bufferedLength = 0;
    uint16_t s = 0;
    if (block->generation == 1 && (s = gen1ProtectCommand(block, &commandLength)))
        return s;
    // The command's header stays readable for the answer check.
    uint8_t header[5] = {};
    std::memcpy(header, tx, std::min<uint16_t>(commandLength, 5));
    const uint16_t offset = answerOffset(block, commandLength);
    if (offset >= block->rxSize)
        return status(RL_BUFFER_OVERFLOW);
    uint8_t* rx = block->rxBuffer + offset;
    uint16_t received = 0;
    if ((s = sam_bus_exchange(block->bus, 0, tx, commandLength, uint16_t(block->rxSize - offset), rx, &received)))
        return s;
    if (received < 2) {
        clearSession(block);
        return LENGTH;
    }
    if (block->generation == 2) {
        // On a bare 0x6A84 from generation 2 the host drops its session keys and session fields.
        // The word has no row in STATUS_WORDS, so the caller sees INTERNAL.
        if (received == 2 && rx[0] == 0x6A && rx[1] == 0x84) {
            crypto_invalidate_key(block->enc);
            crypto_invalidate_key(block->mac);
            clearSession(block);
        }
    } else if ((s = gen1CheckAnswer(block, header, rx, &received))) {
        return s;
    }
    // The status word is the last two bytes, high byte first. It is read only now because
    // gen1CheckAnswer gets the length by pointer and can change it.
    const uint16_t sw = uint16_t(rx[received - 2] << 8 | rx[received - 1]);
    const uint16_t dataLength = uint16_t(received - 2);
    // 0x9003 stores 3. With 0x90DF the value comes from the data instead: one byte is taken as it
    // is, two as high and low byte, so 01 02 gives 0x0102.
    if (sw >= 0x9001 && sw <= 0x9007)
        block->additionalInfo = sw & 0xFF;
    else if (sw == 0x90DF && dataLength >= 1)
        block->additionalInfo = dataLength == 1 ? rx[0] : uint16_t(rx[0] << 8 | rx[1]);
    // Both outputs are set before the status is mapped, so two-step commands can read the data
    // that come with 0x90AF. The bytes must be used or copied before the next exchange overwrites
    // the buffer.
    if (answer)
        *answer = rx;
    if (answerLength)
        *answerLength = dataLength;
    return samMapStatusWord(sw);
}

uint16_t samSetLc(HwSam* block)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (block->bufferedLength < 5)
        return INTERNAL;
    // Counts what stands behind the five header bytes, so it has to run before Le is appended: 24
    // buffered bytes give Lc 19.
    block->txBuffer[4] = uint8_t(block->bufferedLength - 5);
    return 0;
}

uint16_t samSetP2(HwSam* block, uint8_t value)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (block->bufferedLength < 4)
        return INTERNAL;
    block->txBuffer[3] = value;
    return 0;
}

uint16_t samDetect(HwSam* block)
{
    if (!valid(block))
        return INVALID_BLOCK;
    uint8_t version[SAM_VERSION_MAX];
    uint8_t length = 0;
    uint16_t s = samReadVersion(block, version, &length);
    if (s)
        return s;
    // A 31-byte version names the generation in its last byte; a 30-byte one has no such byte and
    // counts as generation 1.
    if (length == 31) {
        if (version[30] == 0xA1)
            block->generation = 1;
        else if (version[30] == 0xA2)
            block->generation = 2;
        else
            return status(RL_INTERFACE);
    } else if (length == 30) {
        block->generation = 1;
    } else {
        return LENGTH;
    }
    std::memcpy(block->samUid, version + 14, 7);
    // A SAM still locked refuses to show its key entries (conditions of use):
    // the flag then stays as it was, so that detection can come before the
    // host authentication that unlocks it.
    uint8_t entry[SAM_KEY_ENTRY_MAX];
    s = samReadKeyEntry(block, 0, entry, &length);
    if (s == status(0x99))
        return 0;
    if (s)
        return s;
    if (length < 2)
        return LENGTH;
    // The configuration byte sits at a different distance from the end: in a 13-byte entry it is
    // entry[12] for generation 1 and entry[11] for generation 2.
    const uint8_t configuration = block->generation == 1 ? entry[length - 1] : entry[length - 2];
    if (configuration & 0x01)
        block->entry0Mac = 1;
    return 0;
}

uint16_t samHostAuthenticate(HwSam* block, uint8_t mode, uint16_t hostKeyNumber, uint16_t hostKeyVersion,
                             uint8_t samKeyNumber, uint8_t samKeyVersion, const uint8_t* divInput, uint8_t divLength)
{
    if (!valid(block))
        return INVALID_BLOCK;
    switch (block->generation) {
    case 1:
        return gen1HostAuthenticate(block, mode, hostKeyNumber, hostKeyVersion, samKeyNumber, samKeyVersion, divInput,
                                    divLength);
    case 2:
        if (divLength)
            return INVALID_PARAMETER;
        return gen2HostAuthenticate(block, mode, hostKeyNumber, hostKeyVersion, samKeyNumber, samKeyVersion);
    default:
        return INVALID_BLOCK;
    }
}

uint16_t samUnlock(HwSam* block, uint8_t p1, uint16_t keyNumber, uint16_t keyVersion, uint8_t samKeyNumber,
                   uint8_t samKeyVersion, const uint8_t* extra, uint32_t value)
{
    if (!valid(block))
        return INVALID_BLOCK;
    uint16_t keyType = KEY_TYPE_NONE;
    uint16_t s = loadAesHostKey(block, keyNumber, keyVersion, &keyType);
    if (s)
        return s;
    if (p1 > 3)
        return INVALID_PARAMETER;
    uint8_t first[5] = {samKeyNumber, samKeyVersion};
    uint8_t firstLength = 2;
    if (p1 == 2) {
        first[2] = extra[0];
        first[3] = extra[1];
        firstLength = 4;
    } else if (p1 == 3) {
        // The low three bytes go out lowest first, so 0x012345 becomes 45 23 01; the top byte is
        // not sent.
        for (int i = 0; i < 3; ++i)
            first[2 + i] = uint8_t(value >> (8 * i));
        firstLength = 5;
    }
    // Bytes of first that were not filled are zero, so the suffix repeats just what was sent: P1 0
    // gives 00 00 00 00, P1 2 gives 02, the two extra bytes and 00.
    const uint8_t suffix[4] = {p1, first[2], first[3], first[4]};
    ThreePass pass{};
    s = aesThreePass(block, 0x10, p1, first, firstLength, suffix, keyType, &pass);
    OPENSSL_cleanse(&pass, sizeof pass);
    // The passes leave the host key in MAC and Ke in ENC, and neither is a session key. Both are
    // dropped whatever the result, so a host session held before is gone too.
    crypto_invalidate_key(block->enc);
    crypto_invalidate_key(block->mac);
    return s;
}

uint16_t samResetAuthentication(HwSam* block, uint8_t option)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t command[4] = {0x80, 0xCA, uint8_t(block->generation == 2 ? option : 0), 0x00};
    const uint16_t s = samTransceive(block, SAM_WHOLE, command, 4, nullptr, nullptr);
    if (option & 0x01) {
        block->encryptionOff = 1;
    } else {
        crypto_invalidate_key(block->enc);
        // The mode is tested here before it is reset below: generation 1 keeps its MAC key unless
        // bit 1 of the mode was set. All this happens even when the SAM reported an error.
        if (block->generation == 2 || (block->hostAuthMode & 0x02))
            crypto_invalidate_key(block->mac);
        clearSession(block);
        block->hostAuthMode = 0;
    }
    return s;
}
