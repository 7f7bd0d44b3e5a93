#include "Common/TDes.h"

#include "Common/BlockCipher.h"

#include <optional>

using NFC::detail::runCipher;
using NFC::detail::zeroFill;

namespace {

constexpr size_t blockSize = 8;

// Every accepted key as the 24 bytes K1 K2 K3 of three-key 3DES: single DES is
// 3DES with K1 = K2 = K3 and two-key 3DES has K3 = K1. This keeps all work in
// OpenSSL's default provider (plain DES lives in the legacy one).
std::optional<TDES::Bytes> tripleKey(const TDES::Bytes& key, bool allowSingle)
{
    TDES::Bytes k;
    switch (key.size()) {
    case 8:
        if (!allowSingle)
            return std::nullopt;
        for (int i = 0; i < 3; ++i)
            k.insert(k.end(), key.begin(), key.end());
        return k;
    case 16:
        k = key;
        k.insert(k.end(), key.begin(), key.begin() + 8);
        return k;
    case 24:
        return key;
    default:
        return std::nullopt;
    }
}

bool ecb(const TDES::Bytes& key, const TDES::Bytes& data, TDES::Bytes& out, bool encrypt)
{
    out.clear();
    const auto k = tripleKey(key, true);
    if (!k)
        return false;
    if (data.empty())
        return true;
    out = runCipher(EVP_des_ede3_ecb(), *k, nullptr, zeroFill(data, blockSize), encrypt);
    if (out.empty())
        return false;
    // Deciphering gives back as many bytes as came in.
    if (!encrypt)
        out.resize(data.size());
    return true;
}

bool cbc(const TDES::Bytes& key, const TDES::Bytes& data, TDES::Bytes& out, TDES::Bytes* iv, bool encrypt)
{
    TDES::Bytes chain(blockSize, 0x00);
    if (iv) {
        iv->resize(blockSize, 0x00);
        chain = *iv;
    }
    out.clear();
    const auto k = tripleKey(key, false);
    if (!k)
        return false;
    if (data.empty())
        return true;

    const TDES::Bytes input = zeroFill(data, blockSize);
    out = runCipher(EVP_des_ede3_cbc(), *k, chain.data(), input, encrypt);
    if (out.empty())
        return false;
    // The next chaining value is the last ciphertext block.
    const TDES::Bytes& cipherText = encrypt ? out : input;
    if (iv)
        iv->assign(cipherText.end() - blockSize, cipherText.end());
    if (!encrypt)
        out.resize(data.size());
    return true;
}

} // namespace

bool TDES::encryptECB(const Bytes& key, const Bytes& data, Bytes& out)
{
    return ecb(key, data, out, true);
}

bool TDES::encryptECB(const Bytes& key, const std::string& text, Bytes& out)
{
    return ecb(key, Bytes(text.begin(), text.end()), out, true);
}

bool TDES::decryptECB(const Bytes& key, const Bytes& data, Bytes& out)
{
    return ecb(key, data, out, false);
}

bool TDES::decryptECB(const Bytes& key, const Bytes& data, std::string& text)
{
    Bytes plain;
    if (!ecb(key, data, plain, false))
        return false;
    while (!plain.empty() && plain.back() == 0x00)
        plain.pop_back();
    text.assign(plain.begin(), plain.end());
    return true;
}

bool TDES::encryptCBC(const Bytes& key, const Bytes& data, Bytes& out, Bytes* iv)
{
    return cbc(key, data, out, iv, true);
}

bool TDES::decryptCBC(const Bytes& key, const Bytes& data, Bytes& out, Bytes* iv)
{
    return cbc(key, data, out, iv, false);
}
