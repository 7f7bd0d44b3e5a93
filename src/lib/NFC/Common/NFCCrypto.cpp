#include "Common/NFCCrypto.h"

#include "Common/BlockCipher.h"
#include "Common/TDes.h"
#include "Log.h"
#include "Random.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <exception>
#include <memory>

namespace NFC {

namespace {

constexpr size_t aesBlock = 16;

const EVP_CIPHER* aesCbcFor(size_t keyLength)
{
    switch (keyLength) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

// The first 16 bytes of the chaining value (zero-filled should it be shorter).
Crypto::Bytes aesChain(const Crypto::Bytes& iv)
{
    Crypto::Bytes chain(iv.begin(), iv.begin() + static_cast<long>(std::min(iv.size(), aesBlock)));
    chain.resize(aesBlock, 0x00);
    return chain;
}

struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

} // namespace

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

Crypto::Bytes Crypto::encrypt_CBC_AES128(const Bytes& data)
{
    if (data.empty())
        return {};
    const Bytes out = detail::runCipher(aesCbcFor(m_key.size()), m_key, aesChain(m_iv).data(),
                                        pad(data, aesBlock), true);
    if (!out.empty())
        m_iv.assign(out.end() - aesBlock, out.end());
    return out;
}

Crypto::Bytes Crypto::decryptRaw_CBC_AES128(const Bytes& data)
{
    if (data.empty())
        return {};
    // A trailing partial block is deciphered zero-filled and cut back.
    const Bytes input = detail::zeroFill(data, aesBlock);
    Bytes out = detail::runCipher(aesCbcFor(m_key.size()), m_key, aesChain(m_iv).data(), input, false);
    if (out.empty())
        return {};
    out.resize(data.size());
    m_iv.assign(input.end() - aesBlock, input.end());
    return out;
}

Crypto::Bytes Crypto::decrypt_CBC_AES128(const Bytes& data)
{
    const Bytes plain = decryptRaw_CBC_AES128(data);
    return plain.size() % aesBlock == 0 ? unpad(plain, aesBlock) : plain;
}

Crypto::Bytes Crypto::CMAC(const Bytes& data, const Bytes& key)
{
    const char* cipher = key.size() == 32 ? "AES-256-CBC" : key.size() == 24 ? "AES-192-CBC" : "AES-128-CBC";
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_CMAC, nullptr));
    if (!mac)
        return {};
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx)
        return {};
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>(cipher), 0),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(EVP_MAX_BLOCK_LENGTH);
    size_t length = 0;
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1)
        return {};
    out.resize(length);
    return out;
}

Crypto::Bytes Crypto::MACt(const Bytes& data, const Bytes& key)
{
    const Bytes mac = CMAC(data, key);
    Bytes out;
    for (size_t i = 1; i < mac.size(); i += 2)
        out.push_back(mac[i]);
    return out;
}

Crypto::Bytes Crypto::rotateLeft(const Bytes& data, size_t n)
{
    if (n >= data.size())
        return data;
    Bytes out(data.begin() + static_cast<long>(n), data.end());
    out.insert(out.end(), data.begin(), data.begin() + static_cast<long>(n));
    return out;
}

Crypto::Bytes Crypto::rotateRight(const Bytes& data, size_t n)
{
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
    out.resize((data.size() / blockSize + 1) * blockSize, 0x00);
    return out;
}

Crypto::Bytes Crypto::unpad(const Bytes& data, size_t blockSize)
{
    if (data.empty() || blockSize == 0 || data.size() % blockSize != 0)
        return data;
    size_t i = data.size();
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
