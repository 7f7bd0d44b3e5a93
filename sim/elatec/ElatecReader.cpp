/*
 * Plays a card reader on the master side of a serial line. A background thread collects bytes into
 * frames, message checks them, dispatch runs the handler for the function code, and reply frames
 * the result and writes it. Other threads set up cards, faults and answers and read the logs;
 * m_mutex guards that shared state and is held while a handler runs. The partial input in m_input
 * belongs to the thread alone and needs no lock. Writing has its own mutex, so a slow line does
 * not block set-up.
 */
#include "elatec/ElatecReader.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace sim {

namespace {

// A binary frame whose bytes stop coming for this long is dropped.
constexpr auto InterByteGap = std::chrono::milliseconds(50);

// Function codes travel high byte first, unlike the numbers in parameters and answers: FnSearchTag
// arrives as 05 00.
enum : uint16_t {
    FnReset = 0x0001,
    FnVersion = 0x0004,
    FnUSBType = 0x0005,
    FnDeviceUID = 0x0008,
    FnBeep = 0x0407,
    FnInitLED = 0x0410,
    FnTurnOffLED = 0x0412,
    FnToggleLED = 0x0413,
    FnSearchTag = 0x0500,
    FnRFOff = 0x0501,
    FnTagTypes = 0x0502,
    FnPowerOn = 0x1001,
    FnPowerOff = 0x1002,
    FnCommSettings = 0x1003,
    FnTransceive = 0x1004,
    FnAPDU = 0x1005,
    FnTPDU = 0x1006,
    FnATS = 0x1200,
    FnATQB = 0x1201,
    FnPresence = 0x1202,
    FnTDX4 = 0x1203,
    FnATQA = 0x1204,
    FnSAK = 0x1205,
    FnTDX3 = 0x1207,
};

// Reflected CRC-16 (poly 0x1021 → 0x8408) by table.
const std::array<uint16_t, 256>& crcTable()
{
    // Built once, on first use; C++ makes that initialisation thread-safe. Entry n is n after
    // eight shift steps, so entry 1 is 0x1189.
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned n = 0; n < 256; ++n) {
            uint16_t v = uint16_t(n);
            for (int k = 0; k < 8; ++k)
                v = uint16_t((v >> 1) ^ ((v & 1) ? 0x8408 : 0));
            t[n] = v;
        }
        return t;
    }();
    return table;
}

// Low byte first: 34 12 reads as 0x1234. at() throws when the bytes are too few, which dispatch
// turns into the error result.
uint16_t le16(const Bytes& b, size_t at)
{
    return uint16_t(b.at(at) | b.at(at + 1) << 8);
}

uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(le16(b, at)) | uint32_t(le16(b, at + 2)) << 16;
}

// Keeps only the low 16 bits of value.
void putLE16(Bytes& b, size_t value)
{
    b.push_back(uint8_t(value & 0xFF));
    b.push_back(uint8_t((value >> 8) & 0xFF));
}

const char HexDigits[] = "0123456789ABCDEF";

// Returns -1 for a character that is no hex digit; receiveAscii relies on this to tell noise from
// data.
int hexValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

void append(Bytes& to, const Bytes& bytes)
{
    to.reserve(to.size() + bytes.size());
    for (uint8_t b : bytes)
        to.push_back(b);
}

// Result 0 followed by the values.
Bytes ok(std::initializer_list<uint8_t> head, const Bytes& rest = {})
{
    Bytes b;
    b.reserve(1 + head.size() + rest.size());
    b.push_back(0x00);
    for (uint8_t v : head)
        b.push_back(v);
    append(b, rest);
    return b;
}

// Short parameters make the reader answer with its error result.
struct BadParameters : std::runtime_error {
    BadParameters() : std::runtime_error("bad parameters") {}
};

// Handlers call this before they index p. The exception goes up to dispatch, so a handler needs no
// error path of its own.
void need(const Bytes& p, size_t n)
{
    if (p.size() < n)
        throw BadParameters();
}

} // namespace

