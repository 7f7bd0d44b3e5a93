#include "sam/MifareSamAV2.h"

#include "sam/SamState.h"

namespace sim {

namespace {

// SAM management, host authentication, offline keys and the DESFire commands.
const CommandRow coreCommands[] = {
    {0x60, {&call<&MifareSamAV2::State::getVersion>, true}},
    {0x84, {&call<&MifareSamAV2::State::getChallenge>, true}},
    {0x10, {&call<&MifareSamAV2::State::lockUnlock>, true}},
    {0xA4, {&call<&MifareSamAV2::State::authenticateHost>, true}},
    {0xCA, {&call<&MifareSamAV2::State::killAuthentication>, true}},
    {0x64, {&call<&MifareSamAV2::State::getKeyEntry>, false}},
    {0x6C, {&call<&MifareSamAV2::State::getKucEntry>, false}},
    {0xCC, {&call<&MifareSamAV2::State::changeKucEntry>, false}},
    {0x01, {&call<&MifareSamAV2::State::activateOfflineKey>, false}},
    {0x71, {&call<&MifareSamAV2::State::loadInitVector>, false}},
    {0x0E, {&call<&MifareSamAV2::State::encipherOffline>, false}},
    {0x0D, {&call<&MifareSamAV2::State::decipherOffline>, false}},
    {0x0A, {&call<&MifareSamAV2::State::authenticatePicc>, false}},
    {0x7C, {&call<&MifareSamAV2::State::generateMac>, false}},
    {0x5C, {&call<&MifareSamAV2::State::verifyMac>, false}},
    {0xED, {&call<&MifareSamAV2::State::encipherData>, false}},
    {0xDD, {&call<&MifareSamAV2::State::decipherData>, false}},
    {0xC4, {&call<&MifareSamAV2::State::changeKeyPicc>, false}},
};

// Every command family's rows; an instruction appears in one family only.
const std::span<const CommandRow> commandTables[] = {
    coreCommands,
    classicCommands(),
    plusCommands(),
};

} // namespace

const std::map<uint8_t, MifareSamAV2::State::Command>& MifareSamAV2::State::commands() {
    static const std::map<uint8_t, Command> table = [] {
        std::map<uint8_t, Command> all;
        for (auto rows : commandTables)
            for (const CommandRow& row : rows)
                all.emplace(row.ins, row.command);
        return all;
    }();
    return table;
}

MifareSamAV2::MifareSamAV2() : m_state(std::make_unique<State>()) {
    for (auto& e : m_state->keys)
        for (auto& k : e.keys)
            k.value.assign(16, 0);
    // NXP, SAM, AV2 hardware and software; UID, batch, production date; AV2 mode.
    m_state->version = {0x04, 0x04, 0x03, 0x02, 0x00, 0x0C, 0x02, 0x04, 0x04, 0x03, 0x02, 0x00,
                        0x0C, 0x02, 0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6, 0x10, 0x20, 0x30,
                        0x40, 0x50, 0x0E, 0x0C, 0x1A, 0x00, 0xA2};
}

MifareSamAV2::~MifareSamAV2() = default;

Bytes MifareSamAV2::atr() const {
    // T=1, TA1 0x18, IFSC 254, BWI 4 / CWI 3; historical bytes "MIFARE Plus SAM"; TCK.
    return {0x3B, 0xDF, 0x18, 0xFF, 0x81, 0xF1, 0xFE, 0x43, 0x00, 0x3F, 0x03, 0x83, 'M', 'I',
            'F',  'A',  'R',  'E',  ' ',  'P',  'l',  'u',  's',  ' ',  'S',  'A',  'M',  0x3B};
}

Bytes MifareSamAV2::apdu(const Bytes& command) {
    m_state->log.push_back(command);
    Reply r = m_state->generation == 1 ? gen1Dispatch(*m_state, command) : m_state->dispatch(command);
    r.data.push_back(static_cast<uint8_t>(r.sw >> 8));
    r.data.push_back(static_cast<uint8_t>(r.sw));
    return r.data;
}

void MifareSamAV2::reset() {
    m_state->locked = true;
    m_state->channels = {};
}

Bytes MifareSamAV2::pps(const Bytes& request) const {
    if (request.size() < 3 || request.size() > 6 || request[0] != 0xFF || (request[1] & 0x0F) != 1)
        return {};
    uint8_t pck = 0;
    for (uint8_t b : request)
        pck ^= b;
    size_t expected = 3 + ((request[1] >> 4) & 1) + ((request[1] >> 5) & 1) + ((request[1] >> 6) & 1);
    return pck == 0 && request.size() == expected ? request : Bytes{};
}

void MifareSamAV2::setKeyEntry(uint8_t n, const KeyEntry& entry) { m_state->keys.at(n) = entry; }
const MifareSamAV2::KeyEntry& MifareSamAV2::keyEntry(uint8_t n) const { return m_state->keys.at(n); }
void MifareSamAV2::setKucEntry(uint8_t n, const KucEntry& entry) { m_state->kucs.at(n) = entry; }
const MifareSamAV2::KucEntry& MifareSamAV2::kucEntry(uint8_t n) const { return m_state->kucs.at(n); }
bool MifareSamAV2::locked() const { return m_state->locked; }
void MifareSamAV2::lock() { m_state->locked = true; }
void MifareSamAV2::unlock() { m_state->locked = false; }
void MifareSamAV2::queueRandom(const Bytes& bytes) {
    m_state->randomQueue.insert(m_state->randomQueue.end(), bytes.begin(), bytes.end());
}
const std::vector<Bytes>& MifareSamAV2::log() const { return m_state->log; }
void MifareSamAV2::clearLog() { m_state->log.clear(); }
void MifareSamAV2::setVersion(const Bytes& version) { m_state->version = version; }
void MifareSamAV2::setGeneration(int generation) { m_state->setGeneration(generation); }
int MifareSamAV2::generation() const { return m_state->generation; }
std::pair<Bytes, Bytes> MifareSamAV2::hostSessionKeys(int channel) const {
    return m_state->channels.at(size_t(channel)).hostSession;
}
bool MifareSamAV2::classicAuthenticated(int channel) const {
    return m_state->channels.at(size_t(channel)).classic.active;
}

} // namespace sim
