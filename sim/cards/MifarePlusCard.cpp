#include "cards/MifarePlusCard.h"
#include "common/ClassicNullCipher.h"

#include <algorithm>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace sim {
namespace {

constexpr uint8_t OK = 0x90;

// CRC_A with a chosen preset: the proximity-check answers continue the
// CRC of the request.
uint16_t crcFrom(uint16_t crc, const uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = uint8_t(data[i] ^ uint8_t(crc));
        b = uint8_t(b ^ (b << 4));
        crc = uint16_t((crc >> 8) ^ (uint16_t(b) << 8) ^ (uint16_t(b) << 3) ^ (b >> 4));
    }
    return crc;
}
Bytes framed(Bytes data)
{
    const uint16_t crc = crcFrom(0x6363, data.data(), data.size());
    data.push_back(uint8_t(crc));
    data.push_back(uint8_t(crc >> 8));
    return data;
}

Bytes aes(const uint8_t* key, const uint8_t* iv, const Bytes& in, bool encrypt)
{
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, iv ? EVP_aes_128_cbc() : EVP_aes_128_ecb(), nullptr, key, iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(size_t(n + m));
    return out;
}

Bytes cmac(const uint8_t* key, const Bytes& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_END};
    Bytes out(16);
    size_t length = 0;
    EVP_MAC_init(ctx, key, 16, params);
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, out.data(), &length, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

// The CMAC cut to its bytes at the odd positions.
Bytes mac8(const uint8_t* key, const Bytes& data)
{
    const Bytes full = cmac(key, data);
    Bytes mac;
    for (int i = 1; i < 16; i += 2)
        mac.push_back(full[size_t(i)]);
    return mac;
}

void putU16(Bytes& out, uint16_t value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}
uint16_t u16(const Bytes& in, size_t at) { return uint16_t(in[at] | in[at + 1] << 8); }
Bytes rotl(const uint8_t* data, size_t n)
{
    Bytes out(data + 1, data + n);
    out.push_back(data[0]);
    return out;
}

bool isValue(const MifarePlusCard::Block& b)
{
    for (int i = 0; i < 4; ++i)
        if (b[size_t(8 + i)] != b[size_t(i)] || b[size_t(4 + i)] != uint8_t(~b[size_t(i)]))
            return false;
    return b[14] == b[12] && b[15] == b[13] && b[12] == uint8_t(~b[13]);
}
int32_t valueOf(const MifarePlusCard::Block& b) { return int32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24); }
MifarePlusCard::Block withValue(MifarePlusCard::Block b, int32_t v)
{
    for (int i = 0; i < 4; ++i) {
        const uint8_t byte = uint8_t(uint32_t(v) >> (8 * i));
        b[size_t(i)] = b[size_t(8 + i)] = byte;
        b[size_t(4 + i)] = uint8_t(~byte);
    }
    return b;
}

} // namespace

MifarePlusCard::MifarePlusCard(Bytes uid, int level) : m_uid(std::move(uid)), m_level(level)
{
    m_blocks[0] = {};
    std::copy(m_uid.begin(), m_uid.end(), m_blocks[0].begin());
}

uint8_t MifarePlusCard::sak() const { return m_level == 1 ? 0x18 : m_level == 2 ? 0x11 : 0x20; }

std::optional<MifarePlusCard::Key> MifarePlusCard::key(uint16_t address) const
{
    const auto it = m_keys.find(address);
    return it == m_keys.end() ? std::nullopt : std::optional<Key>(it->second);
}

void MifarePlusCard::reset()
{
    m_pending.reset();
    m_session = {};
    m_readChain.clear();
    m_newChain = true;
    m_transfer.reset();
    m_pc = Pc::Idle;
    m_proximityChecked = false;
    m_airAuth.reset();
    m_classicSector.reset();
}

Bytes MifarePlusCard::draw(size_t n)
{
    Bytes out(n);
    for (auto& b : out) {
        if (!m_random.empty()) {
            b = m_random.front();
            m_random.pop_front();
        } else {
            RAND_bytes(&b, 1);
        }
    }
    return out;
}

MifarePlusCard::Block MifarePlusCard::receivedIv() const
{
    Bytes iv;
    for (int i = 0; i < 3; ++i) {
        putU16(iv, m_session.readCounter);
        putU16(iv, m_session.writeCounter);
    }
    iv.insert(iv.end(), m_session.ti.begin(), m_session.ti.end());
    Block out{};
    std::copy(iv.begin(), iv.end(), out.begin());
    return out;
}

