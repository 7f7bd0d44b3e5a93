// Orsine's card cryptography: AES-128 as plain functions that keep their key
// and IV position between calls, the CBC chain of NFC::Crypto over them, a
// CMAC of its own and the 16-byte padding and XOR forms. The block cipher
// itself is OpenSSL's AES-128.
#include "Common/NFCCrypto.h"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "Common/BlockCipher.h"
#include "Random.h"

namespace {

constexpr size_t BLOCK = 16;

// The module-wide state of the plain functions.
std::vector<uint8_t> g_key(BLOCK, 0x00);
// Points into a caller's buffer and is no copy. That memory must stay alive and unchanged until
// the next CBC call that passes no IV of its own.
const uint8_t* g_iv = nullptr;

// A null key keeps the one set last, which is all zeros at the start; any other pointer must lead
// to 16 bytes.
void setKey(const uint8_t* key)
{
    if (key)
        g_key.assign(key, key + BLOCK);
}

// Replaces one block in place. If the cipher gives back anything but 16 bytes, the block keeps its
// old content.
void cipherBlock(uint8_t* block, bool encrypt)
{
    const std::vector<uint8_t> in(block, block + BLOCK);
    const std::vector<uint8_t> out = NFC::detail::runCipher(EVP_aes_128_ecb(), g_key, nullptr, in, encrypt);
    if (out.size() == BLOCK)
        std::memcpy(block, out.data(), BLOCK);
}

} // namespace

// Copies length bytes but enciphers just the first 16, so longer input needs one call per block.
void AES_ECB_encrypt(const uint8_t* input, const uint8_t* key, uint8_t* output, uint32_t length)
{
    std::memcpy(output, input, length);
    setKey(key);
    cipherBlock(output, true);
}

void AES_ECB_decrypt(const uint8_t* input, const uint8_t* key, uint8_t* output, uint32_t length)
{
    std::memcpy(output, input, length);
    setKey(key);
    cipherBlock(output, false);
}

// The XOR with the previous cipher block is done in the input buffer, which is therefore
// overwritten. Only whole blocks are handled: a length of 40 processes 32 bytes.
void AES_CBC_encrypt_buffer(uint8_t* output, uint8_t* input, uint32_t length, const uint8_t* key, const uint8_t* iv)
{
    setKey(key);
    if (iv)
        g_iv = iv;
    for (uint32_t at = 0; at + BLOCK <= length; at += BLOCK) {
        for (size_t i = 0; i < BLOCK; ++i)
            input[at + i] ^= g_iv ? g_iv[i] : 0;
        std::memcpy(output + at, input + at, BLOCK);
        cipherBlock(output + at, true);
        // Lets a later call with a null IV carry on the chain from this block.
        g_iv = output + at;
    }
}

// Input and output must be separate buffers: each cipher block is still needed, unchanged, to XOR
// the block after it.
void AES_CBC_decrypt_buffer(uint8_t* output, uint8_t* input, uint32_t length, const uint8_t* key, const uint8_t* iv)
{
    setKey(key);
    if (iv)
        g_iv = iv;
    for (uint32_t at = 0; at + BLOCK <= length; at += BLOCK) {
        std::memcpy(output + at, input + at, BLOCK);
        cipherBlock(output + at, false);
        for (size_t i = 0; i < BLOCK; ++i)
            output[at + i] ^= g_iv ? g_iv[i] : 0;
        g_iv = input + at;
    }
}

namespace NFC {

namespace {

// Only the first 16 key bytes count (zero-filled should there be fewer).
Crypto::Bytes key16(const Crypto::Bytes& key)
{
    Crypto::Bytes k(key.begin(), key.begin() + static_cast<long>(std::min(key.size(), BLOCK)));
    k.resize(BLOCK, 0x00);
    return k;
}

} // namespace

// The last cipher block stays in m_iv, so a second call on the same object continues the chain
// instead of starting afresh.
Crypto::Bytes Crypto::encrypt_CBC_AES128(const Bytes& data)
{
    const Bytes key = key16(m_key);
    Bytes plain = pad(data);
    Bytes out(plain.size());
    m_iv.resize(BLOCK, 0x00);
    for (size_t at = 0; at < plain.size(); at += BLOCK) {
        // Passing key and IV for each block makes the result independent of what earlier plain
        // calls left behind. It also replaces the module-wide key that a later null-key call would
        // use.
        AES_CBC_encrypt_buffer(out.data() + at, plain.data() + at, BLOCK, key.data(), m_iv.data());
        m_iv.assign(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + BLOCK));
    }
    return out;
}

