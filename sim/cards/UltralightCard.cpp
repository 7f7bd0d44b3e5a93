#include "cards/UltralightCard.h"
#include "cards/UltralightCommands.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint8_t cmdRead = 0x30;
constexpr uint8_t cmdFastRead = 0x3A;
constexpr uint8_t cmdGetVersion = 0x60;
constexpr uint8_t cmdPwdAuth = 0x1B;
constexpr uint8_t cmdAuthenticate = 0x1A;
constexpr uint8_t cmdContinue = 0xAF;

// Two-key 3DES in CBC mode over whole 8-byte blocks.
Bytes tdesCbc(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                         &EVP_CIPHER_CTX_free);
    Bytes out(data.size() + 8);
    int n = 0;
    int m = 0;
    if (!ctx || key.size() != 16 || iv.size() != 8 || data.size() % 8 != 0 ||
        EVP_CipherInit_ex(ctx.get(), EVP_des_ede_cbc(), nullptr, key.data(), iv.data(), encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
        throw std::runtime_error("simulated card: 3DES failed");
    out.resize(static_cast<size_t>(n + m));
    return out;
}

Bytes rotateLeft1(const Bytes& b)
{
    Bytes r(b.begin() + 1, b.end());
    r.push_back(b.front());
    return r;
}

} // namespace

// --- common Ultralight memory and commands --------------------------------

UltralightCard::UltralightCard(size_t pages, const Bytes& uid) : m_pages(pages, Page{})
{
    setUid(uid);
    m_commands[cmdRead] = [this](const Bytes& r) { return read(r); };
    m_commands[cmdWrite] = [this](const Bytes& r) { return write(r); };
}

uint16_t UltralightCard::crcA(const Bytes& bytes)
{
    uint16_t crc = 0x6363;
    for (uint8_t b : bytes) {
        b ^= static_cast<uint8_t>(crc & 0xFF);
        b ^= static_cast<uint8_t>(b << 4);
        crc = static_cast<uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
    }
    return crc;
}

Bytes UltralightCard::answer(Bytes data)
{
    const uint16_t crc = crcA(data);
    data.push_back(static_cast<uint8_t>(crc & 0xFF));
    data.push_back(static_cast<uint8_t>(crc >> 8));
    return data;
}

Bytes UltralightCard::uid() const
{
    return {m_pages[0][0], m_pages[0][1], m_pages[0][2], m_pages[1][0],
            m_pages[1][1], m_pages[1][2], m_pages[1][3]};
}

void UltralightCard::setUid(const Bytes& uid)
{
    if (uid.size() != 7)
        return;
    // Cascade tag 0x88 enters the first check byte.
    const uint8_t bcc0 = 0x88 ^ uid[0] ^ uid[1] ^ uid[2];
    const uint8_t bcc1 = uid[3] ^ uid[4] ^ uid[5] ^ uid[6];
    m_pages[0] = {uid[0], uid[1], uid[2], bcc0};
    m_pages[1] = {uid[3], uid[4], uid[5], uid[6]};
    m_pages[2][0] = bcc1;
}

void UltralightCard::reset()
{
    m_authenticated = false;
    m_halted = false;
    onOtherCommand();
}

std::string UltralightCard::loadPages(const std::string& path)
{
    std::ifstream file(path);
    if (!file)
        return "cannot open " + path;
    const auto bytesOf = [](const std::string& hex, size_t size) -> std::optional<Bytes> {
        if (hex.size() != 2 * size || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        Bytes out;
        for (size_t i = 0; i < hex.size(); i += 2)
            out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return out;
    };
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        std::istringstream in(line.substr(0, line.find('#')));
        std::string label, hex;
        if (!(in >> label))
            continue;
        if (!(in >> hex) || label.empty() || label.back() != ':')
            return where + "expected \"<page>: <hex>\"";
        label.pop_back();
        if (label == "key") {
            const auto key = bytesOf(hex, 16);
            if (!key || !loadKey(*key))
                return where + "not a key of this card";
            continue;
        }
        const auto data = bytesOf(hex, 4);
        if (label.find_first_not_of("0123456789") != std::string::npos || !data || std::stoul(label) >= m_pages.size())
            return where + "not a page of this card";
        m_pages[std::stoul(label)] = Page{(*data)[0], (*data)[1], (*data)[2], (*data)[3]};
    }
    reset();
    return "";
}

