#include "Crypto.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

constexpr uint16_t status(uint8_t code) { return rlStatus(RL_COMP_CRYPTO, code); }
constexpr uint16_t INVALID_BLOCK = status(RL_INVALID_BLOCK);
constexpr uint16_t INVALID = status(RL_INVALID_PARAMETER);
constexpr uint16_t UNSUPPORTED = status(RL_UNSUPPORTED_PARAMETER);
constexpr uint16_t BAD_PADDING = status(RL_FRAMING);
constexpr uint16_t INPUT_TOO_LONG = status(RL_LENGTH);
constexpr uint16_t INTERNAL = status(RL_INTERNAL);

bool valid(const Crypto* block) { return block && block->id == rlBlockId(RL_COMP_CRYPTO, 0x01); }
bool isAes(uint16_t keyType) { return keyType <= KEY_TYPE_AES256; }
uint8_t blockSizeOf(uint16_t keyType) { return isAes(keyType) ? 16 : 8; }

// Runs whole blocks through the block cipher (ECB) on the block's context.
// Every DES type runs as three-key DES-EDE: K K K, K1 K2 K1 or K1 K2 K3.
bool ecb(Crypto* block, bool encrypt, const uint8_t* in, uint8_t* out, size_t length)
{
    const EVP_CIPHER* cipher = nullptr;
    uint8_t desKey[24];
    const uint8_t* key = block->key;
    switch (block->keyType) {
    case KEY_TYPE_AES128:
        cipher = EVP_aes_128_ecb();
        break;
    case KEY_TYPE_AES192:
        cipher = EVP_aes_192_ecb();
        break;
    case KEY_TYPE_AES256:
        cipher = EVP_aes_256_ecb();
        break;
    case KEY_TYPE_DES:
    case KEY_TYPE_2K3DES:
    case KEY_TYPE_3K3DES: {
        const int k2 = block->keyType == KEY_TYPE_DES ? 0 : 8;
        const int k3 = block->keyType == KEY_TYPE_3K3DES ? 16 : 0;
        std::memcpy(desKey, block->key, 8);
        std::memcpy(desKey + 8, block->key + k2, 8);
        std::memcpy(desKey + 16, block->key + k3, 8);
        cipher = EVP_des_ede3_ecb();
        key = desKey;
        break;
    }
    default:
        return false;
    }
    int written = 0;
    const bool ok = EVP_CipherInit_ex2(block->context, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(block->context, 0) == 1 &&
                    EVP_CipherUpdate(block->context, out, &written, in, int(length)) == 1 && size_t(written) == length;
    OPENSSL_cleanse(desKey, sizeof desKey);
    return ok;
}

void xorInto(uint8_t* target, const uint8_t* other, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        target[i] ^= other[i];
}

// One CBC step: the chaining value becomes E(chaining ^ block).
bool chain(Crypto* block, uint8_t* chaining, const uint8_t* data, uint8_t size)
{
    xorInto(chaining, data, size);
    return ecb(block, true, chaining, chaining, size);
}

// SP 800-38B subkeys K1 and K2.
uint16_t subkeys(Crypto* block, uint8_t* k1, uint8_t* k2)
{
    const uint8_t size = blockSizeOf(block->keyType);
    if (size != 16 && size != 8)
        return INTERNAL;
    const uint8_t rb = size == 16 ? 0x87 : 0x1B;
    uint8_t l[16] = {};
    if (!ecb(block, true, l, l, size))
        return INTERNAL;
    auto shift = [size, rb](const uint8_t* in, uint8_t* out) {
        const bool carry = in[0] & 0x80;
        for (int i = 0; i < size; ++i)
            out[i] = uint8_t(in[i] << 1 | (i + 1 < size ? in[i + 1] >> 7 : 0));
        if (carry)
            out[size - 1] ^= rb;
    };
    shift(l, k1);
    shift(k1, k2);
    OPENSSL_cleanse(l, sizeof l);
    return 0;
}

uint16_t keyRequired(const Crypto* block) { return block->keyType == KEY_TYPE_NONE ? INVALID : 0; }

// The last block of a MAC: complete ones take K1, others are padded and take K2.
void lastMacBlock(const uint8_t* data, size_t rest, uint8_t size, bool cmac, const uint8_t* k1, const uint8_t* k2,
                  uint8_t* last)
{
    std::memset(last, 0, size);
    std::memcpy(last, data, rest);
    if (rest == size) {
        if (cmac)
            xorInto(last, k1, size);
        return;
    }
    last[rest] = 0x80;
    if (cmac)
        xorInto(last, k2, size);
}

// One diversified part: a CMAC-style value over constant || input, at most
// two blocks, from a zero IV.
uint16_t diversifiedPart(Crypto* block, uint8_t constant, const uint8_t* input, uint8_t inputLength, uint8_t* part)
{
    const uint8_t size = blockSizeOf(block->keyType);
    if (1u + inputLength > 2u * size)
        return INPUT_TOO_LONG;
    uint8_t k1[16], k2[16], message[32] = {}, chaining[16] = {};
    if (const uint16_t s = subkeys(block, k1, k2))
        return s;
    message[0] = constant;
    std::memcpy(message + 1, input, inputLength);
    const size_t length = 1u + inputLength;
    if (length < 2u * size) {
        message[length] = 0x80;
        xorInto(message + size, k2, size);
    } else {
        xorInto(message + size, k1, size);
    }
    bool ok = chain(block, chaining, message, size) && chain(block, chaining, message + size, size);
    std::memcpy(part, chaining, size);
    OPENSSL_cleanse(k1, sizeof k1);
    OPENSSL_cleanse(k2, sizeof k2);
    OPENSSL_cleanse(message, sizeof message);
    OPENSSL_cleanse(chaining, sizeof chaining);
    return ok ? 0 : INTERNAL;
}

uint16_t diversifyByCmac(Crypto* block, const uint8_t* input, uint8_t inputLength, uint8_t* out)
{
    uint8_t a[16], b[16], c[16];
    uint16_t s = 0;
    switch (block->keyType) {
    case KEY_TYPE_AES128:
        s = diversifiedPart(block, 0x01, input, inputLength, out);
        break;
    case KEY_TYPE_AES192:
        s = diversifiedPart(block, 0x11, input, inputLength, a);
        if (!s)
            s = diversifiedPart(block, 0x12, input, inputLength, b);
        if (!s) {
            std::memcpy(out, a, 8);
            for (int i = 0; i < 8; ++i)
                out[8 + i] = uint8_t(a[8 + i] ^ b[i]);
            std::memcpy(out + 16, b + 8, 8);
        }
        break;
    case KEY_TYPE_DES:
    case KEY_TYPE_2K3DES:
        s = diversifiedPart(block, 0x21, input, inputLength, a);
        if (!s)
            s = diversifiedPart(block, 0x22, input, inputLength, b);
        if (!s) {
            std::memcpy(out, a, 8);
            if (block->keyType == KEY_TYPE_2K3DES)
                std::memcpy(out + 8, b, 8);
        }
        break;
    case KEY_TYPE_3K3DES:
        s = diversifiedPart(block, 0x31, input, inputLength, a);
        if (!s)
            s = diversifiedPart(block, 0x32, input, inputLength, b);
        if (!s)
            s = diversifiedPart(block, 0x33, input, inputLength, c);
        if (!s) {
            std::memcpy(out, a, 8);
            std::memcpy(out + 8, b, 8);
            std::memcpy(out + 16, c, 8);
        }
        break;
    default:
        s = INVALID;
    }
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
    OPENSSL_cleanse(c, sizeof c);
    return s;
}

// The key version carried in the parity bits of the first eight bytes.
uint8_t versionOf(const uint8_t* key)
{
    uint8_t version = 0;
    for (int i = 0; i < 8; ++i)
        version = uint8_t(version << 1 | (key[i] & 1));
    return version;
}

void setVersion(uint8_t* key, uint8_t version)
{
    for (int i = 0; i < 8; ++i)
        key[i] = uint8_t((key[i] & 0xFE) | ((version >> (7 - i)) & 1));
}

uint16_t diversifyByEncryption(Crypto* block, const uint8_t* input, uint8_t inputLength, uint8_t* out)
{
    const uint16_t type = block->keyType;
    if (type == KEY_TYPE_AES256)
        return INVALID;
    const uint8_t size = blockSizeOf(type);
    if (inputLength != size)
        return INVALID;
    const uint16_t keyLength = keystore_key_length(type);
    uint8_t data[32] = {};
    std::memcpy(data, block->key, keyLength);
    const uint16_t length = isAes(type) ? uint16_t((keyLength + 15) / 16 * 16) : keyLength;
    const uint8_t version = versionOf(block->key);
    std::memcpy(block->iv, input, size);
    uint16_t s = crypto_encrypt(block, CRYPTO_MODE_CBC, data, length, data);
    if (!s) {
        if (!isAes(type))
            setVersion(data, version);
        std::memcpy(out, data, keyLength);
    }
    OPENSSL_cleanse(data, sizeof data);
    std::memset(block->iv, 0, sizeof block->iv);
    return s;
}

} // namespace