// Leaves the padding in place and drops an incomplete last block, so 40 bytes give 32. The copy is
// needed because the plain function takes a writable input.
Crypto::Bytes Crypto::decryptRaw_CBC_AES128(const Bytes& data)
{
    const Bytes key = key16(m_key);
    Bytes input = data;
    input.resize(data.size() / BLOCK * BLOCK);  // whole blocks only
    Bytes out(input.size());
    m_iv.resize(BLOCK, 0x00);
    for (size_t at = 0; at < input.size(); at += BLOCK) {
        AES_CBC_decrypt_buffer(out.data() + at, input.data() + at, BLOCK, key.data(), m_iv.data());
        // The next IV is the cipher block, not the decrypted one.
        m_iv.assign(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + BLOCK));
    }
    return out;
}

Crypto::Bytes Crypto::decrypt_CBC_AES128(const Bytes& data)
{
    return unpad(decryptRaw_CBC_AES128(data));
}

// Goes from the last byte to the first, as each byte's top bit becomes the lowest bit of the byte
// before it. The top bit of byte 0 is lost, so generateSubKey tests it separately. Input needs 16
// bytes and must not be the output, which is cleared first.
void Crypto::leftShiftOneBit(const Bytes& input, Bytes& output)
{
    output.assign(BLOCK, 0x00);
    uint8_t overflow = 0;
    for (int i = int(BLOCK) - 1; i >= 0; --i) {
        output[size_t(i)] = uint8_t(input[size_t(i)] << 1) | overflow;
        overflow = (input[size_t(i)] & 0x80) ? 1 : 0;
    }
}

// Both inputs need 16 bytes, and neither may be the output, since that is emptied before they are
// read.
void Crypto::XOR(const Bytes& a, const Bytes& b, Bytes& output)
{
    output.clear();
    for (size_t i = 0; i < BLOCK; ++i)
        output.push_back(a[i] ^ b[i]);
}

// Derives the two CMAC subkeys from the enciphered zero block. Each is a one-bit left shift of the
// value before it, with const_Rb folded in when the shift pushed out a 1.
void Crypto::generateSubKey(const Bytes& key, Bytes& K1, Bytes& K2)
{
    Crypto aes(AES128_CBC, key);
    const Bytes L = aes.encrypt(Bytes(BLOCK, 0x00));
    Bytes shifted;
    leftShiftOneBit(L, shifted);
    if (L[0] & 0x80)
        XOR(shifted, const_Rb, K1);
    else
        K1 = shifted;
    // K2 is made from K1, not from L, so the order matters.
    leftShiftOneBit(K1, shifted);
    if (K1[0] & 0x80)
        XOR(shifted, const_Rb, K2);
    else
        K2 = shifted;
}

// Only the last block is treated specially. With 20 bytes there are two blocks and lastAt is 16:
// the remaining 4 bytes get 0x80 and 11 zeros, then K2. With 32 bytes the second block is full and
// takes K1.
Crypto::Bytes Crypto::CMAC(const Bytes& data, const Bytes& key)
{
    Bytes K1, K2;
    generateSubKey(key, K1, K2);
    // Empty data still counts as one block, made up of padding alone.
    const size_t blocks = data.empty() ? 1 : (data.size() + BLOCK - 1) / BLOCK;
    const size_t lastAt = (blocks - 1) * BLOCK;
    Bytes last;
    if (!data.empty() && data.size() % BLOCK == 0)
        XOR(Bytes(data.begin() + static_cast<long>(lastAt), data.end()), K1, last);
    else {
        Bytes rest(data.begin() + static_cast<long>(lastAt), data.end());
        rest.push_back(0x80);
        rest.resize(BLOCK, 0x00);
        XOR(rest, K2, last);
    }

    // CBC over the blocks from a zero IV: the last cipher block is the tag.
    Bytes message(data.begin(), data.begin() + static_cast<long>(lastAt));
    message.insert(message.end(), last.begin(), last.end());
    // A fresh object, so no IV from earlier work enters the tag.
    Crypto aes(AES128_CBC, key);
    const Bytes chain = aes.encrypt(message);
    return Bytes(chain.end() - static_cast<long>(BLOCK), chain.end());
}

Crypto::Bytes Crypto::pad(const Bytes& data)
{
    return pad(data, BLOCK);
}

Crypto::Bytes Crypto::unpad(const Bytes& data)
{
    return unpad(data, BLOCK);
}

uint8_t Crypto::random()
{
    uint8_t byte = 0;
    Random::generate(byte);
    return byte;
}

} // namespace NFC
