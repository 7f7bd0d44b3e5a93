#include "lpc/LpcBoard.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace sim {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t FLAG = 0x7E;
constexpr uint8_t ESC = 0x7D;
constexpr size_t HEADER = 7;
// The board keeps at most 255 bytes between flags, check bytes included.
constexpr size_t MAX_FRAME = 255;
constexpr uint8_t TYPE_REQUEST = 0, TYPE_RESPONSE = 1, TYPE_INDICATION = 2;
constexpr uint8_t ERR_NOT_SUPPORTED = 5, ERR_BAD_ARGUMENT = 3;

// Table of the reflected CRC-16 with polynomial 0x8408 (FCS-16 of RFC 1662).
struct FcsTable {
    uint16_t entry[256];
    constexpr FcsTable() : entry()
    {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned v = i;
            for (int k = 0; k < 8; ++k)
                v = (v & 1) ? (v >> 1) ^ 0x8408 : v >> 1;
            entry[i] = uint16_t(v);
        }
    }
};
constexpr FcsTable FCS_TABLE;

uint16_t key(uint8_t id, uint8_t sub)
{
    return uint16_t(id << 8 | sub);
}

void put16(LpcBoard::Bytes& out, unsigned value)
{
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

uint8_t arg(const LpcBoard::Request& r, size_t index)
{
    return index < r.data.size() ? r.data[index] : 0;
}

} // namespace

const LpcBoard::Route LpcBoard::ROUTES[] = {
    {0, 0, &LpcBoard::onHeartbeat},          {0, 1, &LpcBoard::onUptime},
    {0, 2, &LpcBoard::onFirmwareVersion},    {0, 3, &LpcBoard::onHardwareVersion},
    {0, 4, &LpcBoard::onHardwareId},         {0, 5, &LpcBoard::onHardwareStatus},
    {0, 6, &LpcBoard::onPoleId},             {0, 7, &LpcBoard::onGetParameter},
    {0, 8, &LpcBoard::onSetParameter},       {0, 9, &LpcBoard::onDefaults},
    {1, 0, &LpcBoard::onSetPower},           {1, 1, &LpcBoard::onGetPower},
    {1, 2, &LpcBoard::onResetPeripheral},    {1, 8, &LpcBoard::onVoltage},
    {1, 9, &LpcBoard::onResetSystem},        {1, 11, &LpcBoard::onDelayShutdown},
    {3, 0, &LpcBoard::onBuzzer},             {4, 0, &LpcBoard::onTemperature},
    {5, 1, &LpcBoard::onJackState},          {5, 2, &LpcBoard::onJackAuto},
    {5, 3, &LpcBoard::onSetChannel},         {6, 1, &LpcBoard::onSetLed},
    {6, 2, &LpcBoard::onClearLed},           {6, 0, &LpcBoard::onLedPattern},
    {8, 32, &LpcBoard::onScreenText},        {8, 33, &LpcBoard::onStoreBitmap},
    {12, 0, &LpcBoard::onFirmware},
    {7, 0, &LpcBoard::onSetIoMode},          {7, 1, &LpcBoard::onSetOutput},
    {7, 3, &LpcBoard::onGetDigital},         {7, 4, &LpcBoard::onGetAnalog},
    {7, 5, &LpcBoard::onSetPull},            {8, 0, &LpcBoard::onScreenOff},
    {8, 1, &LpcBoard::onScreenOn},           {8, 2, &LpcBoard::onScreenClear},
    {8, 7, &LpcBoard::onScreenWidth},        {8, 8, &LpcBoard::onScreenHeight},
    {8, 23, &LpcBoard::onRemoveObject},      {8, 34, &LpcBoard::onDrawBitmap},
    {8, 35, &LpcBoard::onSetScreenBacklight}, {8, 36, &LpcBoard::onGetScreenBacklight},
    {9, 0, &LpcBoard::onSetProtocol},        {9, 1, &LpcBoard::onGetProtocol},
    {9, 2, &LpcBoard::onSetDuplex},          {9, 3, &LpcBoard::onGetDuplex},
    {10, 0, &LpcBoard::onPrinterCover},      {12, 1, &LpcBoard::onBootStatus},
    {12, 2, &LpcBoard::onGetBootFlags},      {12, 3, &LpcBoard::onSetBootFlags},
    {12, 4, &LpcBoard::onSetBootFlagBit},    {12, 5, &LpcBoard::onClearBootFlagBit},
};