uint16_t crypto_init(Crypto* block, uint32_t blockSize, void* keyStore)
{
    if (!block || blockSize != sizeof(Crypto))
        return INVALID_BLOCK;
    // A block initialised before keeps its context.
    EVP_CIPHER_CTX* context = valid(block) && block->context ? block->context : EVP_CIPHER_CTX_new();
    if (!context)
        return INTERNAL;
    *block = Crypto{};
    block->id = rlBlockId(RL_COMP_CRYPTO, 0x01);
    block->keyStore = keyStore;
    block->keyType = KEY_TYPE_NONE;
    block->context = context;
    return 0;
}

void crypto_release(Crypto* block)
{
    if (!valid(block))
        return;
    EVP_CIPHER_CTX_free(block->context);
    OPENSSL_cleanse(block, sizeof *block);
}

uint16_t crypto_invalidate_key(Crypto* block)
{
    if (!valid(block))
        return INVALID_BLOCK;
    OPENSSL_cleanse(block->key, sizeof block->key);
    OPENSSL_cleanse(block->iv, sizeof block->iv);
    block->keyType = KEY_TYPE_NONE;
    block->keepIv = 0;
    return 0;
}

uint16_t crypto_load_key_direct(Crypto* block, const uint8_t* key, uint16_t keyType)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (keyType > KEY_TYPE_3K3DES)
        return UNSUPPORTED;
    OPENSSL_cleanse(block->key, sizeof block->key);
    std::memcpy(block->key, key, keystore_key_length(keyType));
    block->keyType = keyType;
    return 0;
}

