#include "calypso/CalypsoCard.h"

#include "calypso/SessionMac.h"
#include "calypso/StatusWords.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

const Bytes Invalidated{0x62, 0x83};
const Bytes Security{0x69, 0x82};
const Bytes BadSignature{0x69, 0x88};
const Bytes NotAllowed{0x69, 0x86};
const Bytes FileNotFound{0x6A, 0x82};
const Bytes RecordNotFound{0x6A, 0x83};
const Bytes WrongOffset{0x6B, 0x00};
const Bytes BadClass{0x6E, 0x00};
const Bytes BadInstruction{0x6D, 0x00};
const Bytes Underflow{0x64, 0x00};

bool good(const Bytes& answer)
{
    if (answer.size() < 2)
        return false;
    const uint8_t sw1 = answer[answer.size() - 2], sw2 = answer[answer.size() - 1];
    return (sw1 == 0x90 || sw1 == 0x62) && sw2 == 0x00;
}

CalypsoCard::File records(size_t count, bool cyclic = false)
{
    CalypsoCard::File f;
    f.cyclic = cyclic;
    f.records.assign(count, Bytes(CalypsoCard::RecordSize, 0x00));
    return f;
}

} // namespace

CalypsoCard::Scenario CalypsoCard::defaultScenario()
{
    Scenario s;
    s.files[0x07] = records(1);
    s.files[0x08] = records(3, true);
    s.files[0x09] = records(8);
    s.files[0x19] = records(1);
    s.files[0x1D] = records(3);
    s.files[0x1E] = records(1);
    return s;
}

namespace {

Bytes fromHex(const std::string& text, const std::string& what)
{
    if (text.size() % 2 != 0)
        throw std::invalid_argument(what + ": odd number of hexadecimal digits");
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string pair = text.substr(i, 2);
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw std::invalid_argument(what + ": not hexadecimal: " + pair);
        out.push_back(uint8_t(std::stoul(pair, nullptr, 16)));
    }
    return out;
}

uint8_t hexByte(const nlohmann::json& j, const std::string& what)
{
    const Bytes b = fromHex(j.get<std::string>(), what);
    if (b.size() != 1)
        throw std::invalid_argument(what + ": one byte expected");
    return b[0];
}

Bytes record29(const nlohmann::json& j, const std::string& what)
{
    Bytes r = fromHex(j.get<std::string>(), what);
    if (r.size() != CalypsoCard::RecordSize)
        throw std::invalid_argument(what + ": 29 bytes expected, " + std::to_string(r.size()) + " given");
    return r;
}