std::optional<Bytes> UltralightCard::transceive(const Bytes& frame)
{
    if (m_halted)
        return std::nullopt;
    Bytes reply;
    if (frame.size() < 3 || crcA(frame) != 0) {
        reply = nak(0x01);
    } else {
        const Bytes request(frame.begin(), frame.end() - 2);
        if (request[0] != cmdContinue)
            onOtherCommand();
        const auto handler = m_commands.find(request[0]);
        reply = handler == m_commands.end() ? nak(0x00) : handler->second(request);
    }
    // After a NAK the card falls back to idle: it must be selected again and
    // any authentication is gone.
    if (reply.size() == 1 && reply[0] != 0x0A) {
        m_authenticated = false;
        m_halted = true;
    }
    return reply;
}

void UltralightCard::interrupt(const Bytes& frame)
{
    if (frame.size() != 8 || crcA(frame) != 0 || frame[0] != cmdWrite)
        return;
    const uint8_t p = frame[1];
    if (p < 2 || p >= m_pages.size() || !mayWrite(p) || lockedByStaticBits(p))
        return;
    // Only the first half of the page got programmed.
    Page torn = m_pages[p];
    torn[0] = frame[2];
    torn[1] = frame[3];
    storePage(p, torn);
}

bool UltralightCard::mayRead(uint8_t page) const
{
    return !readProtected() || page < auth0() || m_authenticated;
}

bool UltralightCard::mayWrite(uint8_t page) const
{
    return page < auth0() || m_authenticated;
}

bool UltralightCard::lockedByStaticBits(uint8_t page) const
{
    // Lock byte 0 (page 2 byte 2) bits 3-7 lock pages 3-7, lock byte 1 pages 8-15.
    if (page >= 3 && page <= 7)
        return (m_pages[2][2] >> page) & 1;
    if (page >= 8 && page <= 15)
        return (m_pages[2][3] >> (page - 8)) & 1;
    return false;
}

Bytes UltralightCard::readPages(uint8_t first, uint8_t last) const
{
    Bytes data;
    for (unsigned p = first; p <= last; ++p) {
        const Page page = readPage(static_cast<uint8_t>(p));
        data.insert(data.end(), page.begin(), page.end());
    }
    return data;
}

Bytes UltralightCard::read(const Bytes& request)
{
    if (request.size() != 2)
        return nak(0x00);
    const uint8_t start = request[1];
    if (start >= readEnd() || !mayRead(start))
        return nak(0x00);
    // Reading rolls over to page 0 at the end of what may be read.
    unsigned end = readEnd();
    if (!mayRead(auth0()) && auth0() > start)
        end = std::min<unsigned>(end, auth0());
    Bytes data;
    for (unsigned i = 0; i < 4; ++i) {
        const Page page = readPage(static_cast<uint8_t>((start + i) % end));
        data.insert(data.end(), page.begin(), page.end());
    }
    return answer(data);
}

Bytes UltralightCard::write(const Bytes& request)
{
    if (request.size() != 6)
        return nak(0x00);
    const uint8_t p = request[1];
    if (p < 2 || p >= m_pages.size() || !mayWrite(p) || lockedByStaticBits(p))
        return nak(0x00);
    if (!storePage(p, Page{request[2], request[3], request[4], request[5]}))
        return nak(0x00);
    return ack();
}