MifarePlusCard::Block MifarePlusCard::sentIv() const
{
    Bytes iv(m_session.ti.begin(), m_session.ti.end());
    for (int i = 0; i < 3; ++i) {
        putU16(iv, m_session.readCounter);
        putU16(iv, m_session.writeCounter);
    }
    Block out{};
    std::copy(iv.begin(), iv.end(), out.begin());
    return out;
}

Bytes MifarePlusCard::ok(const Bytes& data) const
{
    Bytes out(data.size() + 1, OK);
    std::copy(data.begin(), data.end(), out.begin() + 1);
    return out;
}

// Layer 3: CRC-framed requests at levels 0 to 2; success answers carry 0x90
// and a CRC, errors are 4-bit NAKs.
std::optional<Bytes> MifarePlusCard::transceive(const Bytes& frame)
{
    if (m_airAuth)
        return finishAirAuth(frame);
    if ((m_level == 1 || m_level == 2) && frame.size() == 4 && (frame[0] == 0x60 || frame[0] == 0x61) &&
        crcFrom(0x6363, frame.data(), frame.size()) == 0)
        return startAirAuth(frame[0], frame[1]);
    if (frame.size() < 3 || crcFrom(0x6363, frame.data(), frame.size()) != 0)
        return std::nullopt;
    if (m_level == 3)
        return std::nullopt; // level 3 speaks ISO 14443-4 only
    const Bytes request(frame.begin(), frame.end() - 2);
    const Bytes answer = command(request, false);
    if (answer.size() == 1 && answer[0] != OK)
        return Bytes{0x04};
    return framed(answer);
}

// The card's token for a MIFARE Classic authentication of a block's sector.
std::optional<Bytes> MifarePlusCard::startAirAuth(uint8_t command, uint8_t block)
{
    m_classicSector.reset();
    ++m_tokens;
    m_airAuth = AirAuth{block, command == 0x61,
                        {uint8_t(0xA5 ^ m_tokens), uint8_t(m_tokens >> 8), m_uid.back(), uint8_t(0x3C + m_tokens)}};
    return m_airAuth->nt;
}

// The reader's number and proof against the sector trailer's key; the card
// answers its own proof, or stays silent when the reader did not hold the key.
std::optional<Bytes> MifarePlusCard::finishAirAuth(const Bytes& frame)
{
    const AirAuth auth = *m_airAuth;
    m_airAuth.reset();
    if (frame.size() != 8)
        return std::nullopt;
    const uint8_t sector = sectorOf(auth.block);
    const uint16_t trailer = sector < 32 ? uint16_t(4 * sector + 3) : uint16_t(128 + 16 * (sector - 32) + 15);
    const uint8_t* key = m_blocks[trailer].data() + (auth.keyB ? 10 : 0);
    const Bytes nr(frame.begin(), frame.begin() + 4);
    const Bytes proof = nullcipher::readerProof(key, auth.nt, nr);
    if (!std::equal(frame.begin() + 4, frame.end(), proof.begin()))
        return std::nullopt;
    m_classicSector = sector;
    return nullcipher::cardProof(key, auth.nt, nr);
}

std::optional<Bytes> MifarePlusCard::exchange4(const Bytes& field)
{
    if (field.empty())
        return std::nullopt;
    return command(field, true);
}

Bytes MifarePlusCard::command(const Bytes& request, bool layer4)
{
    const uint8_t code = request[0];
    if (code != 0x72)
        m_pending.reset();
    if (code != 0xF2 && code != 0xFD && code != 0xF0)
        m_pc = m_pc == Pc::Verified ? Pc::Verified : Pc::Idle;
    if (m_level == 0)
        return code == 0xA8 || code == 0xAA ? perso(request) : Bytes{ErrCondition};
    switch (code) {
    case 0x70:
    case 0x76:
        return authenticate1(request, layer4);
    case 0x72:
        return authenticate2(request, layer4);
    default:
        break;
    }
    if (!layer4 || m_level != 3)
        return {ErrCondition};
    if (code >= 0x30 && code <= 0x37)
        return read(request);
    if ((code >= 0xA0 && code <= 0xA3) || (code >= 0xB0 && code <= 0xB9) || code == 0xC2 || code == 0xC3)
        return write(request);
    if (code == 0xF0)
        return prepareProximity(request);
    if (code == 0xFD)
        return verifyProximity(request);
    return {ErrCommandOverflow};
}