CalypsoCard::Scenario cardFrom(const nlohmann::json& j)
{
    CalypsoCard::Scenario s = CalypsoCard::defaultScenario();
    static const char* known[] = {"revision", "serialNumber", "aid", "applicationType", "structure", "kindByte",
                                  "invalidated", "kvc", "secret", "records", "binary", "uid"};
    for (const auto& [key, value] : j.items())
        if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return key == k; }) ==
            std::end(known))
            throw std::invalid_argument("unknown key \"" + key + "\"");
    s.revision = j.value("revision", s.revision);
    if (s.revision != 2 && s.revision != 3)
        throw std::invalid_argument("revision must be 2 or 3");
    if (j.contains("serialNumber")) {
        s.serialNumber = fromHex(j["serialNumber"].get<std::string>(), "serialNumber");
        if (s.serialNumber.size() != 8)
            throw std::invalid_argument("serialNumber: 8 bytes expected");
    }
    if (j.contains("uid"))
        s.uid = fromHex(j["uid"].get<std::string>(), "uid");
    s.aid = j.value("aid", s.aid);
    if (j.contains("applicationType"))
        s.applicationType = hexByte(j["applicationType"], "applicationType");
    if (j.contains("structure"))
        s.structure = hexByte(j["structure"], "structure");
    if (j.contains("kindByte"))
        s.kindByte = hexByte(j["kindByte"], "kindByte");
    if (j.contains("kvc"))
        s.kvc = hexByte(j["kvc"], "kvc");
    s.invalidated = j.value("invalidated", s.invalidated);
    s.secret = j.value("secret", s.secret);
    if (j.contains("records")) {
        for (const auto& [sfiText, records] : j["records"].items()) {
            const uint8_t sfi = hexByte(nlohmann::json(sfiText), "file " + sfiText);
            auto& file = s.files[sfi];
            if (records.is_array()) {
                for (size_t i = 0; i < records.size(); ++i) {
                    if (file.records.size() <= i)
                        file.records.resize(i + 1, Bytes(CalypsoCard::RecordSize, 0x00));
                    file.records[i] = record29(records[i], "file " + sfiText + " record " + std::to_string(i + 1));
                }
            } else {
                for (const auto& [number, bytes] : records.items()) {
                    const int n = std::stoi(number);
                    if (n < 1 || n > 31)
                        throw std::invalid_argument("file " + sfiText + ": record number " + number);
                    if (file.records.size() < size_t(n))
                        file.records.resize(size_t(n), Bytes(CalypsoCard::RecordSize, 0x00));
                    file.records[size_t(n - 1)] = record29(bytes, "file " + sfiText + " record " + number);
                }
            }
        }
    }
    if (j.contains("binary"))
        for (const auto& [sfiText, bytes] : j["binary"].items())
            s.files[hexByte(nlohmann::json(sfiText), "file " + sfiText)].binary =
                fromHex(bytes.get<std::string>(), "binary " + sfiText);
    return s;
}

// Line (from 1) of a byte offset, or of the first line naming a key.
size_t lineOf(const std::string& text, size_t offset)
{
    return size_t(std::count(text.begin(), text.begin() + long(std::min(offset, text.size())), '\n')) + 1;
}

} // namespace

std::map<std::string, CalypsoCard::Scenario> CalypsoCard::loadScenarios(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(path + ":0: cannot be read");
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw std::runtime_error(path + ":" + std::to_string(lineOf(text, e.byte > 0 ? e.byte - 1 : 0)) + ": " +
                                 e.what());
    }
    if (!j.is_object() || !j.contains("cards") || !j["cards"].is_object())
        throw std::runtime_error(path + ":1: no \"cards\" object");
    std::map<std::string, Scenario> cards;
    for (const auto& [name, card] : j["cards"].items()) {
        try {
            cards[name] = cardFrom(card);
        } catch (const std::exception& e) {
            const size_t at = text.find("\"" + name + "\"");
            throw std::runtime_error(path + ":" + std::to_string(lineOf(text, at)) + ": card \"" + name +
                                     "\": " + e.what());
        }
    }
    return cards;
}

CalypsoCard::CalypsoCard(Scenario scenario) : m_scenario(std::move(scenario))
{
    m_state.files = m_scenario.files;
    m_state.invalidated = m_scenario.invalidated;
}

Bytes CalypsoCard::uid() const
{
    std::lock_guard lock(m_mutex);
    return m_scenario.uid;
}

void CalypsoCard::reset()
{
    std::lock_guard lock(m_mutex);
    m_session.reset();
    m_challenge.clear();
}

std::vector<Bytes> CalypsoCard::apdus() const
{
    std::lock_guard lock(m_mutex);
    return m_apdus;
}

void CalypsoCard::clearLog()
{
    std::lock_guard lock(m_mutex);
    m_apdus.clear();
}

Bytes CalypsoCard::record(uint8_t sfi, int number) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_state.files.find(sfi);
    if (it == m_state.files.end() || number < 1 || size_t(number) > it->second.records.size())
        return {};
    return it->second.records[size_t(number - 1)];
}