bool UltralightCard::storePage(uint8_t page, const Page& data)
{
    Page& target = m_pages[page];
    if (page == 2) {
        // Serial number bytes stay; lock bytes are one-way (OR).
        target[2] |= data[2];
        target[3] |= data[3];
    } else if (page == 3) {
        // One-time programmable: bits can only be set.
        for (size_t i = 0; i < 4; ++i)
            target[i] |= data[i];
    } else {
        target = data;
    }
    return true;
}

// --- Ultralight EV1 (MF0UL21) --------------------------------------------

UltralightEV1Card::UltralightEV1Card(const Bytes& uid) : UltralightCard(41, uid)
{
    m_pages[0x24] = {0x00, 0x00, 0x00, 0xBD};
    m_pages[CFG0] = {0x00, 0x00, 0x00, 0xFF};
    m_pages[CFG1] = {0x00, 0x05, 0x00, 0x00};
    m_pages[PWD] = {0xFF, 0xFF, 0xFF, 0xFF};
    m_pages[PACK] = {0x00, 0x00, 0x00, 0x00};
    m_commands[cmdFastRead] = [this](const Bytes& r) { return fastRead(r); };
    m_commands[cmdGetVersion] = [this](const Bytes& r) { return getVersion(r); };
    m_commands[cmdPwdAuth] = [this](const Bytes& r) { return pwdAuth(r); };
}

void UltralightEV1Card::configure(uint8_t auth0, bool protectReads, uint32_t password, uint16_t pack,
                                  uint8_t authLimit)
{
    m_pages[CFG0][3] = auth0;
    m_pages[CFG1][0] = static_cast<uint8_t>((protectReads ? 0x80 : 0x00) | (authLimit & 0x07));
    m_pages[PWD] = {static_cast<uint8_t>(password >> 24), static_cast<uint8_t>(password >> 16),
                    static_cast<uint8_t>(password >> 8), static_cast<uint8_t>(password)};
    m_pages[PACK] = {static_cast<uint8_t>(pack >> 8), static_cast<uint8_t>(pack), 0x00, 0x00};
    m_auth0 = m_pages[CFG0][3];
    m_access = m_pages[CFG1][0];
}

void UltralightEV1Card::reset()
{
    UltralightCard::reset();
    m_auth0 = m_pages[CFG0][3];
    m_access = m_pages[CFG1][0];
}

Page UltralightEV1Card::readPage(uint8_t page) const
{
    // PWD and PACK always read as zeros.
    if (page == PWD || page == PACK)
        return Page{};
    return m_pages[page];
}

Bytes UltralightEV1Card::fastRead(const Bytes& request)
{
    if (request.size() != 3)
        return nak(0x00);
    const uint8_t start = request[1];
    const uint8_t end = request[2];
    if (start > end || end >= readEnd())
        return nak(0x00);
    for (unsigned p = start; p <= end; ++p)
        if (!mayRead(static_cast<uint8_t>(p)))
            return nak(0x00);
    return answer(readPages(start, end));
}

Bytes UltralightEV1Card::getVersion(const Bytes& request)
{
    if (request.size() != 1)
        return nak(0x00);
    // Vendor NXP, Ultralight, EV1, 128-byte memory (MF0UL21), ISO 14443-3.
    return answer({0x00, 0x04, 0x03, 0x01, 0x01, 0x00, 0x0E, 0x03});
}

Bytes UltralightEV1Card::pwdAuth(const Bytes& request)
{
    if (request.size() != 5)
        return nak(0x00);
    const int limit = m_pages[CFG1][0] & 0x07;
    if (limit != 0 && m_failedAttempts >= limit)
        return nak(0x00);
    if (!std::equal(request.begin() + 1, request.end(), m_pages[PWD].begin())) {
        ++m_failedAttempts;
        return nak(0x00);
    }
    m_failedAttempts = 0;
    m_authenticated = true;
    return answer({m_pages[PACK][0], m_pages[PACK][1]});
}