// Starts at 0xFFFF and applies no final inversion, so no bytes at all give 0xFFFF. It covers
// function code and parameters, or the answer, but not the length prefix of a binary frame.
uint16_t ElatecReader::crc(const Bytes& bytes)
{
    const auto& table = crcTable();
    uint16_t value = 0xFFFF;
    for (uint8_t b : bytes)
        value = uint16_t((value >> 8) ^ table[(value ^ b) & 0xFF]);
    return value;
}

// The thread starts last, because it uses m_wake and the handler table at once. masterFd is not
// closed by the destructor and stays with the caller.
ElatecReader::ElatecReader(int masterFd, Framing framing) : m_fd(masterFd), m_framing(framing)
{
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0)
        throw std::runtime_error("eventfd failed");
    registerHandlers();
    m_thread = std::thread([this] { run(); });
}

// The thread can be waiting in two places, so it is woken twice: the condition variable ends a
// delayed reply and the eventfd ends poll. m_wake may be closed only after the join, since the
// thread polls it until it ends.
ElatecReader::~ElatecReader()
{
    {
        // The flag changes under the mutex that reply waits with; otherwise the notification could
        // fall between its test and its wait and be missed.
        std::lock_guard lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopCv.notify_all();
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    m_thread.join();
    ::close(m_wake);
}

// --- set-up and inspection -------------------------------------------------

void ElatecReader::setVersion(const std::string& version)
{
    std::lock_guard lock(m_mutex);
    m_version = version;
}

void ElatecReader::setDeviceUID(const Bytes& uid)
{
    std::lock_guard lock(m_mutex);
    m_deviceUID = uid;
}

void ElatecReader::setUSBType(uint8_t type)
{
    std::lock_guard lock(m_mutex);
    m_usbType = type;
}

// A newly placed card is not selected; the host has to search for it first. Handlers rely on
// m_selected being true only while m_card is set, so whatever changes m_card must clear
// m_selected.
void ElatecReader::place(std::shared_ptr<ContactlessCard> card, uint8_t readerTagType)
{
    std::lock_guard lock(m_mutex);
    m_card = std::move(card);
    m_cardType = readerTagType;
    m_selected = false;
}

void ElatecReader::clearField()
{
    std::lock_guard lock(m_mutex);
    m_card.reset();
    m_selected = false;
}

// Slots count from 0 here, while the line names them 0x20 + slot. A new card starts unpowered and
// answers no APDU until FnPowerOn.
void ElatecReader::insert(int slot, std::shared_ptr<ContactCard> card)
{
    std::lock_guard lock(m_mutex);
    m_slots[slot].card = std::move(card);
    m_slots[slot].powered = false;
}

void ElatecReader::eject(int slot)
{
    std::lock_guard lock(m_mutex);
    m_slots[slot].card.reset();
    m_slots[slot].powered = false;
}

// Applies to one reply. A muted reply does not use it up, as reply returns before it reads the
// delay.
void ElatecReader::delayNextReply(std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_delay = delay;
}

// Muted commands are still carried out and logged; only their answers are dropped.
void ElatecReader::muteNextReplies(int n)
{
    std::lock_guard lock(m_mutex);
    m_mute = n;
}

// Has an effect only in framings with a CRC. In the others the next reply clears the flag and goes
// out unchanged.
void ElatecReader::corruptNextReply()
{
    std::lock_guard lock(m_mutex);
    m_corrupt = true;
}

// Writes from the caller's thread without any framing. The lock in writeAll keeps the bytes from
// landing in the middle of a reply.
void ElatecReader::sendNoise(const Bytes& bytes)
{
    writeAll(bytes);
}

// Returns a copy, so the caller can go through it while the thread goes on logging.
std::vector<ElatecReader::Call> ElatecReader::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<uint16_t> ElatecReader::functions() const
{
    std::lock_guard lock(m_mutex);
    std::vector<uint16_t> out;
    for (const Call& c : m_calls)
        out.push_back(c.function);
    return out;
}

// Replaces the built-in handler for that code or adds a new one. It runs on the reader's thread
// with m_mutex held, and an exception derived from std::exception becomes the error result.
void ElatecReader::setHandler(uint16_t function, Handler handler)
{
    std::lock_guard lock(m_mutex);
    m_handlers[function] = std::move(handler);
}

std::vector<ElatecReader::BlinkCall> ElatecReader::blinks() const
{
    std::lock_guard lock(m_mutex);
    return m_blinks;
}

std::vector<ElatecReader::LedCall> ElatecReader::ledCalls() const
{
    std::lock_guard lock(m_mutex);
    return m_ledCalls;
}

uint8_t ElatecReader::leds() const
{
    std::lock_guard lock(m_mutex);
    return m_leds;
}

std::vector<ElatecReader::BeepCall> ElatecReader::beeps() const
{
    std::lock_guard lock(m_mutex);
    return m_beeps;
}

std::optional<Bytes> ElatecReader::commSettings(int slot) const
{
    std::lock_guard lock(m_mutex);
    return m_slots[slot].settings;
}

std::optional<std::pair<uint32_t, uint32_t>> ElatecReader::tagTypes() const
{
    std::lock_guard lock(m_mutex);
    return m_tagTypes;
}

bool ElatecReader::rfOn() const
{
    std::lock_guard lock(m_mutex);
    return m_rf;
}

std::vector<Bytes> ElatecReader::slotApdus(int slot) const
{
    std::lock_guard lock(m_mutex);
    return m_slots[slot].apdus;
}

int ElatecReader::rejectedFrames() const
{
    std::lock_guard lock(m_mutex);
    return m_rejected;
}

// Clears the logs only. LED state, tag types, slot settings and the cards themselves stay as they
// are.
void ElatecReader::clearLog()
{
    std::lock_guard lock(m_mutex);
    m_calls.clear();
    m_ledCalls.clear();
    m_beeps.clear();
    m_blinks.clear();
    m_rejected = 0;
    for (Slot& s : m_slots)
        s.apdus.clear();
}

// Lets a caller change or inspect card objects while no handler is running, because dispatch holds
// the same mutex.
void ElatecReader::withLock(const std::function<void()>& f) const
{
    std::lock_guard lock(m_mutex);
    f();
}

// --- line ------------------------------------------------------------------

void ElatecReader::run()
{
    uint8_t buffer[512];
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        const bool partial = !m_input.empty();
        // The timeout runs only while a frame is unfinished; an idle line waits without limit.
        const int timeout = partial ? int(InterByteGap.count()) : -1;
        const int n = poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR)
            return;
        // Tested before the data, so stopping wins over input that is still waiting.
        if (fds[1].revents)
            return;
        // ASCII lines end with a terminator and may take any time, so a timeout leaves their
        // partial text in place.
        if (n == 0 && partial && m_framing != Framing::Ascii && m_framing != Framing::AsciiCRC) {
            // An unfinished binary frame: the reader gives up on it.
            m_input.clear();
            std::lock_guard lock(m_mutex);
            ++m_rejected;
            continue;
        }
        // Data is read before a hang-up is looked at, so bytes sent just before the other side
        // closed still count.
        if (n > 0 && (fds[0].revents & POLLIN)) {
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got > 0)
                receive(buffer, size_t(got));
        } else if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
            // Nobody on the slave side for now; try again shortly.
            pollfd w{m_wake, POLLIN, 0};
            // A hang-up makes poll return at once, which would turn the loop into a busy one.
            // Waiting 20 ms on the wake descriptor alone slows it down and still reacts to a stop.
            if (poll(&w, 1, 20) > 0)
                return;
        }
    }
}