void CalypsoCard::setRecord(uint8_t sfi, int number, const Bytes& bytes)
{
    std::lock_guard lock(m_mutex);
    auto& file = m_state.files[sfi];
    if (file.records.size() < size_t(number))
        file.records.resize(size_t(number), Bytes(RecordSize, 0x00));
    Bytes r = bytes;
    r.resize(RecordSize, 0x00);
    file.records[size_t(number - 1)] = r;
}

uint32_t CalypsoCard::counter(int number, uint8_t sfi) const
{
    const Bytes r = record(sfi, 1);
    const size_t at = size_t(number - 1) * 3;
    if (number < 1 || at + 3 > r.size())
        return 0;
    return uint32_t(r[at]) << 16 | uint32_t(r[at + 1]) << 8 | r[at + 2];
}

bool CalypsoCard::invalidated() const
{
    std::lock_guard lock(m_mutex);
    return m_state.invalidated;
}

bool CalypsoCard::sessionOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_session.has_value();
}

CalypsoCard::Scenario CalypsoCard::scenario() const
{
    std::lock_guard lock(m_mutex);
    return m_scenario;
}

Bytes CalypsoCard::keyFor(uint8_t kif) const
{
    const auto it = m_scenario.secrets.find(kif);
    const std::string& secret = it == m_scenario.secrets.end() ? m_scenario.secret : it->second;
    const Bytes serial4(m_scenario.serialNumber.end() - 4, m_scenario.serialNumber.end());
    return calypso::sessionKey(secret, kif, m_scenario.kvc, serial4);
}

Bytes CalypsoCard::nextChallenge(size_t length)
{
    Bytes c;
    for (size_t i = 0; i < length; ++i)
        c.push_back(uint8_t(m_challengeCounter >> (8 * (3 - i % 4))) ^ uint8_t(i));
    ++m_challengeCounter;
    return c;
}

std::optional<Bytes> CalypsoCard::exchange4(const Bytes& apdu)
{
    std::lock_guard lock(m_mutex);
    m_apdus.push_back(apdu);
    return handle(apdu);
}

Bytes CalypsoCard::handle(const Bytes& apdu)
{
    if (apdu.size() < 4)
        return WrongLength;
    const uint8_t cla = apdu[0], ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
    const uint8_t lc = apdu.size() >= 5 ? apdu[4] : 0;
    Bytes data;
    if (lc > 0 && apdu.size() >= size_t(5 + lc))
        data.assign(apdu.begin() + 5, apdu.begin() + 5 + lc);
    Bytes header(apdu.begin(), apdu.begin() + std::min<size_t>(5, apdu.size()));
    header.resize(5, 0x00);

    if (ins == 0xA4 && p1 == 0x04) {
        if (cla != 0x00 && cla != 0x94)
            return BadClass;
        m_session.reset();
        return select(data);
    }
    if (ins == 0xA4) // by identifier or path: the file exists, nothing more is modelled
        return withStatus(Bytes(25, 0x00));
    const uint8_t wanted = m_scenario.revision >= 3 ? 0x00 : 0x94;
    if (cla != wanted)
        return BadClass;
    switch (ins) {
    case 0x84:
        m_challenge = nextChallenge(lc ? lc : 8);
        return withStatus(m_challenge);
    case 0x8A: return openSession(p1, p2, data);
    case 0x8E: return closeSession(data);
    default: break;
    }
    Bytes answer;
    if (m_session) {
        Session& s = *m_session;
        s.transcript.insert(s.transcript.end(), header.begin(), header.end());
        s.transcript.insert(s.transcript.end(), data.begin(), data.end());
        if (ins == 0x04 || ins == 0x44) {
            // An invalidated application cannot be invalidated again.
            if (!data.empty() || (ins == 0x04 && s.pending.invalidated))
                answer = Bytes{0x69, 0x85};
            else {
                s.pending.invalidated = ins == 0x04;
                answer = Ok;
            }
        } else {
            answer = fileCommand(s.pending, ins, p1, p2, lc, data);
        }
        if (good(answer))
            s.transcript.insert(s.transcript.end(), answer.begin(), answer.end());
        return answer;
    }
    if (ins == 0x04 || ins == 0x44)
        return invalidate(ins == 0x44, header, data);
    return fileCommand(m_state, ins, p1, p2, lc, data);
}

