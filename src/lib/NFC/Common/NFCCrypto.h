#pragma once
// Symmetric cryptography of the card and SAM protocols.
//
// A Crypto object is bound to one mode and key and carries the CBC chaining
// value (IV) from call to call in both directions, so consecutive encrypt and
// decrypt calls on one object form one chain; init() starts a fresh chain.
// The static helpers keep no state.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace NFC {

class Crypto {
public:
    using Bytes = std::vector<uint8_t>;

    // Only CBC_3DES and CBC_AES128 have a cipher; other values make encrypt
    // and decrypt fail with an empty result.
    enum Mode : int {
        CBC_3DES = 7,    // 16- or 24-byte key, 8-byte blocks, IV cut to 8 bytes
        CBC_AES128 = 10, // 16-byte key (24/32 select AES-192/256), 16-byte blocks
        TDES_CBC = CBC_3DES,     // the names of Orsine's build
        AES128_CBC = CBC_AES128,
    };

    // R(128) of the CMAC subkey derivation, for callers deriving subkeys.
    static const Bytes const_Rb;

    Crypto();
    Crypto(Mode mode, const Bytes& key);

    void init(Mode mode, const Bytes& key);
    // A new chain: the IV becomes 16 zero bytes.
    void resetIV() { m_iv.assign(16, 0x00); }

    // 3DES: zero-filled to whole blocks. AES: ISO/IEC 9797-1 method 2 padding
    // when the length is not a whole number of blocks.
    Bytes encrypt(const Bytes& data);
    // 3DES: raw. AES: a whole-block plaintext is unpadded (see unpad), which
    // undoes encrypt's padding.
    Bytes decrypt(const Bytes& data);
    // Like decrypt but never removes anything: for authentication challenges,
    // whose random plaintext may well end in 0x80 00...
    Bytes decryptRaw(const Bytes& data);

    Mode mode() const { return m_mode; }
    const Bytes& key() const { return m_key; }
    const Bytes& iv() const { return m_iv; }

    // AES-CMAC (NIST SP 800-38B); key length picks AES-128/192/256. Empty
    // when no MAC can be computed.
    static Bytes CMAC(const Bytes& data, const Bytes& key);
#ifndef ORSINE_BUILD
    // The bytes at odd positions 1, 3, ..., 15 of the CMAC; 16-byte key.
    static Bytes MACt(const Bytes& data, const Bytes& key);
#endif
    // n >= length (or 0) gives an unchanged copy.
    static Bytes rotateLeft(const Bytes& data, size_t n);
    static Bytes rotateRight(const Bytes& data, size_t n);
    static Bytes concat(const Bytes& a, const Bytes& b);
    // n bytes a[i] ^ b[i]; both ranges must hold n bytes.
    static Bytes XOR(const uint8_t* a, const uint8_t* b, size_t n);
    // 0x80 then zeros up to the next multiple of blockSize; aligned data
    // (also empty) are returned unchanged.
    static Bytes pad(const Bytes& data, size_t blockSize);
    // Removes a trailing 0x80 00... from data of whole blocks; data without
    // such a tail, all-zero data, or a 0x80 in the first byte stay unchanged.
    static Bytes unpad(const Bytes& data, size_t blockSize);
    // n random bytes; empty when the generator fails.
    static Bytes random(size_t n);

#ifdef ORSINE_BUILD
    // Orsine's build: AES-128 CMAC pieces of NIST SP 800-38B, padding fixed
    // at 16-byte blocks and 16-byte XOR. Its AES runs over the plain
    // AES_* functions below, chaining the IV from the last cipher block.
    static void generateSubKey(const Bytes& key, Bytes& K1, Bytes& K2);
    static void leftShiftOneBit(const Bytes& input, Bytes& output);
    static void XOR(const Bytes& a, const Bytes& b, Bytes& output);
    static Bytes pad(const Bytes& data);
    static Bytes unpad(const Bytes& data);
    // One random byte; throws std::runtime_error when the generator fails.
    static uint8_t random();
#endif

private:
    using Cipher = Bytes (Crypto::*)(const Bytes&);

    Bytes encrypt_CBC_3DES(const Bytes& data);
    Bytes decrypt_CBC_3DES(const Bytes& data);
    Bytes encrypt_CBC_AES128(const Bytes& data);
    Bytes decrypt_CBC_AES128(const Bytes& data);
    Bytes decryptRaw_CBC_AES128(const Bytes& data);

    static const std::map<Mode, Cipher> m_encryptors;
    static const std::map<Mode, Cipher> m_decryptors;
    static const std::map<Mode, Cipher> m_rawDecryptors;

    Mode m_mode;
    Bytes m_key;
    Bytes m_iv;
};

} // namespace NFC

#ifdef ORSINE_BUILD
// Orsine's AES-128 (FIPS-197) as plain functions. The key and the IV
// position are kept between calls: a null key keeps the current key, a null
// IV the current IV position. Only whole 16-byte blocks are processed.
void AES_ECB_encrypt(const uint8_t* input, const uint8_t* key, uint8_t* output, uint32_t length);
void AES_ECB_decrypt(const uint8_t* input, const uint8_t* key, uint8_t* output, uint32_t length);
// CBC encryption XORs the caller's input blocks with the IV in place.
void AES_CBC_encrypt_buffer(uint8_t* output, uint8_t* input, uint32_t length, const uint8_t* key, const uint8_t* iv);
void AES_CBC_decrypt_buffer(uint8_t* output, uint8_t* input, uint32_t length, const uint8_t* key, const uint8_t* iv);
#endif
