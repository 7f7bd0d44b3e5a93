#include "calypso/CalypsoSam.h"

#include "calypso/SessionMac.h"
#include "calypso/StatusWords.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace sim {

namespace {

const Bytes NotFound{0x6A, 0x83};
const Bytes WrongP2{0x6B, 0x00};
const Bytes NoData{0x69, 0x85};
const Bytes UnknownInstruction{0x6D, 0x00};

constexpr size_t RecordSize = 29;

uint8_t hexByte(const nlohmann::json& j)
{
    return uint8_t(std::stoul(j.get<std::string>(), nullptr, 16));
}

CalypsoSam::Key keyFrom(const nlohmann::json& j)
{
    CalypsoSam::Key k;
    k.kif = hexByte(j.at("kif"));
    k.kvc = hexByte(j.at("kvc"));
    if (j.contains("counter"))
        k.counter = uint8_t(j.at("counter").get<int>());
    if (j.contains("algorithm"))
        k.algorithm = hexByte(j.at("algorithm"));
    if (j.contains("secret"))
        k.secret = j.at("secret").get<std::string>();
    return k;
}

int recordOf(int counter)
{
    return counter <= 8 ? 1 : counter <= 17 ? 2 : 3;
}

} // namespace

CalypsoSam::CalypsoSam(Scenario scenario) : m_scenario(std::move(scenario)) {}

CalypsoSam::Scenario CalypsoSam::defaultScenario()
{
    Scenario s;
    s.keys = {{0x30, 0x79, 0x20, 0, 0, 0, 0}, {0x27, 0x79, 0x20, 0, 0, 0, 0}, {0x2A, 0x79, 0x20, 0, 0, 0, 9},
              {0x2A, 0x7A, 0x20, 0, 0, 0, 10}, {0x2B, 0x79, 0x20, 0, 0, 0, 17}};
    s.systemKeys[0xE7] = {0xE7, 0x01, 0x20, 0, 0, 0, 0};
    s.counters = {{9, 100}, {10, 0}, {17, 42}};
    s.ceilings = {{9, 5000}, {10, 200}, {17, 0xABCDEF}};
    return s;
}

CalypsoSam::Scenario CalypsoSam::loadScenario(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    const nlohmann::json j = nlohmann::json::parse(in);
    Scenario s;
    s.keys.clear();
    if (j.contains("serial"))
        s.serial = uint32_t(std::stoul(j.at("serial").get<std::string>(), nullptr, 16));
    if (j.contains("type"))
        s.type = hexByte(j.at("type"));
    if (j.contains("locked"))
        s.locked = j.at("locked").get<bool>();
    if (j.contains("keys"))
        for (const auto& k : j.at("keys"))
            s.keys.push_back(keyFrom(k));
    if (j.contains("systemKeys"))
        for (const auto& [number, k] : j.at("systemKeys").items())
            s.systemKeys[uint8_t(std::stoul(number, nullptr, 16))] = keyFrom(k);
    if (j.contains("counters"))
        for (const auto& [number, v] : j.at("counters").items())
            s.counters[std::stoi(number)] = v.get<uint32_t>();
    if (j.contains("ceilings"))
        for (const auto& [number, v] : j.at("ceilings").items())
            s.ceilings[std::stoi(number)] = v.get<uint32_t>();
    return s;
}

Bytes CalypsoSam::atr() const
{
    std::lock_guard lock(m_mutex);
    const uint32_t n = m_scenario.serial;
    return {0x3B, 0x3F, 0x96, 0x00, m_scenario.type, 0x5A, 0x2A, 0x80,
            uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0x82, 0x90, 0x00};
}

void CalypsoSam::reset()
{
    std::lock_guard lock(m_mutex);
    m_response.reset();
    m_cursor = 0;
    m_digest.reset();
    m_challenge.clear();
}