uint16_t crypto_load_key(Crypto* block, uint16_t keyNumber, uint16_t keyVersion, uint16_t keyType)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (!block->keyStore)
        return status(RL_UNSUPPORTED_COMMAND);
    uint8_t key[32] = {};
    uint16_t storedType = KEY_TYPE_NONE;
    uint16_t s = keystore_get_key(block->keyStore, keyNumber, keyVersion, sizeof key, key, &storedType);
    if (!s)
        s = storedType == keyType ? crypto_load_key_direct(block, key, keyType) : INVALID;
    OPENSSL_cleanse(key, sizeof key);
    return s;
}

uint16_t crypto_load_iv(Crypto* block, const uint8_t* iv, uint8_t length)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (keyRequired(block) || length != blockSizeOf(block->keyType))
        return INVALID;
    std::memcpy(block->iv, iv, length);
    return 0;
}

uint16_t crypto_encrypt(Crypto* block, uint16_t option, const uint8_t* input, uint16_t length, uint8_t* output)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t mode = uint8_t(option);
    if (mode > CRYPTO_MODE_CBC_DECRYPT_SEND)
        return UNSUPPORTED;
    if (const uint16_t s = keyRequired(block))
        return s;
    const uint8_t size = blockSizeOf(block->keyType);
    if (length % size)
        return INVALID;
    if (length == 0)
        return 0;
    uint8_t chaining[16];
    std::memcpy(chaining, block->iv, size);
    bool ok = true;
    if (mode == CRYPTO_MODE_ECB) {
        ok = ecb(block, true, input, output, length);
    } else {
        for (uint16_t at = 0; ok && at < length; at += size) {
            xorInto(chaining, input + at, size);
            ok = ecb(block, mode == CRYPTO_MODE_CBC, chaining, chaining, size);
            std::memcpy(output + at, chaining, size);
        }
    }
    if (ok && ((option & CRYPTO_MORE) || block->keepIv))
        std::memcpy(block->iv, output + length - size, size);
    OPENSSL_cleanse(chaining, sizeof chaining);
    return ok ? 0 : INTERNAL;
}