Bytes MifarePlusCard::perso(const Bytes& request)
{
    if (request[0] == 0xAA) {
        if (request.size() != 1)
            return {ErrLength};
        m_level = m_levelAfterCommit;
        return ok();
    }
    if (request.size() != 19)
        return {ErrLength};
    const uint16_t address = u16(request, 1);
    Block data;
    std::copy(request.begin() + 3, request.end(), data.begin());
    if (address < 256)
        m_blocks[address] = data;
    else if (address >= 0x4000)
        m_keys[address] = data;
    else
        return {ErrBlockNumber};
    return ok();
}

Bytes MifarePlusCard::authenticate1(const Bytes& request, bool layer4)
{
    const bool first = request[0] == 0x70;
    if (request.size() < 3)
        return {ErrLength};
    Pending p;
    p.first = first;
    p.layer4 = layer4;
    p.keyAddress = u16(request, 1);
    if (first) {
        if (request.size() < 4 || request.size() != size_t(4 + request[3]) || request[3] > 6)
            return {ErrLength};
        p.pcdCaps.assign(request.begin() + 4, request.end());
    } else if (request.size() != 3) {
        return {ErrLength};
    }
    const auto key = this->key(p.keyAddress);
    if (!key)
        return {ErrNotExisting};
    p.key = *key;
    // A following authentication in a level-3 session chains on its counters.
    if (!first && layer4 && m_session.open)
        p.iv = receivedIv();
    const Bytes rndB = draw(16);
    std::copy(rndB.begin(), rndB.end(), p.rndB.begin());
    const Bytes encrypted = aes(p.key.data(), p.iv.data(), rndB, true);
    m_pending = p;
    return ok(encrypted);
}

Bytes MifarePlusCard::authenticate2(const Bytes& request, bool layer4)
{
    if (!m_pending || m_pending->layer4 != layer4) {
        m_pending.reset();
        return {ErrAuth};
    }
    const Pending p = *m_pending;
    m_pending.reset();
    if (request.size() != 33)
        return {ErrLength};
    const Bytes plain = aes(p.key.data(), p.iv.data(), Bytes(request.begin() + 1, request.end()), false);
    if (!std::equal(plain.begin() + 16, plain.end(), rotl(p.rndB.data(), 16).begin()))
        return {ErrAuth};
    const uint8_t* rndA = plain.data();
    const uint8_t* rndB = p.rndB.data();
    auto keyInput = [&](int a, int x, uint8_t constant) {
        Bytes in(rndA + a, rndA + a + 5);
        in.insert(in.end(), rndB + a, rndB + a + 5);
        for (int i = 0; i < 5; ++i)
            in.push_back(uint8_t(rndA[x + i] ^ rndB[x + i]));
        in.push_back(constant);
        return aes(p.key.data(), nullptr, in, true);
    };
    Bytes answer;
    if (p.first) {
        const Bytes ti = draw(4);
        Bytes caps = p.pcdCaps;
        caps.resize(6, 0);
        Bytes inner(ti);
        const Bytes rotated = rotl(rndA, 16);
        inner.insert(inner.end(), rotated.begin(), rotated.end());
        inner.insert(inner.end(), m_piccCaps.begin(), m_piccCaps.end());
        inner.insert(inner.end(), caps.begin(), caps.end());
        const Block zero{};
        answer = aes(p.key.data(), zero.data(), inner, true);
        m_session = {};
        std::copy(ti.begin(), ti.end(), m_session.ti.begin());
    } else {
        answer = aes(p.key.data(), p.iv.data(), rotl(rndA, 16), true);
        if (!layer4)
            m_session = {};
    }
    const Bytes kenc = keyInput(11, 4, 0x11), kmac = keyInput(7, 0, 0x22), kx = keyInput(11, 4, 0x33);
    std::copy(kenc.begin(), kenc.end(), m_session.kenc.begin());
    std::copy(kmac.begin(), kmac.end(), m_session.kmac.begin());
    std::copy(kx.begin(), kx.begin() + 6, m_session.kx.begin());
    m_session.keyAddress = p.keyAddress;
    m_session.open = layer4 && m_level == 3;
    m_readChain.clear();
    m_newChain = true;
    m_pc = Pc::Idle;
    if (p.keyAddress == Level3SwitchKey || (p.keyAddress == Level2SwitchKey && m_level == 1)) {
        m_level = p.keyAddress == Level3SwitchKey ? 3 : 2;
        m_session.open = false;
    }
    return ok(answer);
}

