/*
 * Selects the cipher for the current mode from tables of member function pointers, and holds the
 * 3DES ciphers and the stateless byte helpers. The ciphers share m_key and m_iv, and since m_iv
 * carries over from one call to the next, the order of calls on an object affects the result. A
 * mode that a table lacks is logged and gives an empty result, leaving the chain as it was.
 */
#include "Common/NFCCrypto.h"

#include "Common/TDes.h"
#include "Log.h"
#include "Random.h"

#include <exception>
#include <memory>

namespace NFC {

const Crypto::Bytes Crypto::const_Rb{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x87};

const std::map<Crypto::Mode, Crypto::Cipher> Crypto::m_encryptors{
    {CBC_3DES, &Crypto::encrypt_CBC_3DES},
    {CBC_AES128, &Crypto::encrypt_CBC_AES128},
};

const std::map<Crypto::Mode, Crypto::Cipher> Crypto::m_decryptors{
    {CBC_3DES, &Crypto::decrypt_CBC_3DES},
    {CBC_AES128, &Crypto::decrypt_CBC_AES128},
};

// 3DES decipherment never unpads, so it serves both tables.
const std::map<Crypto::Mode, Crypto::Cipher> Crypto::m_rawDecryptors{
    {CBC_3DES, &Crypto::decrypt_CBC_3DES},
    {CBC_AES128, &Crypto::decryptRaw_CBC_AES128},
};

Crypto::Crypto() : Crypto(CBC_AES128, Bytes(16, 0x00)) {}

Crypto::Crypto(Mode mode, const Bytes& key)
{
    init(mode, key);
}

void Crypto::init(Mode mode, const Bytes& key)
{
    m_mode = mode;
    m_key = key;
    // A new key must not continue the old key's chain. Sixteen bytes serve both modes, as 3DES
    // uses just the first 8.
    m_iv.assign(16, 0x00);
}

Crypto::Bytes Crypto::encrypt(const Bytes& data)
{
    const auto it = m_encryptors.find(m_mode);
    if (it == m_encryptors.end()) {
        ::Log::error("[Crypto] Encryption not supported in this mode: %d", static_cast<int>(m_mode));
        return {};
    }
    return (this->*(it->second))(data);
}

Crypto::Bytes Crypto::decrypt(const Bytes& data)
{
    const auto it = m_decryptors.find(m_mode);
    if (it == m_decryptors.end()) {
        ::Log::error("[Crypto] Decryption not supported in this mode: %d", static_cast<int>(m_mode));
        return {};
    }
    return (this->*(it->second))(data);
}

Crypto::Bytes Crypto::decryptRaw(const Bytes& data)
{
    const auto it = m_rawDecryptors.find(m_mode);
    if (it == m_rawDecryptors.end()) {
        ::Log::error("[Crypto] Decryption not supported in this mode: %d", static_cast<int>(m_mode));
        return {};
    }
    return (this->*(it->second))(data);
}

Crypto::Bytes Crypto::encrypt_CBC_3DES(const Bytes& data)
{
    Bytes out;
    TDES::encryptCBC(m_key, data, out, &m_iv);
    return out;
}

Crypto::Bytes Crypto::decrypt_CBC_3DES(const Bytes& data)
{
    Bytes out;
    TDES::decryptCBC(m_key, data, out, &m_iv);
    return out;
}

Crypto::Bytes Crypto::rotateLeft(const Bytes& data, size_t n)
{
    // With n = 1, 01 02 03 04 becomes 02 03 04 01.
    if (n >= data.size())
        return data;
    Bytes out(data.begin() + static_cast<long>(n), data.end());
    out.insert(out.end(), data.begin(), data.begin() + static_cast<long>(n));
    return out;
}

Crypto::Bytes Crypto::rotateRight(const Bytes& data, size_t n)
{
    // Turning right by n equals turning left by size - n: 16 bytes right by 1 is left by 15. The
    // check keeps the subtraction from wrapping below zero, and n = 0 turns into a full left turn,
    // which rotateLeft returns as a copy.
    if (n >= data.size())
        return data;
    return rotateLeft(data, data.size() - n);
}

Crypto::Bytes Crypto::concat(const Bytes& a, const Bytes& b)
{
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Crypto::Bytes Crypto::XOR(const uint8_t* a, const uint8_t* b, size_t n)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = a[i] ^ b[i];
    return out;
}

Crypto::Bytes Crypto::pad(const Bytes& data, size_t blockSize)
{
    if (blockSize == 0 || data.size() % blockSize == 0)
        return data;
    Bytes out(data);
    out.push_back(0x80);
    // For 10 bytes and 8-byte blocks, 0x80 is byte 11 and the target is (10 / 8 + 1) * 8 = 16, so
    // five zeros follow. With 15 bytes the 0x80 already fills the block and nothing is added.
    out.resize((data.size() / blockSize + 1) * blockSize, 0x00);
    return out;
}

Crypto::Bytes Crypto::unpad(const Bytes& data, size_t blockSize)
{
    if (data.empty() || blockSize == 0 || data.size() % blockSize != 0)
        return data;
    size_t i = data.size();
    // For 41 42 80 00 and 4-byte blocks the scan stops at i = 3, finds 0x80 in data[2] and leaves
    // 41 42.
    while (i > 0 && data[i - 1] == 0x00)
        --i;
    // i == 0: all zero; i == 1: the 0x80 would be the very first byte.
    if (i <= 1 || data[i - 1] != 0x80)
        return data;
    return Bytes(data.begin(), data.begin() + static_cast<long>(i - 1));
}

Crypto::Bytes Crypto::random(size_t n)
{
    Bytes out;
    try {
        // Repeats until at least n bytes are there; the resize below drops any surplus. For n = 0
        // the generator is not called.
        while (out.size() < n)
            Random::generate(out);
    } catch (const std::exception& e) {
        ::Log::error("[Crypto] No random bytes: %s", e.what());
        return {};
    }
    out.resize(n);
    return out;
}

} // namespace NFC