const CalypsoSam::Key* CalypsoSam::findKey(uint8_t kif, uint8_t kvc) const
{
    for (const Key& k : m_scenario.keys)
        if ((kif == 0 || k.kif == kif) && k.kvc == kvc)
            return &k;
    return nullptr;
}

Bytes CalypsoSam::keyOf(const Key& key) const
{
    return calypso::sessionKey(key.secret, key.kif, key.kvc, m_diversifier);
}

Bytes CalypsoSam::digestInit(uint8_t p2, const Bytes& data)
{
    const Key* key = nullptr;
    Bytes answer;
    if (p2 == 0xFF) {
        if (data.size() < 2)
            return WrongLength;
        key = findKey(data[0], data[1]);
        answer.assign(data.begin() + 2, data.end());
    } else {
        key = findKey(0, p2);
        answer = data;
    }
    if (!key || m_challenge.empty())
        return Bytes{0x69, 0x00};
    m_digest = Digest{keyOf(*key), answer, {}};
    return Ok;
}

Bytes CalypsoSam::sessionCommand(uint8_t ins, const Bytes& data)
{
    if (!m_digest)
        return NoData;
    Digest& d = *m_digest;
    Bytes message = m_challenge;
    message.insert(message.end(), d.transcript.begin(), d.transcript.end());
    switch (ins) {
    case 0x8C:
        d.transcript.insert(d.transcript.end(), data.begin(), data.end());
        return Ok;
    case 0x8E:
        d.cardSignature = calypso::sign(d.key, 'C', message, 4);
        return withStatus(calypso::sign(d.key, 'S', message, 4));
    default: { // DIGEST AUTHENTICATE
        const bool right = !d.cardSignature.empty() && data == d.cardSignature;
        m_digest.reset();
        return right ? Ok : Bytes{0x69, 0x88};
    }
    }
}

std::vector<Bytes> CalypsoSam::commands() const
{
    std::lock_guard lock(m_mutex);
    return m_commands;
}

Bytes CalypsoSam::ceilingRecord(int record) const
{
    Bytes out(RecordSize, 0x00);
    for (const auto& [counter, ceiling] : m_scenario.ceilings) {
        if (recordOf(counter) != record)
            continue;
        const size_t at = size_t(counter % 9) * 3;
        out[at] = uint8_t(ceiling >> 16);
        out[at + 1] = uint8_t(ceiling >> 8);
        out[at + 2] = uint8_t(ceiling);
    }
    return out;
}

Bytes CalypsoSam::describe(const Key& key) const
{
    // Eight bytes of key reference, the 13-byte description, then padding.
    Bytes out(32, 0x00);
    out[0] = key.kif;
    out[1] = key.kvc;
    const uint8_t d[13] = {key.kif, key.kvc, key.algorithm, key.p1, key.p2, key.transfer, key.counter,
                           uint8_t(m_scenario.locked ? 0x80 : 0x00), 0, 0, 0, 0, 0};
    std::copy(d, d + 13, out.begin() + 8);
    return out;
}

Bytes CalypsoSam::readKeyParameters(uint8_t p2, const Bytes& data)
{
    if (data.size() != 2)
        return WrongLength;
    const auto& keys = m_scenario.keys;
    std::optional<Key> found;
    if (p2 == 0xE0) {
        found = Key{0xE0, 0x00, 0x00, 0, 0, 0, 0};
    } else if (p2 == 0xF8 || p2 == 0xFA) {
        const size_t from = p2 == 0xF8 ? 0 : m_cursor + 1;
        for (size_t i = from; i < keys.size(); ++i) {
            if (keys[i].kif == data[0]) {
                found = keys[i];
                m_cursor = i;
                break;
            }
        }
    } else if (p2 == 0xF0) {
        for (const Key& k : keys)
            if (k.kif == data[0] && k.kvc == data[1])
                found = k;
    } else if (p2 == 0xC0) {
        const auto it = m_scenario.systemKeys.find(data[0]);
        if (it != m_scenario.systemKeys.end())
            found = it->second;
    } else if (p2 >= 1 && p2 <= 0x7E) {
        if (p2 <= keys.size())
            found = keys[p2 - 1];
    } else {
        return WrongP2;
    }
    if (!found)
        return NotFound;
    m_response = describe(*found);
    return Ok;
}

