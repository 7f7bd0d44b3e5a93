#pragma once
// Stateless DES and 3DES over byte vectors (OpenSSL underneath).
//
// Keys: 8 bytes single DES (ECB only), 16 bytes two-key 3DES (K1 K2 K1),
// 24 bytes three-key 3DES. Parity bits and weak keys are not checked. Data
// are processed in 8-byte blocks, a short last block filled with 0x00.
// Every operation returns false for a key length it does not accept and then
// leaves its output empty.
#include <cstdint>
#include <string>
#include <vector>

class TDES {
public:
    using Bytes = std::vector<uint8_t>;

    // out: whole enciphered blocks.
    static bool encryptECB(const Bytes& key, const Bytes& data, Bytes& out);
    static bool encryptECB(const Bytes& key, const std::string& text, Bytes& out);
    // out: as long as data.
    static bool decryptECB(const Bytes& key, const Bytes& data, Bytes& out);
    // Deciphered bytes without their trailing 0x00 bytes; text is untouched on failure.
    static bool decryptECB(const Bytes& key, const Bytes& data, std::string& text);

    // 16- or 24-byte keys only. With iv, the chaining value starts from it
    // (normalised in place to 8 bytes, even when the key is refused) and the
    // final chaining value is written back; without, it starts from zero.
    static bool encryptCBC(const Bytes& key, const Bytes& data, Bytes& out, Bytes* iv = nullptr);
    static bool decryptCBC(const Bytes& key, const Bytes& data, Bytes& out, Bytes* iv = nullptr);

#ifdef ORSINE_BUILD
    // Orsine's build. Raw 24-byte three-key forms, which cannot fail:
    // zero-filled 8-byte blocks appended to `out` / deciphered into `text`
    // (trailing zero bytes kept).
    static void encryptECB(const uint8_t* key, const std::string& text, Bytes& out);
    static void decryptECB(const uint8_t* key, const Bytes& data, std::string& text);
    // The CBC forms above over a text; the decipherment drops trailing zero
    // bytes (never the first byte).
    static bool encryptCBC(const Bytes& key, const std::string& text, Bytes& out, Bytes* iv = nullptr);
    static bool decryptCBC(const Bytes& key, const Bytes& data, std::string& text, Bytes* iv = nullptr);
#endif
};