// One read may hold several frames or part of one. Going byte by byte lets a frame be answered at
// its last byte, with the next one starting on an empty m_input.
void ElatecReader::receive(const uint8_t* data, size_t length)
{
    const bool binary = m_framing == Framing::Binary || m_framing == Framing::BinaryCRC;
    for (size_t i = 0; i < length; ++i) {
        if (binary)
            receiveBinary(data[i]);
        else
            receiveAscii(data[i]);
    }
}

// A frame is a 16-bit length, low byte first, then that many bytes, with the CRC counted if there
// is one. For 03 00 00 04 10 the body 00 04 10 is complete at the fifth byte: FnVersion with
// parameter 0x10. Length 0 gives an empty body, which message rejects.
void ElatecReader::receiveBinary(uint8_t byte)
{
    m_input.push_back(byte);
    if (m_input.size() < 2)
        return;
    const size_t length = le16(m_input, 0);
    if (m_input.size() < 2 + length)
        return;
    Bytes body(m_input.begin() + 2, m_input.end());
    m_input.clear();
    message(std::move(body));
}

// A line is hex text ended by CR or LF. With CR LF the second character finds m_input empty and is
// ignored. An odd number of digits counts as a rejected frame.
void ElatecReader::receiveAscii(uint8_t byte)
{
    if (byte == '\r' || byte == '\n') {
        if (m_input.empty())
            return;
        Bytes text;
        text.swap(m_input);
        if (text.size() % 2 != 0) {
            std::lock_guard lock(m_mutex);
            ++m_rejected;
            return;
        }
        Bytes body;
        // Only hex digits are ever put into m_input, so hexValue can't return -1 here.
        for (size_t i = 0; i < text.size(); i += 2)
            body.push_back(uint8_t(hexValue(text[i]) << 4 | hexValue(text[i + 1])));
        message(std::move(body));
        return;
    }
    if (hexValue(byte) < 0) {
        // Not part of any line: whatever was collected is noise.
        m_input.clear();
        return;
    }
    m_input.push_back(byte);
}

