// MIFARE Classic in the simulated SAM: the two-step authentication (0x1C)
// with a MIFARE key entry, and the frames it covers (EncipherData and
// DecipherData while it holds), under the card models' null cipher.
#include "common/ClassicNullCipher.h"
#include "sam/SamState.h"

namespace sim::samsim {

namespace {

constexpr uint16_t SwRefNotUsable = 0x6984;

// Step 1: UID (4), key number, key version, key type (0x0A or 0x0B), block
// number, the card's 5-byte token; answered with the 9 bytes for the card.
// Step 2 (5 bytes, no Le): the card's answer with its parity bits.
Reply classicAuthenticate(MifareSamAV2::State& s, Channel& c, const Apdu& a)
{
    ClassicAuth& auth = c.classic;
    if (a.p1 != 0 || a.p2 != 0) {
        auth = {};
        return status(SwP1P2);
    }
    if (auth.pending && !a.hasLe) {
        const ClassicAuth done = auth;
        auth = {};
        if (a.data.size() != 5)
            return status(SwLength);
        const auto at = nullcipher::withoutParity(a.data);
        if (!at || *at != nullcipher::cardProof(done.key.data(), done.nt, done.nr))
            return status(SwAuthFailed);
        auth.active = true;
        return status(SwOk);
    }
    auth = {};
    if (!a.hasLe || a.data.size() != 13)
        return status(SwLength); // diversified Classic keys are not offered
    const uint8_t keyType = a.data[6];
    if (keyType != 0x0A && keyType != 0x0B)
        return status(SwData);
    auto found = s.findKey(a.data[4], a.data[5]);
    if (auto* sw = std::get_if<uint16_t>(&found))
        return status(*sw);
    auto& [entry, value] = std::get<1>(found);
    if (samsim::keyType(*entry) != KeyType::MIFARE)
        return status(SwRefNotUsable);
    auth.key = slice(value, keyType == 0x0A ? 0 : 6, 6);
    auth.nt = slice(a.data, 8, 4);
    auth.nr = s.draw(4);
    auth.pending = true;
    const Bytes proof = nullcipher::readerProof(auth.key.data(), auth.nt, auth.nr);
    return {nullcipher::withParity(cat(auth.nr, proof)), SwMore};
}

const CommandRow classicRows[] = {
    {0x1C, {&classicAuthenticate, false}},
};

} // namespace

// A frame for the card: its bytes and CRC_A, with parity bits as data.
Reply classicEncipher(Channel&, const Apdu& a)
{
    if (!a.hasLe || a.data.empty())
        return status(SwLength);
    if (a.p1 != 0 || a.p2 != 0)
        return status(SwP1P2);
    return {nullcipher::withParity(cat(a.data, crc16(a.data))), SwOk};
}

// The card's answer: a 4-bit acknowledgement as it is, or bytes whose
// parity bits and CRC_A are checked and removed.
Reply classicDecipher(Channel&, const Apdu& a)
{
    if (!a.hasLe || a.data.empty())
        return status(SwLength);
    if (a.p1 != 0 || a.p2 != 0)
        return status(SwP1P2);
    if (a.data.size() == 1)
        return {{uint8_t(a.data[0] & 0x0F)}, SwOk};
    const auto plain = nullcipher::withoutParity(a.data);
    if (!plain || plain->size() < 3)
        return status(SwIntegrity);
    const Bytes body = slice(*plain, 0, plain->size() - 2);
    if (crc16(body) != slice(*plain, plain->size() - 2, 2))
        return status(SwIntegrity);
    return {body, SwOk};
}

std::span<const CommandRow> classicCommands() { return classicRows; }

} // namespace sim::samsim
