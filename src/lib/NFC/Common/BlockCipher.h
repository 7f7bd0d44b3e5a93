#pragma once
// One-shot block cipher run over OpenSSL's EVP interface, without padding:
// the data must be whole blocks. Internal to the card cryptography.
#include <cstdint>
#include <vector>

#include <openssl/evp.h>

namespace NFC::detail {

// Empty result when the cipher cannot be set up with this key or IV.
std::vector<uint8_t> runCipher(const EVP_CIPHER* cipher, const std::vector<uint8_t>& key,
                               const uint8_t* iv, const std::vector<uint8_t>& data, bool encrypt);

// Data filled up with 0x00 bytes to a multiple of the block size.
std::vector<uint8_t> zeroFill(const std::vector<uint8_t>& data, size_t blockSize);

} // namespace NFC::detail