bool ElatecReader::hasCRC() const
{
    return m_framing == Framing::BinaryCRC || m_framing == Framing::AsciiCRC;
}

// Takes a body without its framing. A rejected one is only counted and gets no answer, so the host
// sees silence rather than an error result.
void ElatecReader::message(Bytes bytes)
{
    if (hasCRC()) {
        // The smallest body is 4 bytes, two of function code and two of CRC. The size test comes
        // first because the slices after it need those bytes.
        if (bytes.size() < 4 || crc(Bytes(bytes.begin(), bytes.end() - 2)) != le16(bytes, bytes.size() - 2)) {
            std::lock_guard lock(m_mutex);
            ++m_rejected;
            return;
        }
        bytes.resize(bytes.size() - 2);
    }
    if (bytes.size() < 2) {
        std::lock_guard lock(m_mutex);
        ++m_rejected;
        return;
    }
    const uint16_t function = uint16_t(bytes[0] << 8 | bytes[1]);
    const Bytes parameters(bytes.begin() + 2, bytes.end());
    reply(dispatch(function, parameters));
}

// Logs the call before looking for a handler, so unknown functions and calls with bad parameters
// show up in calls() too. Both are answered with the single byte ErrorResult.
Bytes ElatecReader::dispatch(uint16_t function, const Bytes& parameters)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back({function, parameters});
    const auto handler = m_handlers.find(function);
    if (handler == m_handlers.end())
        return {ErrorResult};
    try {
        return handler->second(parameters);
    } catch (const std::exception&) {
        return {ErrorResult};
    }
}