// Data blocks reachable in the session: the sector of its key, block 0 excluded from writes by the caller.
bool MifarePlusCard::accessible(uint16_t first, size_t count) const
{
    if (count == 0 || first + count > 256)
        return false;
    const uint16_t address = m_session.keyAddress;
    if (address < 0x4000 || address > 0x404F)
        return false;
    const uint8_t sector = uint8_t((address - 0x4000) / 2);
    for (size_t i = 0; i < count; ++i)
        if (sectorOf(uint16_t(first + i)) != sector)
            return false;
    return true;
}

Bytes MifarePlusCard::read(const Bytes& request)
{
    if (!m_session.open)
        return {ErrAuth};
    const uint8_t code = request[0];
    const bool macOnCommand = !(code & 4), macOnResponse = code & 1, plain = code & 2;
    if (request.size() != size_t(macOnCommand ? 12 : 4))
        return {ErrLength};
    const uint16_t first = u16(request, 1);
    const uint8_t count = request[3];
    if (macOnCommand) {
        Bytes input{code};
        putU16(input, m_session.readCounter);
        input.insert(input.end(), m_session.ti.begin(), m_session.ti.end());
        input.insert(input.end(), request.begin() + 1, request.begin() + 4);
        if (mac8(m_session.kmac.data(), input) != Bytes(request.begin() + 4, request.end()))
            return {ErrMac};
    }
    if (!accessible(first, count))
        return {ErrBlockNumber};
    ++m_session.readCounter;
    Bytes data;
    for (uint16_t b = first; b < first + count; ++b)
        data.insert(data.end(), m_blocks[b].begin(), m_blocks[b].end());
    if (!plain) {
        const Block iv = receivedIv();
        data = aes(m_session.kenc.data(), iv.data(), data, true);
    }
    if (m_newChain) {
        m_readChain = {OK};
        putU16(m_readChain, m_session.readCounter);
        m_readChain.insert(m_readChain.end(), m_session.ti.begin(), m_session.ti.end());
        m_newChain = false;
    }
    m_readChain.insert(m_readChain.end(), request.begin() + 1, request.begin() + 4);
    m_readChain.insert(m_readChain.end(), data.begin(), data.end());
    if (macOnResponse) {
        const Bytes mac = mac8(m_session.kmac.data(), m_readChain);
        data.insert(data.end(), mac.begin(), mac.end());
        m_readChain.clear();
        m_newChain = true;
    }
    return ok(data);
}