Bytes CalypsoSam::read(uint8_t p2)
{
    if (p2 >= 0xB0 && p2 <= 0xB3)
        return withStatus(ceilingRecord(p2 == 0xB0 ? 1 : p2 - 0xB0));
    if (p2 == 0xA0)
        return withStatus(Bytes(RecordSize, 0x00));
    const int counter = int(p2) - 0x81;
    if (counter >= 1 && counter <= 26) {
        Bytes out(24, 0x00);
        out[0] = uint8_t(counter);
        const auto it = m_scenario.counters.find(counter);
        const uint32_t value = it == m_scenario.counters.end() ? 0 : it->second;
        out[8] = uint8_t(value >> 16);
        out[9] = uint8_t(value >> 8);
        out[10] = uint8_t(value);
        return withStatus(out);
    }
    return WrongP2;
}

Bytes CalypsoSam::apdu(const Bytes& command)
{
    std::lock_guard lock(m_mutex);
    m_commands.push_back(command);
    if (command.size() < 4)
        return WrongLength;
    const uint8_t ins = command[1], p1 = command[2], p2 = command[3];
    const Bytes data = command.size() > 5 ? Bytes(command.begin() + 5, command.end()) : Bytes{};
    if (ins == 0xC0) {
        if (!m_response)
            return NoData;
        Bytes out = *m_response;
        m_response.reset();
        return withStatus(out);
    }
    m_response.reset();
    if (command[0] != 0x94)
        return Bytes{0x6E, 0x00};
    switch (ins) {
    case 0x86:
        if (data.size() != 8)
            return WrongLength;
        m_cardChallenge = data;
        return Ok;
    case 0x84: {
        m_challenge.clear();
        for (int i = 0; i < (command.size() > 4 && command[4] ? command[4] : 4); ++i)
            m_challenge.push_back(uint8_t(m_challengeCounter >> (8 * (3 - i % 4))));
        ++m_challengeCounter;
        return withStatus(m_challenge);
    }
    case 0x14:
        if (data.size() != 4 && data.size() != 8)
            return WrongLength;
        m_diversifier.assign(data.end() - 4, data.end());
        m_digest.reset();
        return Ok;
    case 0x8A: return digestInit(p2, data);
    case 0x8C:
    case 0x8E:
    case 0x82: return sessionCommand(ins, data);
    case 0x88: {
        if (data.size() != 7)
            return WrongLength;
        const Key* key = findKey(data[0], data[1]);
        if (!key || m_cardChallenge.empty())
            return NotFound;
        Bytes message = m_cardChallenge;
        message.insert(message.end(), data.begin() + 2, data.end());
        m_response = calypso::sign(keyOf(*key), 'I', message, 8);
        return Bytes{0x61, 0x08};
    }
    case 0xBC: return readKeyParameters(p2, data);
    case 0xBE: return p1 == 0x00 ? read(p2) : WrongP2;
    case 0xD8: {
        if (p1 != 0x08 || data.size() < RecordSize || p2 < 0xB0 || p2 > 0xB3)
            return WrongP2;
        const int record = p2 == 0xB0 ? 1 : p2 - 0xB0;
        for (int counter = 0; counter <= 26; ++counter) {
            if (recordOf(counter) != record || (counter == 0 && record != 1))
                continue;
            const size_t at = size_t(counter % 9) * 3;
            const uint32_t value = uint32_t(data[at]) << 16 | uint32_t(data[at + 1]) << 8 | data[at + 2];
            if (counter > 0)
                m_scenario.ceilings[counter] = value;
        }
        return Ok;
    }
    default: return UnknownInstruction;
    }
}

} // namespace sim