// Picks up the pending faults under the lock, then builds and sends the frame without it, so other
// threads can use the reader during a delay.
void ElatecReader::reply(Bytes answer)
{
    std::chrono::milliseconds delay{0};
    bool corrupt = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_mute > 0) {
            --m_mute;
            return;
        }
        delay = m_delay;
        m_delay = std::chrono::milliseconds(0);
        corrupt = m_corrupt && hasCRC();
        m_corrupt = false;
    }
    if (hasCRC()) {
        // The checksum is computed over the answer before its own bytes are appended. Corruption
        // flips the lowest bit, which leaves the frame's length and the data intact.
        putLE16(answer, crc(answer) ^ (corrupt ? 0x0001 : 0));
    }
    Bytes frame;
    if (m_framing == Framing::Binary || m_framing == Framing::BinaryCRC) {
        putLE16(frame, answer.size());
        append(frame, answer);
    } else {
        // Two upper-case digits for each byte: 00 01 is sent as "0001" with CR LF.
        for (uint8_t b : answer) {
            frame.push_back(uint8_t(HexDigits[b >> 4]));
            frame.push_back(uint8_t(HexDigits[b & 0x0F]));
        }
        frame.push_back('\r');
        frame.push_back('\n');
    }
    if (delay.count() > 0) {
        std::unique_lock lock(m_stopMutex);
        // wait_for returns true only when the reader is being stopped, and then the reply is
        // dropped. Running out of time means it is due.
        if (m_stopCv.wait_for(lock, delay, [this] { return m_stopping; }))
            return;
    }
    writeAll(frame);
}

// write may take only part of the bytes, so done tracks what is left. A full or interrupted line
// is tried again after at most 100 ms; other errors drop the rest. The lock is held until the end,
// so frames never mix.
void ElatecReader::writeAll(const Bytes& bytes)
{
    std::lock_guard lock(m_writeMutex);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{m_fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return;
        }
    }
}

// --- reader functions ------------------------------------------------------

