// Orsine's further TDES and Random forms.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "Common/BlockCipher.h"
#include "Common/TDes.h"
#include "Random.h"

namespace {

constexpr size_t DES_BLOCK = 8;

// key must point to 24 readable bytes, the three DES keys in a row; no length travels with the
// pointer. Data goes through zeroFill first because ECB works on whole 8-byte blocks.
TDES::Bytes rawEcb(const uint8_t* key, const TDES::Bytes& data, bool encrypt)
{
    const TDES::Bytes k(key, key + 24);
    return NFC::detail::runCipher(EVP_des_ede3_ecb(), k, nullptr, NFC::detail::zeroFill(data, DES_BLOCK), encrypt);
}

} // namespace

void TDES::encryptECB(const uint8_t* key, const std::string& text, Bytes& out)
{
    const Bytes cipher = rawEcb(key, Bytes(text.begin(), text.end()), true);
    // Appends, so earlier content of out stays in front of the cipher text.
    out.insert(out.end(), cipher.begin(), cipher.end());
}

void TDES::decryptECB(const uint8_t* key, const Bytes& data, std::string& text)
{
    const Bytes plain = rawEcb(key, data, false);
    // Fill zeros are kept here, unlike in the CBC text form.
    text.append(plain.begin(), plain.end());
}

bool TDES::encryptCBC(const Bytes& key, const std::string& text, Bytes& out, Bytes* iv)
{
    return encryptCBC(key, Bytes(text.begin(), text.end()), out, iv);
}

bool TDES::decryptCBC(const Bytes& key, const Bytes& data, std::string& text, Bytes* iv)
{
    Bytes plain;
    if (!decryptCBC(key, data, plain, iv))
        return false;
    // Strips the zero fill but keeps at least one byte: 41 00 00 gives 41, and 00 00 gives a
    // single 00. Zeros that belonged to the end of the text go too.
    size_t end = plain.size();
    while (end > 1 && plain[end - 1] == 0x00)
        --end;
    text.assign(plain.begin(), plain.begin() + static_cast<long>(end));
    return true;
}

// Straight from the generator: no fixed seed mixed in, no parity forced.
void Random::generate(uint8_t& byte)
{
    if (RAND_bytes(&byte, 1) != 1)
        throw std::runtime_error("RAND_bytes failed");
}

// Writes 8 bytes, so out must have room for them; a pointer argument selects this form, not the
// one-byte one.
void Random::generate(uint8_t* out)
{
    if (RAND_bytes(out, 8) != 1)
        throw std::runtime_error("RAND_bytes failed");
}