// Commands that only read or write one byte of the state.
const LpcBoard::ByteField LpcBoard::BYTE_FIELDS[] = {
    {1, 4, &LpcBoard::State::ignition, false},
    {1, 7, &LpcBoard::State::input, false},
    {2, 0, &LpcBoard::State::backlightLevel, true},
    {2, 1, &LpcBoard::State::backlightLevel, false},
    {2, 2, &LpcBoard::State::lightSensor, false},
    {2, 3, &LpcBoard::State::brightnessMode, true},
    {2, 4, &LpcBoard::State::brightnessMode, false},
    {4, 2, &LpcBoard::State::heater, false},
    {5, 4, &LpcBoard::State::channel, false},
    {5, 5, &LpcBoard::State::amplifier, true},
    {5, 6, &LpcBoard::State::amplifier, false},
    {5, 7, &LpcBoard::State::mute, true},
    {5, 8, &LpcBoard::State::mute, false},
    {8, 9, &LpcBoard::State::screen, false},
    {8, 15, &LpcBoard::State::font, true},
    {8, 16, &LpcBoard::State::fontSpacing, true},
    {8, 18, &LpcBoard::State::textAlign, true},
};

LpcBoard::LpcBoard(testsupport::PtyPair& line) : LpcBoard(line, Options{}) {}

LpcBoard::LpcBoard(testsupport::PtyPair& line, Options options) : m_line(line), m_options(options)
{
    m_options.pins = std::clamp(m_options.pins, 0, MaxPins);
    m_state.power.fill(1);
    Parameter delay;
    delay.type = 1;
    delay.value = {0x2C, 0x01, 0x00, 0x00}; // 300, least significant first
    m_state.parameters["MAX_SHUTDOWN_DELAY"] = delay;
    m_thread = std::thread([this] { run(); });
}

LpcBoard::~LpcBoard()
{
    m_stop = true;
    m_thread.join();
}

// --- frame check and encoding ---------------------------------------------------

uint16_t LpcBoard::fcs16(const uint8_t* data, size_t size)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i)
        crc = uint16_t((crc >> 8) ^ FCS_TABLE.entry[(crc ^ data[i]) & 0xFF]);
    return uint16_t(~crc);
}