void ElatecReader::registerHandlers()
{
    // Makes a handler that checks for the mask byte, logs the call and then applies the mask to
    // m_leds. A call without a mask is therefore not logged as an LED call.
    auto led = [this](uint16_t function, const std::function<void(uint8_t)>& apply) {
        return [this, function, apply](const Bytes& p) {
            need(p, 1);
            m_ledCalls.push_back({function, p[0]});
            apply(p[0]);
            return ok({});
        };
    };
    m_handlers = {
        {FnReset, [](const Bytes&) { return ok({}); }},
        {FnVersion,
         [this](const Bytes& p) {
             need(p, 1);
             // The parameter is the most the host will accept: a version of 20 characters asked
             // for with 16 is cut to 16.
             const size_t n = std::min<size_t>(m_version.size(), p[0]);
             return ok({uint8_t(n)}, Bytes(m_version.begin(), m_version.begin() + ptrdiff_t(n)));
         }},
        {FnUSBType, [this](const Bytes&) { return ok({m_usbType}); }},
        {FnDeviceUID, [this](const Bytes&) { return ok({}, m_deviceUID); }},
        {FnBeep,
         [this](const Bytes& p) {
             need(p, 7);
             // One byte and three 16-bit numbers, 7 bytes in all, stored as received.
             m_beeps.push_back({p[0], le16(p, 1), le16(p, 3), le16(p, 5)});
             return ok({});
         }},
        {FnInitLED, led(FnInitLED, [this](uint8_t m) { m_leds &= uint8_t(~m); })},
        {FnTurnOffLED,
         [this, off = led(FnTurnOffLED, [this](uint8_t m) { m_leds &= uint8_t(~m); })](const Bytes& p) {
             // The same code blinks when two times follow the mask.
             if (p.size() != 5)
                 return off(p);
             m_blinks.push_back({p[0], le16(p, 1), le16(p, 3)});
             return ok({});
         }},
        {FnToggleLED, led(FnToggleLED, [this](uint8_t m) { m_leds ^= m; })},
        {FnSearchTag, [this](const Bytes& p) { return searchTag(p); }},
        {FnRFOff,
         [this](const Bytes&) {
             m_rf = false;
             m_selected = false;
             // Without the field a card loses its state, so it is reset here and has to be
             // searched for again.
             if (m_card)
                 m_card->reset();
             return ok({});
         }},
        {FnTagTypes,
         [this](const Bytes& p) {
             need(p, 8);
             m_tagTypes = std::make_pair(le32(p, 0), le32(p, 4));
             return ok({});
         }},
        {FnATS,
         [this](const Bytes&) {
             // m_card is dereferenced only when m_selected is true, which implies a card. An empty
             // ATS is reported as 0, the same as no card.
             const Bytes ats = m_selected ? m_card->ats() : Bytes{};
             return ats.empty() ? ok({0}) : ok({1}, ats);
         }},
        {FnATQB, [](const Bytes&) { return ok({0}); }},
        {FnATQA,
         [this](const Bytes&) {
             // Only tag type 0x80 has an ATQA to report here. Other types get a 0 flag, with zeros
             // in place of the value so that the answer keeps its length.
             if (!m_selected || m_cardType != 0x80)
                 return ok({0, 0, 0});
             const uint16_t atqa = m_card->atqa();
             return ok({1, uint8_t(atqa & 0xFF), uint8_t(atqa >> 8)});
         }},
        {FnSAK,
         [this](const Bytes&) {
             if (!m_selected || m_cardType != 0x80)
                 return ok({0, 0});
             return ok({1, m_card->sak()});
         }},
        {FnPresence, [this](const Bytes&) { return ok({uint8_t(m_selected && m_card ? 1 : 0)}); }},
        {FnTDX4,
         [this](const Bytes& p) {
             need(p, 1);
             // The first check makes p[0] readable, the second covers the bytes it announces.
             // Further bytes after them are ignored.
             need(p, 1 + size_t(p[0]));
             const Bytes send(p.begin() + 1, p.begin() + 1 + p[0]);
             const auto answer = m_selected ? m_card->exchange4(send) : std::nullopt;
             if (!answer)
                 return ok({0, 0});
             return ok({1, uint8_t(answer->size())}, *answer);
         }},
        {FnTDX3,
         [this](const Bytes& p) {
             need(p, 1);
             need(p, 1 + size_t(p[0]));
             const Bytes send(p.begin() + 1, p.begin() + 1 + p[0]);
             // Differs from FnTDX4 only in the card method called. No answer from the card is a
             // normal result with flag 0, not an error result.
             const auto answer = m_selected ? m_card->transceive(send) : std::nullopt;
             if (!answer)
                 return ok({0, 0});
             return ok({1, uint8_t(answer->size())}, *answer);
         }},
        {FnPowerOn,
         [this](const Bytes& p) {
             return slotCall(p, [](Slot& s, const Bytes&) {
                 // The card is reset before its ATR is read, so powering on twice acts as a reset.
                 // The answer holds the flag, the ATR length, the ATR and two zero bytes.
                 s.card->reset();
                 s.powered = true;
                 const Bytes atr = s.card->atr();
                 Bytes r = ok({1, uint8_t(atr.size())}, atr);
                 append(r, {0x00, 0x00});
                 return r;
             });
         }},
        {FnPowerOff,
         [this](const Bytes& p) {
             return slotCall(p, [](Slot& s, const Bytes&) {
                 s.powered = false;
                 return ok({1, 0x01, 0x00, 0x00});
             });
         }},
        {FnCommSettings,
         [this](const Bytes& p) {
             return slotCall(p, [](Slot& s, const Bytes& rest) {
                 // Kept as raw bytes without the slot number, for commSettings() to return. The
                 // slot needs a card but no power.
                 s.settings = rest;
                 return ok({1});
             });
         }},
        {FnTransceive,
         [this](const Bytes& p) {
             return slotCall(p, [](Slot& s, const Bytes& rest) {
                 need(rest, 2);
                 const size_t n = le16(rest, 0);
                 need(rest, 2 + n);
                 const Bytes send(rest.begin() + 2, rest.begin() + 2 + ptrdiff_t(n));
                 // Raw bytes on a contact line are PPS requests here.
                 const Bytes answer = s.powered && !send.empty() && send[0] == 0xFF ? s.card->pps(send) : Bytes{};
                 if (answer.empty())
                     return ok({0, 0, 0});
                 Bytes r = ok({1});
                 putLE16(r, answer.size());
                 append(r, answer);
                 return r;
             });
         }},
        {FnAPDU,
         [this](const Bytes& p) {
             // The number is the header length and also picks the format in exchange7816: 9 for an
             // APDU, 5 for a T=0 header.
             return slotCall(p, [this](Slot& s, const Bytes& rest) { return exchange7816(s, rest, 9); });
         }},
        {FnTPDU,
         [this](const Bytes& p) {
             return slotCall(p, [this](Slot& s, const Bytes& rest) { return exchange7816(s, rest, 5); });
         }},
    };
}