uint16_t crypto_decrypt(Crypto* block, uint16_t option, const uint8_t* input, uint16_t length, uint8_t* output)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t mode = uint8_t(option);
    if (mode > CRYPTO_MODE_CBC)
        return UNSUPPORTED;
    if (const uint16_t s = keyRequired(block))
        return s;
    const uint8_t size = blockSizeOf(block->keyType);
    if (length % size)
        return INVALID;
    if (length == 0)
        return 0;
    uint8_t previous[16], current[16];
    std::memcpy(previous, block->iv, size);
    bool ok = true;
    for (uint16_t at = 0; ok && at < length; at += size) {
        std::memcpy(current, input + at, size); // the output may be the input
        ok = ecb(block, false, current, output + at, size);
        if (mode == CRYPTO_MODE_CBC)
            xorInto(output + at, previous, size);
        std::memcpy(previous, current, size);
    }
    if (ok && ((option & CRYPTO_MORE) || block->keepIv))
        std::memcpy(block->iv, previous, size);
    OPENSSL_cleanse(previous, sizeof previous);
    OPENSSL_cleanse(current, sizeof current);
    return ok ? 0 : INTERNAL;
}

uint16_t crypto_cmac(Crypto* block, uint16_t option, const uint8_t* input, uint16_t length, uint8_t* mac,
                     uint8_t* macLength)
{
    if (!valid(block))
        return INVALID_BLOCK;
    const uint8_t mode = uint8_t(option);
    if (mode > CRYPTO_MAC_CBC)
        return UNSUPPORTED;
    if (const uint16_t s = keyRequired(block))
        return s;
    const uint8_t size = blockSizeOf(block->keyType);
    const bool more = option & CRYPTO_MORE;
    if (more && length % size)
        return INVALID;
    if (!(option & CRYPTO_CONTINUE) && !block->keepIv)
        std::memset(block->iv, 0, sizeof block->iv);
    uint8_t k1[16] = {}, k2[16] = {}, last[16] = {};
    if (!more && mode == CRYPTO_MAC_CMAC)
        if (const uint16_t s = subkeys(block, k1, k2))
            return s;
    // Every block but the last of a final part chains as it is.
    const uint16_t whole = more ? length : uint16_t(length == 0 ? 0 : (length - 1) / size * size);
    bool ok = true;
    for (uint16_t at = 0; ok && at < whole; at += size)
        ok = chain(block, block->iv, input + at, size);
    if (ok && !more) {
        lastMacBlock(input + whole, length - whole, size, mode == CRYPTO_MAC_CMAC, k1, k2, last);
        ok = chain(block, block->iv, last, size);
        if (ok) {
            std::memcpy(mac, block->iv, size);
            if (macLength)
                *macLength = size;
            if (!block->keepIv)
                std::memset(block->iv, 0, sizeof block->iv);
        }
    }
    OPENSSL_cleanse(k1, sizeof k1);
    OPENSSL_cleanse(k2, sizeof k2);
    OPENSSL_cleanse(last, sizeof last);
    return ok ? 0 : INTERNAL;
}

uint16_t crypto_diversify_key(Crypto* block, uint8_t method, const uint8_t* key, uint16_t keyType,
                              const uint8_t* input, uint8_t inputLength, uint8_t* newKey)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (method > 1 || inputLength >= 32)
        return INVALID;
    if (const uint16_t s = crypto_load_key_direct(block, key, keyType))
        return s;
    if (keyType == KEY_TYPE_AES256)
        return INVALID;
    return method == 1 ? diversifyByCmac(block, input, inputLength, newKey)
                       : diversifyByEncryption(block, input, inputLength, newKey);
}