Bytes CalypsoCard::select(const Bytes& name)
{
    if (std::string(name.begin(), name.end()) != m_scenario.aid)
        return FileNotFound;
    const Bytes& aid = name;
    Bytes startup{0x0A, 0x3C, m_scenario.applicationType, m_scenario.structure, 0x00, 0x01, m_scenario.kindByte};
    Bytes proprietary{0xC7, 0x08};
    proprietary.insert(proprietary.end(), m_scenario.serialNumber.begin(), m_scenario.serialNumber.end());
    proprietary.push_back(0x53);
    proprietary.push_back(uint8_t(startup.size()));
    proprietary.insert(proprietary.end(), startup.begin(), startup.end());
    Bytes discretionary{0xBF, 0x0C, uint8_t(proprietary.size())};
    discretionary.insert(discretionary.end(), proprietary.begin(), proprietary.end());
    Bytes a5{0xA5, uint8_t(discretionary.size())};
    a5.insert(a5.end(), discretionary.begin(), discretionary.end());
    Bytes inner{0x84, uint8_t(aid.size())};
    inner.insert(inner.end(), aid.begin(), aid.end());
    inner.insert(inner.end(), a5.begin(), a5.end());
    Bytes fci{0x6F, uint8_t(inner.size())};
    fci.insert(fci.end(), inner.begin(), inner.end());
    return withStatus(fci, m_state.invalidated ? Invalidated : Ok);
}

Bytes CalypsoCard::openSession(uint8_t p1, uint8_t p2, const Bytes& data)
{
    if (data.size() != 4)
        return WrongLength;
    const int keyIndex = p1 & 0x07;
    const int number = (p1 >> 3) & 0x0F;
    const uint8_t sfi = uint8_t(p2 >> 3);
    const bool flag = m_scenario.revision < 3 && (p1 & 0x80);
    if (keyIndex < 1 || keyIndex > 3)
        return Bytes{0x6B, 0x00};
    Bytes recordData;
    if (number) {
        const auto it = m_state.files.find(sfi);
        if (it == m_state.files.end())
            return FileNotFound;
        if (size_t(number) > it->second.records.size())
            return RecordNotFound;
        recordData = it->second.records[size_t(number - 1)];
    }
    const uint8_t kif = calypso::kifOfIndex(keyIndex);
    Bytes answer;
    const Bytes challenge = nextChallenge(m_scenario.revision >= 3 ? 4 : 3);
    if (m_scenario.revision >= 3) {
        answer = challenge;
        answer.push_back(0x00); // ratified
        answer.push_back(kif);
        answer.push_back(m_scenario.kvc);
        answer.push_back(uint8_t(recordData.size()));
    } else {
        answer.push_back(m_scenario.kvc);
        answer.insert(answer.end(), challenge.begin(), challenge.end());
        if (flag)
            answer.push_back(0x00);
    }
    answer.insert(answer.end(), recordData.begin(), recordData.end());
    Session s;
    s.kif = kif;
    s.key = keyFor(kif);
    s.samChallenge = data;
    s.transcript = answer;
    s.pending = m_state;
    m_session = std::move(s);
    return withStatus(answer);
}

Bytes CalypsoCard::closeSession(const Bytes& data)
{
    if (!m_session)
        return Security;
    Session s = std::move(*m_session);
    m_session.reset();
    if (data.size() != 4)
        return WrongLength;
    Bytes message = s.samChallenge;
    message.insert(message.end(), s.transcript.begin(), s.transcript.end());
    if (calypso::sign(s.key, 'S', message, 4) != data)
        return BadSignature;
    m_state = std::move(s.pending);
    return withStatus(calypso::sign(s.key, 'C', message, 4));
}