LpcBoard::Bytes LpcBoard::frame(const Bytes& body)
{
    const uint16_t fcs = fcs16(body.data(), body.size());
    Bytes plain = body;
    plain.push_back(uint8_t(fcs));
    plain.push_back(uint8_t(fcs >> 8));
    Bytes out{FLAG};
    for (uint8_t b : plain) {
        if (b == FLAG || b == ESC) {
            out.push_back(ESC);
            out.push_back(uint8_t(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    }
    out.push_back(FLAG);
    return out;
}

bool LpcBoard::rlcDecode(const Bytes& in, Bytes& out)
{
    out.clear();
    for (size_t i = 0; i < in.size();) {
        const uint8_t control = in[i++];
        size_t zeros = 0, literals = 0;
        if (control & 0x80) {
            zeros = (control >> 4) & 0x07;
            literals = control & 0x0F;
            if (zeros == 0 || literals == 0)
                return false;
        } else if (control & 0x40) {
            zeros = control & 0x3F;
        } else {
            literals = control & 0x3F;
        }
        if (zeros + literals == 0 || i + literals > in.size())
            return false;
        out.insert(out.end(), zeros, 0);
        for (size_t k = 0; k < literals; ++k, ++i) {
            if (in[i] == 0)
                return false; // literal bytes are never 0
            out.push_back(in[i]);
        }
    }
    return true;
}

uint32_t LpcBoard::imageChecksum(const Bytes& data)
{
    uint32_t reg = 0;
    for (uint8_t b : data) {
        reg ^= b;
        for (int k = 0; k < 8; ++k)
            reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return ~reg;
}

LpcBoard::Bytes LpcBoard::encode(uint8_t id, uint8_t type, uint8_t error, uint16_t seqNo, const Bytes& data)
{
    Bytes body{id, type, error};
    put16(body, seqNo);
    put16(body, unsigned(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

// --- script and inspection --------------------------------------------------------

void LpcBoard::setSilent(bool silent)
{
    std::lock_guard lock(m_mutex);
    m_silent = silent;
}

void LpcBoard::injectFault(Fault fault, int count)
{
    std::lock_guard lock(m_mutex);
    for (int i = 0; i < count; ++i)
        m_faults.push_back(fault);
}

void LpcBoard::delayResponses(ms delay, int count)
{
    std::lock_guard lock(m_mutex);
    m_delay = delay;
    m_delays = count;
}

void LpcBoard::setLatency(ms min, ms max)
{
    std::lock_guard lock(m_mutex);
    m_latencyMin = min;
    m_latencyMax = std::max(min, max);
}

void LpcBoard::setError(uint8_t id, uint8_t sub, uint8_t error)
{
    std::lock_guard lock(m_mutex);
    if (error)
        m_errors[key(id, sub)] = error;
    else
        m_errors.erase(key(id, sub));
}

void LpcBoard::truncateResponse(uint8_t id, uint8_t sub, uint16_t size)
{
    std::lock_guard lock(m_mutex);
    m_truncations[key(id, sub)] = size;
}

void LpcBoard::overrideResponse(uint8_t id, uint8_t sub, Bytes data)
{
    std::lock_guard lock(m_mutex);
    m_overrides[key(id, sub)] = std::move(data);
}

void LpcBoard::sendIndication(uint8_t id, const Bytes& data)
{
    sendFrame(encode(id, TYPE_INDICATION, 0, 0, data));
}

void LpcBoard::sendFrame(const Bytes& body)
{
    sendRaw(frame(body));
}

void LpcBoard::sendRaw(const Bytes& bytes)
{
    std::lock_guard lock(m_mutex);
    schedule(bytes, SteadyClock::now());
}

void LpcBoard::withState(const std::function<void(State&)>& f)
{
    std::lock_guard lock(m_mutex);
    f(m_state);
}

LpcBoard::State LpcBoard::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::vector<LpcBoard::Request> LpcBoard::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

size_t LpcBoard::requestCount() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

void LpcBoard::clearRequests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

bool LpcBoard::waitForRequests(size_t n, ms timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_received.wait_for(lock, timeout, [&] { return m_requests.size() >= n; });
}

bool LpcBoard::waitUntilSent(ms timeout) const
{
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_outbox.empty() && !m_writing)
                return true;
        }
        if (SteadyClock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}

// --- line ---------------------------------------------------------------------------

void LpcBoard::run()
{
    while (!m_stop) {
        int wait = 20;
        {
            std::lock_guard lock(m_mutex);
            if (!m_outbox.empty()) {
                const auto left = std::chrono::duration_cast<ms>(m_outbox.begin()->first - SteadyClock::now());
                wait = int(std::clamp<long long>(left.count(), 0, 20));
            }
        }
        pollfd p{m_line.master(), POLLIN, 0};
        const int ready = poll(&p, 1, wait);
        if (ready > 0 && (p.revents & POLLIN)) {
            uint8_t buffer[512];
            const ssize_t n = ::read(m_line.master(), buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i)
                received(buffer[i]);
        } else if (ready > 0) {
            std::this_thread::sleep_for(5ms); // slave side closed for now
        }
        flushDue();
    }
}

void LpcBoard::flushDue()
{
    std::vector<Bytes> due;
    {
        std::lock_guard lock(m_mutex);
        const auto now = SteadyClock::now();
        while (!m_outbox.empty() && m_outbox.begin()->first <= now) {
            due.push_back(std::move(m_outbox.begin()->second));
            m_outbox.erase(m_outbox.begin());
        }
        m_writing = !due.empty();
    }
    for (const Bytes& bytes : due)
        m_line.write(bytes);
    std::lock_guard lock(m_mutex);
    m_writing = false;
}

void LpcBoard::schedule(Bytes bytes, SteadyClock::time_point due)
{
    m_outbox.emplace(due, std::move(bytes));
}

void LpcBoard::received(uint8_t byte)
{
    if (byte == FLAG) {
        if (m_escape) {
            m_escape = false; // aborted frame
        } else if (m_frame.size() > MAX_FRAME) {
            ++m_badFrames; // the board's receive buffer overflowed
        } else if (m_frame.size() >= 2) {
            const size_t body = m_frame.size() - 2;
            const uint16_t fcs = uint16_t(m_frame[body] | m_frame[body + 1] << 8);
            if (fcs16(m_frame.data(), body) == fcs)
                handleFrame(Bytes(m_frame.begin(), m_frame.begin() + long(body)));
            else
                ++m_badFrames;
        }
        m_frame.clear();
        return;
    }
    if (byte == ESC && !m_escape) {
        m_escape = true;
        return;
    }
    if (m_frame.size() <= MAX_FRAME) // one past the limit marks the frame overlong
        m_frame.push_back(m_escape ? uint8_t(byte ^ 0x20) : byte);
    m_escape = false;
}

bool LpcBoard::atOwnSpeed() const
{
    return m_options.baud == 0 || m_line.slaveBaud() == m_options.baud;
}

void LpcBoard::handleFrame(const Bytes& body)
{
    if (body.size() < HEADER) {
        ++m_badFrames;
        return;
    }
    Request request;
    request.id = body[0];
    request.type = body[1];
    request.error = body[2];
    request.seqNo = uint16_t(body[3] << 8 | body[4]);
    request.at = std::chrono::steady_clock::now();
    const size_t size = size_t(body[5] << 8 | body[6]);
    request.data.assign(body.begin() + HEADER, body.begin() + long(HEADER + std::min(size, body.size() - HEADER)));
    const bool speedOk = atOwnSpeed();
    {
        std::lock_guard lock(m_mutex);
        request.answered = request.type == TYPE_REQUEST && speedOk && !m_silent;
        if (request.answered)
            answer(request);
        m_requests.push_back(request);
    }
    m_received.notify_all();
}

// Caller holds m_mutex.
void LpcBoard::answer(Request& request)
{
    const uint8_t sub = request.sub();
    Bytes data{sub};
    uint8_t error = ERR_NOT_SUPPORTED;
    const auto route = std::find_if(std::begin(ROUTES), std::end(ROUTES),
                                    [&](const Route& r) { return r.id == request.id && r.sub == sub; });
    const auto field = std::find_if(std::begin(BYTE_FIELDS), std::end(BYTE_FIELDS),
                                    [&](const ByteField& f) { return f.id == request.id && f.sub == sub; });
    if (route != std::end(ROUTES)) {
        error = (this->*route->handler)(request, data);
    } else if (field != std::end(BYTE_FIELDS)) {
        error = 0;
        if (field->set)
            m_state.*(field->field) = arg(request, 1);
        else
            data.push_back(m_state.*(field->field));
    }
    if (request.id == 1 && sub == 9)
        return; // the board resets: no answer
    if (const auto o = m_overrides.find(key(request.id, sub)); o != m_overrides.end()) {
        data = o->second;
        error = 0;
    }
    if (const auto e = m_errors.find(key(request.id, sub)); e != m_errors.end()) {
        error = e->second;
        data = {sub};
    }
    if (const auto t = m_truncations.find(key(request.id, sub)); t != m_truncations.end() && data.size() > t->second)
        data.resize(t->second);

    auto due = SteadyClock::now();
    if (m_latencyMax.count() > 0)
        due += ms(std::uniform_int_distribution<long>(m_latencyMin.count(), m_latencyMax.count())(m_random));
    if (m_delays > 0) {
        --m_delays;
        due += m_delay;
    }
    Bytes body = encode(request.id, TYPE_RESPONSE, error, request.seqNo, data);
    if (m_faults.empty()) {
        schedule(frame(body), due);
        return;
    }
    const Fault fault = m_faults.front();
    m_faults.erase(m_faults.begin());
    switch (fault) {
    case Fault::Silence:
        break;
    case Fault::WrongSeqNo:
        schedule(frame(encode(request.id, TYPE_RESPONSE, error, uint16_t(request.seqNo + 1), data)), due);
        schedule(frame(body), due);
        break;
    case Fault::WrongId:
        schedule(frame(encode(uint8_t(request.id ^ 0x40), TYPE_RESPONSE, error, request.seqNo, data)), due);
        schedule(frame(body), due);
        break;
    case Fault::BadCheck: {
        Bytes bytes = frame(body);
        bytes[bytes.size() - 2] ^= 0x01; // the last check byte (or its escaped form)
        schedule(bytes, due);
        break;
    }
    case Fault::ShortBody:
        schedule(frame(Bytes(body.begin(), body.begin() + 3)), due);
        break;
    case Fault::EscapeBeforeFlag: {
        Bytes bytes = frame(body);
        bytes.insert(bytes.end() - 1, ESC);
        schedule(bytes, due);
        break;
    }
    case Fault::Overlong: {
        Bytes big = encode(request.id, TYPE_RESPONSE, error, request.seqNo, Bytes(293, 0x55));
        schedule(frame(big), due);
        break;
    }
    case Fault::SizeTooLarge: {
        Bytes bad = body;
        const unsigned announced = unsigned(data.size()) + 10;
        bad[5] = uint8_t(announced >> 8);
        bad[6] = uint8_t(announced);
        schedule(frame(bad), due);
        break;
    }
    }
}

// --- group 0, system ------------------------------------------------------------------

uint8_t LpcBoard::onHeartbeat(const Request&, Bytes&)
{
    ++m_state.heartbeats;
    return 0;
}

uint8_t LpcBoard::onUptime(const Request&, Bytes& out)
{
    put16(out, m_state.uptime >> 16);
    put16(out, m_state.uptime & 0xFFFF);
    return 0;
}

uint8_t LpcBoard::onFirmwareVersion(const Request&, Bytes& out)
{
    out.insert(out.end(), m_state.firmwareVersion.begin(), m_state.firmwareVersion.end());
    return 0;
}

uint8_t LpcBoard::onHardwareVersion(const Request&, Bytes& out)
{
    out.insert(out.end(), m_state.hardwareVersion.begin(), m_state.hardwareVersion.end());
    return 0;
}

uint8_t LpcBoard::onHardwareId(const Request&, Bytes& out)
{
    out.insert(out.end(), m_state.hardwareId.begin(), m_state.hardwareId.end());
    return 0;
}

uint8_t LpcBoard::onHardwareStatus(const Request&, Bytes& out)
{
    out.push_back(0); // not used
    out.insert(out.end(), m_state.hardwareStatus.begin(), m_state.hardwareStatus.end());
    return 0;
}

uint8_t LpcBoard::onPoleId(const Request&, Bytes& out)
{
    out.insert(out.end(), m_state.poleId.begin(), m_state.poleId.end());
    return 0;
}

// Name up to its 0 byte, starting at Data[1]; empty when unterminated.
static std::string parameterName(const LpcBoard::Request& r, size_t& end)
{
    const auto zero = std::find(r.data.begin() + 1, r.data.end(), 0);
    if (zero == r.data.end())
        return {};
    end = size_t(zero - r.data.begin());
    return std::string(r.data.begin() + 1, zero);
}

uint8_t LpcBoard::onGetParameter(const Request& r, Bytes& out)
{
    size_t end = 0;
    const std::string name = parameterName(r, end);
    const auto p = m_state.parameters.find(name);
    if (name.empty() || p == m_state.parameters.end())
        return ERR_BAD_ARGUMENT;
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    out.push_back(p->second.type);
    out.insert(out.end(), p->second.value.begin(), p->second.value.end());
    return 0;
}

uint8_t LpcBoard::onSetParameter(const Request& r, Bytes&)
{
    size_t end = 0;
    const std::string name = parameterName(r, end);
    if (name.empty() || end + 1 >= r.data.size())
        return ERR_BAD_ARGUMENT;
    Parameter p;
    p.type = r.data[end + 1];
    p.value.assign(r.data.begin() + long(end + 2), r.data.end());
    const size_t expected = p.type == 1 ? 4 : p.type == 2 ? 8 : 0;
    if (p.type < 1 || p.type > 3 || (expected && p.value.size() != expected) ||
        (p.type == 3 && (p.value.empty() || p.value.back() != 0)))
        return 4; // unsupported type or malformed value
    m_state.parameters[name] = p;
    return 0;
}

uint8_t LpcBoard::onDefaults(const Request&, Bytes&)
{
    ++m_state.defaultsRestored;
    return 0;
}

// --- group 1, power ------------------------------------------------------------------

uint8_t LpcBoard::onSetPower(const Request& r, Bytes&)
{
    if (arg(r, 1) >= Peripherals)
        return ERR_BAD_ARGUMENT;
    m_state.power[arg(r, 1)] = arg(r, 2);
    return 0;
}

uint8_t LpcBoard::onGetPower(const Request& r, Bytes& out)
{
    if (arg(r, 1) >= Peripherals)
        return ERR_BAD_ARGUMENT;
    out.push_back(arg(r, 1));
    out.push_back(m_state.power[arg(r, 1)]);
    return 0;
}

uint8_t LpcBoard::onResetPeripheral(const Request& r, Bytes&)
{
    if (arg(r, 1) >= Peripherals)
        return ERR_BAD_ARGUMENT;
    m_state.peripheralResets.push_back(arg(r, 1));
    return 0;
}

uint8_t LpcBoard::onVoltage(const Request&, Bytes& out)
{
    put16(out, m_state.voltageMillis);
    return 0;
}

uint8_t LpcBoard::onResetSystem(const Request&, Bytes&)
{
    ++m_state.systemResets;
    return 0;
}

uint8_t LpcBoard::onDelayShutdown(const Request&, Bytes&)
{
    ++m_state.shutdownDelays;
    return 0;
}

// --- group 2, display ------------------------------------------------------------------

// --- groups 3 and 4, buzzer and case -----------------------------------------------------

uint8_t LpcBoard::onBuzzer(const Request& r, Bytes&)
{
    m_state.buzzerOn = uint16_t(arg(r, 1) << 8 | arg(r, 2));
    m_state.buzzerOff = uint16_t(arg(r, 3) << 8 | arg(r, 4));
    m_state.buzzerRepeat = arg(r, 5);
    return 0;
}

uint8_t LpcBoard::onTemperature(const Request&, Bytes& out)
{
    put16(out, uint16_t(m_state.caseCentiDegrees));
    return 0;
}

// --- group 5, audio ------------------------------------------------------------------------

uint8_t LpcBoard::onJackState(const Request&, Bytes& out)
{
    out.push_back(m_state.jack1);
    out.push_back(m_state.jack2);
    return 0;
}

uint8_t LpcBoard::onJackAuto(const Request&, Bytes&)
{
    m_state.jackAuto = true;
    return 0;
}

uint8_t LpcBoard::onSetChannel(const Request& r, Bytes&)
{
    m_state.channel = arg(r, 1);
    m_state.jackAuto = false;
    return 0;
}

// --- group 6, LED ------------------------------------------------------------------------------

uint8_t LpcBoard::onSetLed(const Request& r, Bytes&)
{
    // 0, blue, green, red
    m_state.led = {arg(r, 4), arg(r, 3), arg(r, 2)};
    m_state.ledOn = true;
    return 0;
}

uint8_t LpcBoard::onClearLed(const Request&, Bytes&)
{
    m_state.ledOn = false;
    return 0;
}

// --- group 7, GPIO ------------------------------------------------------------------------------

uint8_t LpcBoard::onSetIoMode(const Request& r, Bytes&)
{
    if (arg(r, 1) >= m_options.pins)
        return ERR_BAD_ARGUMENT;
    m_state.pins[arg(r, 1)].mode = arg(r, 2);
    return 0;
}

uint8_t LpcBoard::onSetOutput(const Request& r, Bytes&)
{
    if (arg(r, 1) >= m_options.pins)
        return ERR_BAD_ARGUMENT;
    m_state.pins[arg(r, 1)].output = arg(r, 2);
    return 0;
}

uint8_t LpcBoard::onGetDigital(const Request& r, Bytes& out)
{
    if (arg(r, 1) >= m_options.pins)
        return ERR_BAD_ARGUMENT;
    out.push_back(arg(r, 1));
    out.push_back(m_state.pins[arg(r, 1)].input);
    return 0;
}

uint8_t LpcBoard::onGetAnalog(const Request& r, Bytes& out)
{
    if (arg(r, 1) >= m_options.pins)
        return ERR_BAD_ARGUMENT;
    out.push_back(arg(r, 1));
    put16(out, m_state.pins[arg(r, 1)].analog);
    return 0;
}

uint8_t LpcBoard::onSetPull(const Request& r, Bytes&)
{
    if (arg(r, 1) >= m_options.pins || arg(r, 2) > 2)
        return ERR_BAD_ARGUMENT;
    m_state.pins[arg(r, 1)].pull = arg(r, 2);
    return 0;
}

// --- group 8, LCD --------------------------------------------------------------------------------

uint8_t LpcBoard::onScreenOff(const Request&, Bytes&)
{
    m_state.screen = 0;
    return 0;
}

uint8_t LpcBoard::onScreenOn(const Request&, Bytes&)
{
    m_state.screen = 1;
    return 0;
}

uint8_t LpcBoard::onScreenClear(const Request&, Bytes&)
{
    m_state.objects.clear();
    return 0;
}

uint8_t LpcBoard::onScreenWidth(const Request&, Bytes& out)
{
    put16(out, m_state.screenWidth);
    return 0;
}

uint8_t LpcBoard::onScreenHeight(const Request&, Bytes& out)
{
    put16(out, m_state.screenHeight);
    return 0;
}

uint8_t LpcBoard::onRemoveObject(const Request& r, Bytes&)
{
    const uint32_t id = uint32_t(arg(r, 1)) << 24 | uint32_t(arg(r, 2)) << 16 | uint32_t(arg(r, 3)) << 8 | arg(r, 4);
    return m_state.objects.erase(id) ? 0 : ERR_BAD_ARGUMENT;
}

uint8_t LpcBoard::onDrawBitmap(const Request& r, Bytes& out)
{
    std::array<uint16_t, 5> call{arg(r, 1)};
    for (size_t i = 0; i < 4; ++i)
        call[i + 1] = uint16_t(arg(r, 2 + 2 * i) << 8 | arg(r, 3 + 2 * i));
    m_state.drawnBitmaps.push_back(call);
    return newObject(out);
}

uint8_t LpcBoard::newObject(Bytes& out)
{
    const uint32_t id = m_state.nextObjectId++;
    m_state.objects.insert(id);
    put16(out, id >> 16);
    put16(out, id & 0xFFFF);
    return 0;
}

uint8_t LpcBoard::onScreenText(const Request& r, Bytes& out)
{
    if (r.data.size() < 9)
        return ERR_BAD_ARGUMENT;
    Text t;
    t.x = uint16_t(arg(r, 1) << 8 | arg(r, 2));
    t.y = uint16_t(arg(r, 3) << 8 | arg(r, 4));
    t.width = uint16_t(arg(r, 5) << 8 | arg(r, 6));
    t.height = uint16_t(arg(r, 7) << 8 | arg(r, 8));
    t.text.assign(r.data.begin() + 9, r.data.end());
    t.id = m_state.nextObjectId;
    m_state.texts.push_back(t);
    return newObject(out);
}

// Segment 0 opens a transfer; segment N must follow N - 1. A repeated
// segment (the host retransmits when an answer is lost) is acknowledged again.
uint8_t LpcBoard::onStoreBitmap(const Request& r, Bytes&)
{
    Transfer& t = m_state.bitmapTransfer;
    const unsigned segment = arg(r, 1);
    if (segment == 0) {
        if (r.data.size() != 10 && r.data.size() != 12)
            return ERR_BAD_ARGUMENT;
        t = Transfer{};
        t.active = true;
        t.bank = arg(r, 2);
        t.width = uint16_t(arg(r, 3) << 8 | arg(r, 4));
        t.height = uint16_t(arg(r, 5) << 8 | arg(r, 6));
        t.size = uint16_t(arg(r, 7) << 8 | arg(r, 8));
        t.segments = arg(r, 9);
        t.compressedSize = r.data.size() == 12 ? uint16_t(arg(r, 10) << 8 | arg(r, 11)) : 0;
    } else if (t.active && segment + 1 == t.next) {
        ++m_state.segmentRepeats;
        return 0;
    } else if (!t.active || segment != t.next || r.data.size() < 3) {
        return ERR_BAD_ARGUMENT;
    } else {
        t.data.insert(t.data.end(), r.data.begin() + 2, r.data.end());
        ++t.next;
    }
    if (t.next <= t.segments)
        return 0;
    t.active = false;
    Bitmap bitmap{t.width, t.height, {}, t.compressedSize};
    if (t.compressedSize) {
        if (t.data.size() != t.compressedSize || !rlcDecode(t.data, bitmap.pixels))
            return 1;
    } else {
        bitmap.pixels = t.data;
    }
    if (bitmap.pixels.size() != t.size)
        return 1;
    m_state.bitmaps[t.bank] = bitmap;
    return 0;
}

uint8_t LpcBoard::onFirmware(const Request& r, Bytes&)
{
    Transfer& t = m_state.firmwareTransfer;
    const unsigned segment = unsigned(arg(r, 1) << 8 | arg(r, 2));
    if (segment == 0) {
        if (r.data.size() != 13)
            return ERR_BAD_ARGUMENT;
        t = Transfer{};
        t.active = true;
        t.size = uint32_t(arg(r, 3)) << 24 | uint32_t(arg(r, 4)) << 16 | uint32_t(arg(r, 5)) << 8 | arg(r, 6);
        t.checksum = uint32_t(arg(r, 7)) << 24 | uint32_t(arg(r, 8)) << 16 | uint32_t(arg(r, 9)) << 8 | arg(r, 10);
        t.segments = unsigned(arg(r, 11) << 8 | arg(r, 12));
    } else if (t.active && segment + 1 == t.next) {
        ++m_state.segmentRepeats;
        return 0;
    } else if (!t.active || segment != t.next || r.data.size() < 4) {
        return ERR_BAD_ARGUMENT;
    } else {
        t.data.insert(t.data.end(), r.data.begin() + 3, r.data.end());
        ++t.next;
    }
    if (t.next <= t.segments)
        return 0;
    t.active = false;
    if (t.data.size() != t.size || imageChecksum(t.data) != t.checksum)
        return 1;
    m_state.firmware.push_back(Firmware{t.data, t.checksum, t.segments});
    return 0;
}

uint8_t LpcBoard::onLedPattern(const Request& r, Bytes&)
{
    const size_t count = arg(r, 2);
    if (count > 6 || r.data.size() != 3 + 8 * count)
        return ERR_BAD_ARGUMENT;
    m_state.ledRepeat = arg(r, 1);
    m_state.ledPattern.clear();
    for (size_t k = 0; k < count; ++k) {
        const size_t at = 3 + 8 * k;
        uint32_t color = 0, duration = 0;
        for (size_t i = 0; i < 4; ++i) {
            color = color << 8 | r.data[at + i];
            duration = duration << 8 | r.data[at + 4 + i];
        }
        m_state.ledPattern.emplace_back(color, duration);
    }
    return 0;
}

uint8_t LpcBoard::onSetScreenBacklight(const Request& r, Bytes&)
{
    m_state.screenBacklight = {arg(r, 1), arg(r, 2), arg(r, 3)};
    return 0;
}

uint8_t LpcBoard::onGetScreenBacklight(const Request&, Bytes& out)
{
    out.insert(out.end(), m_state.screenBacklight.begin(), m_state.screenBacklight.end());
    return 0;
}

// --- group 9, serial ports --------------------------------------------------------------------------

uint8_t LpcBoard::onSetProtocol(const Request& r, Bytes&)
{
    if (arg(r, 1) >= Ports || arg(r, 2) > 1)
        return ERR_BAD_ARGUMENT;
    m_state.ports[arg(r, 1)].protocol = arg(r, 2);
    return 0;
}

uint8_t LpcBoard::onGetProtocol(const Request& r, Bytes& out)
{
    if (arg(r, 1) >= Ports)
        return ERR_BAD_ARGUMENT;
    out.push_back(arg(r, 1));
    out.push_back(m_state.ports[arg(r, 1)].protocol);
    return 0;
}

uint8_t LpcBoard::onSetDuplex(const Request& r, Bytes&)
{
    if (arg(r, 1) >= Ports || arg(r, 2) > 1)
        return ERR_BAD_ARGUMENT;
    m_state.ports[arg(r, 1)].duplex = arg(r, 2);
    return 0;
}

uint8_t LpcBoard::onGetDuplex(const Request& r, Bytes& out)
{
    if (arg(r, 1) >= Ports)
        return ERR_BAD_ARGUMENT;
    out.push_back(arg(r, 1));
    out.push_back(m_state.ports[arg(r, 1)].duplex);
    return 0;
}

// --- groups 10 and 12, printer cover and boot loader ---------------------------------------------------

uint8_t LpcBoard::onPrinterCover(const Request&, Bytes&)
{
    m_state.printerCoverOpened = true;
    return 0;
}

uint8_t LpcBoard::onBootStatus(const Request&, Bytes& out)
{
    put16(out, m_state.bootStatus);
    return 0;
}

uint8_t LpcBoard::onGetBootFlags(const Request&, Bytes& out)
{
    out.push_back(uint8_t(m_state.bootFlags));
    out.push_back(uint8_t(m_state.bootFlags >> 8));
    return 0;
}

uint8_t LpcBoard::onSetBootFlags(const Request& r, Bytes&)
{
    m_state.bootFlags = uint16_t(arg(r, 1) | arg(r, 2) << 8);
    return 0;
}

uint8_t LpcBoard::onSetBootFlagBit(const Request& r, Bytes&)
{
    if (arg(r, 1) > 15)
        return ERR_BAD_ARGUMENT;
    m_state.bootFlags = uint16_t(m_state.bootFlags | 1u << arg(r, 1));
    return 0;
}

uint8_t LpcBoard::onClearBootFlagBit(const Request& r, Bytes&)
{
    if (arg(r, 1) == 0 || arg(r, 1) > 15)
        return ERR_BAD_ARGUMENT;
    m_state.bootFlags = uint16_t(m_state.bootFlags & ~(1u << arg(r, 1)));
    return 0;
}

} // namespace sim