uint16_t crypto_set_config(Crypto* block, uint16_t option, uint16_t value)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (option != CRYPTO_CONFIG_KEEP_IV)
        return UNSUPPORTED;
    if (value > 1)
        return INVALID;
    block->keepIv = value;
    return 0;
}

uint16_t crypto_get_config(Crypto* block, uint16_t option, uint16_t* value)
{
    if (!valid(block))
        return INVALID_BLOCK;
    if (option > CRYPTO_CONFIG_KEEP_IV)
        return UNSUPPORTED;
    if (option == CRYPTO_CONFIG_KEEP_IV) {
        *value = block->keepIv;
        return 0;
    }
    if (const uint16_t s = keyRequired(block))
        return s;
    *value = option == CRYPTO_CONFIG_KEY_TYPE   ? block->keyType
             : option == CRYPTO_CONFIG_KEY_SIZE ? keystore_key_length(block->keyType)
                                                : blockSizeOf(block->keyType);
    return 0;
}

uint16_t crypto_pad(uint8_t method, const uint8_t* input, uint16_t length, uint8_t blockSize, uint16_t outputSize,
                    uint8_t* output, uint16_t* outputLength)
{
    if (method > 1 || blockSize == 0)
        return INVALID;
    const uint32_t padded = (uint32_t(length) / blockSize + 1) * blockSize;
    if (padded > outputSize)
        return status(RL_BUFFER_OVERFLOW);
    std::memmove(output, input, length);
    std::memset(output + length, 0, padded - length);
    if (method == 1)
        output[length] = 0x80;
    *outputLength = uint16_t(padded);
    return 0;
}

uint16_t crypto_unpad(uint8_t method, const uint8_t* input, uint16_t length, uint8_t blockSize, uint16_t outputSize,
                      uint8_t* output, uint16_t* outputLength)
{
    (void)blockSize;
    if (method > 1)
        return INVALID;
    uint16_t end = length;
    while (end > 0 && input[end - 1] == 0)
        --end;
    if (method == 1) {
        if (end == 0 || input[end - 1] != 0x80)
            return BAD_PADDING;
        --end;
    }
    if (end > outputSize)
        return status(RL_BUFFER_OVERFLOW);
    std::memmove(output, input, end);
    *outputLength = end;
    return 0;
}

// ---- Random source ----

namespace {

constexpr uint16_t randomStatus(uint8_t code) { return rlStatus(RL_COMP_RANDOM, code); }
// A status of the crypto block keeps its component; a bare code gets ours.
uint16_t stamped(uint16_t s) { return s >> 8 ? s : randomStatus(uint8_t(s)); }

bool validRandom(const RandomSource* block) { return block && block->id == rlBlockId(RL_COMP_RANDOM, 0x01); }

void increment(uint8_t* v)
{
    for (int i = 0; i < 16 && ++v[i] == 0; ++i) {
    }
}

uint16_t encryptBlock(Crypto* crypto, const uint8_t* in, uint8_t* out)
{
    return crypto_encrypt(crypto, CRYPTO_MODE_ECB, in, 16, out);
}

// K and V from the provided data (32 bytes) or none.
uint16_t update(RandomSource* block, const uint8_t* data)
{
    uint8_t t1[16];
    increment(block->v);
    uint16_t s = encryptBlock(block->crypto, block->v, t1);
    if (!s) {
        increment(block->v);
        s = encryptBlock(block->crypto, block->v, block->v);
    }
    if (!s && data) {
        xorInto(t1, data, 16);
        xorInto(block->v, data + 16, 16);
    }
    if (!s)
        s = crypto_load_key_direct(block->crypto, t1, KEY_TYPE_AES128);
    OPENSSL_cleanse(t1, sizeof t1);
    return s;
}

// The derivation function of SP 800-90A over 32 bytes of material, with
// its lengths written least significant byte first.
uint16_t derive(Crypto* crypto, const uint8_t* material, uint8_t* out)
{
    static constexpr uint8_t fixedKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    uint16_t s = crypto_load_key_direct(crypto, fixedKey, KEY_TYPE_AES128);
    uint8_t temp[32] = {}, text[64] = {};
    for (uint8_t i = 0; !s && i < 2; ++i) {
        std::memset(text, 0, sizeof text);
        text[0] = i;
        text[16] = 32; // L
        text[20] = 32; // N
        std::memcpy(text + 24, material, 32);
        text[56] = 0x80;
        uint8_t length = 0;
        s = crypto_cmac(crypto, CRYPTO_MAC_CBC, text, sizeof text, temp + 16 * i, &length);
    }
    if (!s)
        s = crypto_load_key_direct(crypto, temp, KEY_TYPE_AES128);
    if (!s)
        s = encryptBlock(crypto, temp + 16, out);
    if (!s)
        s = encryptBlock(crypto, out, out + 16);
    OPENSSL_cleanse(temp, sizeof temp);
    OPENSSL_cleanse(text, sizeof text);
    return s;
}

uint16_t reseedWith(RandomSource* block, const uint8_t* material, bool fresh)
{
    uint8_t seed[32];
    uint16_t s = derive(block->crypto, material, seed);
    if (!s && fresh) {
        const uint8_t zeroKey[16] = {};
        s = crypto_load_key_direct(block->crypto, zeroKey, KEY_TYPE_AES128);
        std::memset(block->v, 0, sizeof block->v);
    }
    if (!s)
        s = update(block, seed);
    OPENSSL_cleanse(seed, sizeof seed);
    if (s)
        return stamped(s);
    block->reseedCounter = 1;
    block->instantiated = 1;
    return 0;
}

} // namespace