Bytes CalypsoCard::invalidate(bool rehabilitate, const Bytes& header, const Bytes& data)
{
    if (rehabilitate || data.size() != 8 || m_challenge.empty())
        return Security;
    Bytes message = m_challenge;
    message.insert(message.end(), header.begin(), header.end());
    m_challenge.clear();
    for (uint8_t kif : {uint8_t(0x21), uint8_t(0x27), uint8_t(0x30)}) {
        if (calypso::sign(keyFor(kif), 'I', message, 8) == data) {
            m_state.invalidated = true;
            return Ok;
        }
    }
    return BadSignature;
}

Bytes CalypsoCard::fileCommand(State& state, uint8_t ins, uint8_t p1, uint8_t p2, uint8_t le, const Bytes& data)
{
    if (ins == 0xB0) {
        uint8_t sfi = m_binaryFile;
        size_t offset;
        if (p1 & 0x80) {
            sfi = p1 & 0x1F;
            offset = p2;
        } else {
            offset = size_t(p1 & 0x7F) << 8 | p2;
        }
        const auto it = state.files.find(sfi);
        if (it == state.files.end() || it->second.binary.empty())
            return FileNotFound;
        m_binaryFile = sfi;
        const Bytes& b = it->second.binary;
        if (offset >= b.size())
            return WrongOffset;
        const size_t n = std::min<size_t>(le ? le : 256, b.size() - offset);
        return withStatus(Bytes(b.begin() + long(offset), b.begin() + long(offset + n)));
    }
    const bool recordP2 = ins == 0xB2 || ins == 0xDC || ins == 0xD2;
    if (recordP2 && (p2 & 0x07) != 0x04)
        return Bytes{0x6B, 0x00};
    const uint8_t sfi = uint8_t(p2 >> 3);
    const auto it = state.files.find(sfi);
    if (ins != 0xB2 && ins != 0xDC && ins != 0xD2 && ins != 0xE2 && ins != 0x30)
        return BadInstruction;
    if (it == state.files.end())
        return FileNotFound;
    File& file = it->second;
    switch (ins) {
    case 0xB2:
        if (p1 < 1 || p1 > file.records.size())
            return RecordNotFound;
        return withStatus(file.records[p1 - 1]);
    case 0xDC:
    case 0xD2: {
        if (p1 < 1 || p1 > file.records.size())
            return RecordNotFound;
        if (data.empty() || data.size() > RecordSize)
            return WrongLength;
        Bytes& r = file.records[p1 - 1];
        for (size_t i = 0; i < data.size(); ++i)
            r[i] = ins == 0xDC ? data[i] : uint8_t(r[i] | data[i]);
        if (ins == 0xDC)
            std::fill(r.begin() + long(data.size()), r.end(), 0x00);
        return Ok;
    }
    case 0xE2: {
        if (!file.cyclic)
            return NotAllowed;
        if (data.empty() || data.size() > RecordSize)
            return WrongLength;
        Bytes r = data;
        r.resize(RecordSize, 0x00);
        file.records.insert(file.records.begin(), r);
        file.records.pop_back();
        return Ok;
    }
    default: { // DECREASE
        if (data.size() != 3 && data.size() != 8)
            return WrongLength;
        Bytes& r = file.records.at(0);
        const size_t at = size_t(p1 - 1) * 3;
        if (p1 < 1 || at + 3 > r.size())
            return RecordNotFound;
        const int32_t old = int32_t(r[at]) << 16 | int32_t(r[at + 1]) << 8 | r[at + 2];
        const int32_t amount = int32_t(data[0]) << 16 | int32_t(data[1]) << 8 | data[2];
        if (amount > old)
            return Underflow;
        const int32_t now = old - amount;
        r[at] = uint8_t(now >> 16);
        r[at + 1] = uint8_t(now >> 8);
        r[at + 2] = uint8_t(now);
        return withStatus(Bytes{r[at], r[at + 1], r[at + 2]});
    }
    }
}

} // namespace sim