// Parameter 0 is the longest UID the host accepts. A 7-byte UID of tag type 0x80 is answered as 00
// 01 80 38 07 and the UID, its length given in bits (0x38 = 56) and in bytes.
Bytes ElatecReader::searchTag(const Bytes& p)
{
    need(p, 1);
    if (!m_card) {
        m_selected = false;
        return ok({0});
    }
    // Every search selects the card anew.
    m_rf = true;
    // The reset comes before the UID is read and the card counts as selected, so state from an
    // earlier selection does not carry over.
    m_card->reset();
    m_selected = true;
    Bytes uid = m_card->uid();
    if (uid.size() > p[0])
        uid.resize(p[0]);
    return ok({1, m_cardType, uint8_t(uid.size() * 8), uint8_t(uid.size())}, uid);
}

// Turns the first parameter into a slot, 0x20 being slot 0, and passes the remaining bytes to
// body. An unknown slot gives the error result, an empty one a normal answer of zeros. body may
// therefore use s.card without a test.
Bytes ElatecReader::slotCall(const Bytes& p, const std::function<Bytes(Slot&, const Bytes& rest)>& body)
{
    need(p, 1);
    const int slot = int(p[0]) - 0x20;
    if (slot < 0 || slot >= Slots)
        return {ErrorResult};
    Slot& s = m_slots[slot];
    if (!s.card)
        return ok({0, 0, 0, 0, 0});
    return body(s, Bytes(p.begin() + 1, p.end()));
}

// Builds the command bytes from the reader's layout, logs them and reorders the card's answer. The
// slot must hold a card, which slotCall ensures. An unpowered slot is answered with zeros and
// nothing is logged.
Bytes ElatecReader::exchange7816(Slot& slot, const Bytes& rest, size_t headerLength)
{
    // header, data length (16 bits), data, largest answer (16 bits)
    need(rest, headerLength + 2);
    const size_t n = le16(rest, headerLength);
    // Both length fields count as required: a request with 2 data bytes and a 9-byte header needs
    // 9 + 2 + 2 + 2 = 15 bytes.
    need(rest, headerLength + 2 + n + 2);
    if (!slot.powered)
        return ok({0, 0, 0, 0, 0});
    Bytes command(rest.begin(), rest.begin() + 4);
    const Bytes data(rest.begin() + ptrdiff_t(headerLength) + 2, rest.begin() + ptrdiff_t(headerLength + 2 + n));
    if (headerLength == 5) {
        // T=0 header: P3 is Lc with data, else Le.
        command.push_back(rest[4]);
        append(command, data);
    } else {
        // Lc is taken from the data length, not from the header. Header 00 A4 04 00 00 00 00 00 01
        // with data 3F 00 becomes 00 A4 04 00 02 3F 00 00.
        if (!data.empty()) {
            command.push_back(uint8_t(data.size()));
            append(command, data);
        }
        // Bit 0 of the last header byte says whether Le is sent at all. It is needed because an Le
        // of 0 is a valid value and can't mean absent.
        if (rest[8] & 0x01)
            command.push_back(rest[6]);
    }
    slot.apdus.push_back(command);
    const Bytes answer = slot.card->apdu(command);
    // A card's answer has at least the two status bytes; anything shorter is treated as no answer.
    if (answer.size() < 2)
        return ok({0, 0, 0, 0, 0});
    Bytes r = ok({1});
    // The length includes the status word. A card answer of 01 02 90 00 is sent as 00 01 04 00 01
    // 02 00 90.
    putLE16(r, answer.size());
    append(r, Bytes(answer.begin(), answer.end() - 2));
    r.push_back(answer[answer.size() - 1]); // SW2 first: the status word goes low byte first
    r.push_back(answer[answer.size() - 2]);
    return r;
}

} // namespace sim
