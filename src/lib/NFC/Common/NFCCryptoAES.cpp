// The AES ciphers and the CMAC of the card cryptography, over OpenSSL. Kept
// apart from NFCCrypto.cpp because Orsine's build has its own AES.
#include "Common/NFCCrypto.h"

#include "Common/BlockCipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

namespace NFC {

namespace {

constexpr size_t aesBlock = 16;

// The key length picks the cipher, so CBC_AES128 also runs AES-192 and AES-256. Another length
// gives nullptr, which the callers pass on to runCipher as it is.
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

Crypto::Bytes Crypto::encrypt_CBC_AES128(const Bytes& data)
{
    // pad leaves empty data empty, so there would be no cipher block to take the next IV from.
    if (data.empty())
        return {};
    const Bytes out = detail::runCipher(aesCbcFor(m_key.size()), m_key, aesChain(m_iv).data(),
                                        pad(data, aesBlock), true);
    // The last cipher block becomes the next call's IV, so two calls on whole blocks give the same
    // bytes as one call on the joined data. An empty result means failure and leaves the chain
    // unmoved.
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
    // CBC decryption chains the ciphertext, so the next IV comes from the input and not from the
    // plaintext. For 20 bytes, the input is filled to 32, the output is cut back to 20, and m_iv
    // takes filled bytes 16 to 31.
    m_iv.assign(input.end() - aesBlock, input.end());
    return out;
}

Crypto::Bytes Crypto::decrypt_CBC_AES128(const Bytes& data)
{
    const Bytes plain = decryptRaw_CBC_AES128(data);
    // The plaintext is as long as the input, so a 20-byte input skips unpadding. A failed
    // decipherment arrives empty, and unpad hands it back empty.
    return plain.size() % aesBlock == 0 ? unpad(plain, aesBlock) : plain;
}

Crypto::Bytes Crypto::CMAC(const Bytes& data, const Bytes& key)
{
    // Lengths other than 24 and 32 all select the AES-128 name.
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
    // A 16-byte MAC shrinks to 8 bytes. When CMAC fails, mac is empty, the loop does not run and
    // the caller gets an empty result as well.
    for (size_t i = 1; i < mac.size(); i += 2)
        out.push_back(mac[i]);
    return out;
}

} // namespace NFC
