/*
 * Draws eight bytes from OpenSSL into a local buffer and appends them, so a failed draw throws
 * before the caller's vector is touched.
 */
#include "Random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <string>

void Random::generate(std::vector<uint8_t>& out)
{
    uint8_t bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        throw std::runtime_error(std::string("RAND_bytes failed: ") + reason);
    }
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}
