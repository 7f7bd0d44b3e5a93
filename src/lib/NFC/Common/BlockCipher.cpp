/*
 * Runs a whole buffer through a fresh OpenSSL context; in a block mode a partial last block gives
 * an empty result, which zeroFill avoids by rounding the data up beforehand.
 */
#include "Common/BlockCipher.h"

#include <memory>

namespace NFC::detail {

namespace {
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
} // namespace

std::vector<uint8_t> runCipher(const EVP_CIPHER* cipher, const std::vector<uint8_t>& key,
                               const uint8_t* iv, const std::vector<uint8_t>& data, bool encrypt)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // EVP takes the key as a bare pointer and reads the cipher's key length from it, so a shorter
    // vector would be read past its end.
    if (!ctx || !cipher || static_cast<int>(key.size()) != EVP_CIPHER_get_key_length(cipher))
        return {};
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv, encrypt ? 1 : 0, nullptr) != 1)
        return {};
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

    std::vector<uint8_t> out(data.size() + static_cast<size_t>(EVP_CIPHER_get_block_size(cipher)));
    int written = 0;
    int last = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1)
        return {};
    out.resize(static_cast<size_t>(written + last));
    return out;
}

std::vector<uint8_t> zeroFill(const std::vector<uint8_t>& data, size_t blockSize)
{
    std::vector<uint8_t> filled(data);
    // Integer division rounds up: with 16-byte blocks, 17 bytes give (17 + 15) / 16 * 16 = 32,
    // while 16 and 0 stay as they are. blockSize must not be 0.
    filled.resize((data.size() + blockSize - 1) / blockSize * blockSize, 0x00);
    return filled;
}

} // namespace NFC::detail