Bytes MifarePlusCard::write(const Bytes& request)
{
    if (!m_session.open)
        return {ErrAuth};
    const uint8_t code = request[0];
    const bool two = code >= 0xB6 && code <= 0xB9;
    const size_t header = two ? 5 : 3;
    if (request.size() < header + 8)
        return {ErrLength};
    const Bytes data(request.begin() + long(header), request.end() - 8);
    Bytes input{code};
    putU16(input, m_session.writeCounter);
    input.insert(input.end(), m_session.ti.begin(), m_session.ti.end());
    input.insert(input.end(), request.begin() + 1, request.end() - 8);
    if (mac8(m_session.kmac.data(), input) != Bytes(request.end() - 8, request.end()))
        return {ErrMac};
    const uint16_t number = u16(request, 1);
    const uint16_t second = two ? u16(request, 3) : number;
    const Block iv = sentIv();
    auto valueIn = [&](int32_t& v) {
        if (data.size() != 16)
            return false;
        const Bytes plain = aes(m_session.kenc.data(), iv.data(), data, false);
        v = int32_t(plain[0] | plain[1] << 8 | plain[2] << 16 | uint32_t(plain[3]) << 24);
        return plain[4] == 0x80 && std::all_of(plain.begin() + 5, plain.end(), [](uint8_t b) { return b == 0; });
    };
    if (code <= 0xA3) {
        if (data.empty() || data.size() % 16)
            return {ErrLength};
        const size_t count = data.size() / 16;
        if (!accessible(number, count) || number == 0)
            return {ErrBlockNumber};
        const Bytes plain = code & 2 ? data : aes(m_session.kenc.data(), iv.data(), data, false);
        for (size_t i = 0; i < count; ++i)
            std::copy(plain.begin() + long(16 * i), plain.begin() + long(16 * i + 16), m_blocks[number + i].begin());
    } else if (code == 0xB4 || code == 0xB5) {
        if (!data.empty())
            return {ErrLength};
        if (!m_transfer)
            return {ErrCondition};
        if (!accessible(number, 1) || number == 0)
            return {ErrBlockNumber};
        m_blocks[number] = *m_transfer;
        m_transfer.reset();
    } else if (code == 0xC2 || code == 0xC3) {
        if (!data.empty())
            return {ErrLength};
        if (!accessible(number, 1))
            return {ErrBlockNumber};
        if (!isValue(m_blocks[number]))
            return {ErrGeneral};
        m_transfer = m_blocks[number];
    } else {
        int32_t delta = 0;
        if (data.size() != 16)
            return {ErrLength};
        if (!valueIn(delta))
            return {ErrGeneral};
        if (!accessible(number, 1) || !accessible(second, 1) || second == 0)
            return {ErrBlockNumber};
        if (!isValue(m_blocks[number]))
            return {ErrGeneral};
        const bool decrement = code == 0xB2 || code == 0xB3 || code == 0xB8 || code == 0xB9;
        const int64_t result = int64_t(valueOf(m_blocks[number])) + (decrement ? -int64_t(delta) : int64_t(delta));
        if (delta < 0 || result < INT32_MIN || result > INT32_MAX)
            return {ErrGeneral};
        m_transfer = withValue(m_blocks[number], int32_t(result));
        if (two) {
            m_blocks[second] = *m_transfer;
            m_transfer.reset();
        }
    }
    ++m_session.writeCounter;
    if (!(code & 1))
        return ok();
    Bytes macInput{OK};
    putU16(macInput, m_session.writeCounter);
    macInput.insert(macInput.end(), m_session.ti.begin(), m_session.ti.end());
    return ok(mac8(m_session.kmac.data(), macInput));
}

Bytes MifarePlusCard::prepareProximity(const Bytes& request)
{
    if (request.size() != 1)
        return {ErrLength};
    if (!m_session.open)
        return {ErrAuth};
    m_pc = Pc::Prepared;
    m_rndR = draw(7);
    m_rndRC.clear();
    m_pcSent = 0;
    m_proximityChecked = false;
    return ok();
}

// A proximity-check round: [PCB (CID)] F2 length RndC-part, without CRC.
std::optional<ContactlessCard::TimedAnswer> MifarePlusCard::unframed(const Bytes& onAir)
{
    if (onAir.empty() || (onAir[0] & 0xE2) != 0x02)
        return std::nullopt;
    const size_t at = (onAir[0] & 0x08) ? 2 : 1;
    if (onAir.size() < at + 3 || onAir[at] != 0xF2 || m_pc != Pc::Prepared)
        return std::nullopt;
    const size_t part = onAir[at + 1];
    if (onAir.size() != at + 2 + part || part == 0 || m_pcSent + part > 7)
        return std::nullopt;
    Bytes answer(m_rndR.begin() + long(m_pcSent), m_rndR.begin() + long(m_pcSent + part));
    m_rndRC.insert(m_rndRC.end(), answer.begin(), answer.end());
    m_rndRC.insert(m_rndRC.end(), onAir.begin() + long(at + 2), onAir.end());
    m_pcSent += part;
    const uint16_t crc = crcFrom(crcFrom(0x6363, onAir.data(), onAir.size()), answer.data(), answer.size());
    answer.push_back(uint8_t(crc));
    answer.push_back(uint8_t(crc >> 8));
    return TimedAnswer{answer, m_roundTimeUs};
}

Bytes MifarePlusCard::verifyProximity(const Bytes& request)
{
    if (m_pc != Pc::Prepared || m_pcSent != 7) {
        m_pc = Pc::Idle;
        return {ErrCondition};
    }
    m_pc = Pc::Idle;
    if (request.size() != 9)
        return {ErrLength};
    Bytes input{0xFD, m_pps1};
    input.insert(input.end(), m_rndRC.begin(), m_rndRC.end());
    if (mac8(m_session.kmac.data(), input) != Bytes(request.begin() + 1, request.end()))
        return {ErrAuth};
    input[0] = OK;
    m_pc = Pc::Verified;
    m_proximityChecked = true;
    return ok(mac8(m_session.kmac.data(), input));
}

} // namespace sim
