#include "calypso/SessionMac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace sim::calypso {

namespace {

Bytes hmac(const Bytes& key, const Bytes& message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), message.data(), message.size(), out, &length);
    return Bytes(out, out + length);
}

} // namespace

Bytes sessionKey(const std::string& secret, uint8_t kif, uint8_t kvc, const Bytes& serial4)
{
    Bytes message{kif, kvc};
    message.insert(message.end(), serial4.begin(), serial4.end());
    return hmac(Bytes(secret.begin(), secret.end()), message);
}

Bytes sign(const Bytes& key, char label, const Bytes& message, size_t length)
{
    Bytes m{uint8_t(label)};
    m.insert(m.end(), message.begin(), message.end());
    Bytes mac = hmac(key, m);
    mac.resize(length);
    return mac;
}

uint8_t kifOfIndex(int index)
{
    switch (index) {
    case 1: return 0x21;
    case 2: return 0x27;
    default: return 0x30;
    }
}

} // namespace sim::calypso