// --- Ultralight C ----------------------------------------------------------

const Bytes UltralightCCard::defaultKey{'B', 'R', 'E', 'A', 'K', 'M', 'E', 'I',
                                        'F', 'Y', 'O', 'U', 'C', 'A', 'N', '!'};

UltralightCCard::UltralightCCard(const Bytes& uid) : UltralightCard(48, uid)
{
    m_pages[AUTH0] = {0x30, 0x00, 0x00, 0x00};
    m_pages[AUTH1] = {0x00, 0x00, 0x00, 0x00};
    setKey(defaultKey);
    m_commands[cmdAuthenticate] = [this](const Bytes& r) { return authenticate(r); };
    m_commands[cmdContinue] = [this](const Bytes& r) { return authenticatePart2(r); };
}

void UltralightCCard::setKey(const Bytes& key16)
{
    if (key16.size() != 16)
        return;
    // Pages 2C..2F hold key byte 7..0, then 15..8.
    for (size_t i = 0; i < 16; ++i) {
        const size_t half = i / 8;
        const size_t src = half * 8 + (7 - i % 8);
        m_pages[KEY + i / 4][i % 4] = key16[src];
    }
}

Bytes UltralightCCard::key() const
{
    Bytes key(16);
    for (size_t i = 0; i < 16; ++i) {
        const size_t half = i / 8;
        key[half * 8 + (7 - i % 8)] = m_pages[KEY + i / 4][i % 4];
    }
    return key;
}

void UltralightCCard::configure(uint8_t auth0, bool protectReads)
{
    m_pages[AUTH0][0] = auth0;
    m_pages[AUTH1][0] = protectReads ? 0x00 : 0x01;
}

bool UltralightCCard::storePage(uint8_t page, const Page& data)
{
    if (page == 0x29) {
        // 16-bit one-way counter: the value written is added, never wrapping.
        const unsigned current = m_pages[page][0] | m_pages[page][1] << 8;
        const unsigned next = current + (data[0] | data[1] << 8);
        if (next > 0xFFFF)
            return false;
        m_pages[page][0] = static_cast<uint8_t>(next);
        m_pages[page][1] = static_cast<uint8_t>(next >> 8);
        return true;
    }
    return UltralightCard::storePage(page, data);
}

Bytes UltralightCCard::authenticate(const Bytes& request)
{
    if (request.size() != 2 || request[1] != 0x00)
        return nak(0x00);
    if (m_nextRndB) {
        m_rndB = *m_nextRndB;
        m_nextRndB.reset();
    } else {
        m_rndB.assign(8, 0);
        if (RAND_bytes(m_rndB.data(), 8) != 1)
            return nak(0x00);
    }
    m_authenticated = false;
    m_chain = tdesCbc(key(), Bytes(8, 0x00), m_rndB, true);
    m_step = Step::WaitingPart2;
    Bytes reply{0xAF};
    reply.insert(reply.end(), m_chain.begin(), m_chain.end());
    return answer(reply);
}

Bytes UltralightCCard::authenticatePart2(const Bytes& request)
{
    const bool expected = m_step == Step::WaitingPart2;
    m_step = Step::Idle;
    if (!expected || request.size() != 17)
        return nak(0x00);
    const Bytes token(request.begin() + 1, request.end());
    const Bytes plain = tdesCbc(key(), m_chain, token, false);
    const Bytes rndA(plain.begin(), plain.begin() + 8);
    const Bytes rndBRotated(plain.begin() + 8, plain.end());
    if (rndBRotated != rotateLeft1(m_rndB))
        return nak(0x00);
    m_chain.assign(token.end() - 8, token.end());
    const Bytes enc = tdesCbc(key(), m_chain, rotateLeft1(rndA), true);
    m_authenticated = true;
    Bytes reply{0x00};
    reply.insert(reply.end(), enc.begin(), enc.end());
    return answer(reply);
}

} // namespace sim