uint16_t random_init(RandomSource* block, uint32_t blockSize, Crypto* crypto)
{
    if (!block || blockSize != sizeof(RandomSource))
        return randomStatus(RL_INVALID_BLOCK);
    *block = RandomSource{rlBlockId(RL_COMP_RANDOM, 0x01), crypto, {}, 0, 0};
    return 0;
}

uint16_t random_instantiate(RandomSource* block, const uint8_t* material, uint16_t length)
{
    if (!validRandom(block))
        return randomStatus(RL_INVALID_BLOCK);
    if (length != 32)
        return randomStatus(RL_INVALID_PARAMETER);
    return reseedWith(block, material, true);
}

uint16_t random_reseed(RandomSource* block, const uint8_t* material, uint16_t length)
{
    if (!validRandom(block))
        return randomStatus(RL_INVALID_BLOCK);
    if (!block->instantiated)
        return randomStatus(RL_USE_CONDITION);
    if (length != 32)
        return randomStatus(RL_INVALID_PARAMETER);
    return reseedWith(block, material, false);
}

// Seed bytes beyond 32 are not used; fewer are completed with zeros.
uint16_t random_seed(RandomSource* block, const uint8_t* seed, uint16_t length)
{
    if (!validRandom(block))
        return randomStatus(RL_INVALID_BLOCK);
    uint8_t material[32] = {};
    std::memcpy(material, seed, std::min<uint16_t>(length, 32));
    const uint16_t s = block->instantiated ? random_reseed(block, material, 32) : random_instantiate(block, material, 32);
    OPENSSL_cleanse(material, sizeof material);
    return s;
}

uint16_t random_get(RandomSource* block, uint16_t count, uint8_t* output)
{
    if (!validRandom(block))
        return randomStatus(RL_INVALID_BLOCK);
    if (!block->instantiated)
        return randomStatus(RL_USE_CONDITION);
    if (block->reseedCounter == 0xFFFFFFFFu)
        return randomStatus(RL_INTERNAL);
    uint8_t out[16];
    for (uint16_t done = 0; done < count;) {
        increment(block->v);
        if (const uint16_t s = encryptBlock(block->crypto, block->v, out))
            return stamped(s);
        const uint16_t n = std::min<uint16_t>(16, uint16_t(count - done));
        std::memcpy(output + done, out, n);
        done = uint16_t(done + n);
    }
    OPENSSL_cleanse(out, sizeof out);
    if (const uint16_t s = update(block, nullptr))
        return stamped(s);
    ++block->reseedCounter;
    return 0;
}
