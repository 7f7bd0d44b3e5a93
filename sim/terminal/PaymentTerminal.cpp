/*
 * Plays a payment terminal on the master side of a pseudo-terminal line. One thread reads the line
 * byte by byte, cuts out frames, checks their CRC, runs the handler registered for the command and
 * writes the reply; a firmware package comes in over ZMODEM on the same line. Test code on other
 * threads moves cards in and out, scripts faults and reads back what was recorded, and one mutex
 * guards the state both sides share. Contactless exchanges need the field on and a successful
 * search first, contact exchanges a powered slot.
 */
#include "terminal/PaymentTerminal.h"

#include "ZmodemReceiver.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <unistd.h>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A frame is this byte, a two-byte length, the items and a two-byte CRC, with the high byte first
// in both numbers.
constexpr uint8_t FRAME_START = 0x1A;
// An unfinished frame start is given up after the line was quiet this long,
// and the bytes behind it are scanned again.
constexpr auto FRAME_GAP = 200ms;
// After answering SetConfig the terminal lets its output drain and reopens
// its port at the new speed.
constexpr auto REOPEN_PAUSE = 100ms;
// The line thread does nothing else while a package comes in, so this also bounds how long other
// requests wait.
constexpr auto TRANSFER_LIMIT = 60s;

// Item tags this terminal reads or writes.
enum : int {
    // A tag travels as one byte, followed by a two-byte length and the value.
    T_COMMAND = 1, T_RESULT = 2, T_SLOTS = 3, T_LEDS = 4, T_VERSION = 5, T_MODEL = 6, T_MANUFACTURER = 7,
    T_HW_STATUS = 8, T_STATUS_FLAG = 9, T_LED_MASK = 10, T_DEVICE = 11, T_BAUD = 12, T_FLOW = 13,
    T_FREQUENCY = 14, T_DURATION = 15, T_TIME = 16, T_REBOOT = 17, T_TAG_TYPE = 18, T_UID = 19, T_ATS = 20,
    T_DATA = 21, T_ATR = 22, T_SLOT = 23, T_SW = 24, T_CLA = 25, T_INS = 26, T_P1 = 27, T_P2 = 28, T_P3 = 29,
    T_LC = 30, T_LE = 31, T_PRESENT = 32,
};

// The result travels as a one-byte T_RESULT item. With anything but RES_OK, send() leaves out the
// items the handler prepared.
enum : int {
    RES_OK = 0, RES_FAILED = 1, RES_UNKNOWN = 3, RES_MISSING = 4, RES_RANGE = 5, RES_TRANSFER = 6, RES_NOT_PACKAGE = 7,
    RES_SAVE = 10, RES_NO_TAG = 11, RES_POWER_ON = 20,
};

// These commands get treatment outside their handlers; the numbers must agree with ROUTES, except
// 7, which has no route.
constexpr int CMD_BEEP = 5;
constexpr int CMD_SET_CONFIG = 4;
constexpr int CMD_UPDATE_FIRMWARE = 7;
constexpr int CMD_SET_COM_SETTINGS = 51;
constexpr int CMD_SEARCH_TAG = 19;
// Longest search a waiting terminal takes, whatever is asked.
constexpr auto MAX_SEARCH_TIME = std::chrono::milliseconds(10s);

// Width in bytes of each integer item of a request. Tag 14 is the beep
// frequency (2 bytes) or the SAM clock index (1 byte) by command.
struct ItemWidth {
    int tag;
    size_t width;
    int command; // 0: in every command
};
// Tag 14 has two rows: one byte fits command 51 but is refused in command 5. In other commands
// neither row applies, so its width is not checked.
constexpr ItemWidth REQUEST_WIDTHS[] = {
    {T_COMMAND, 1, 0}, {T_LED_MASK, 1, 0}, {T_BAUD, 4, 0}, {T_FLOW, 1, 0},
    {T_FREQUENCY, 2, CMD_BEEP}, {T_FREQUENCY, 1, CMD_SET_COM_SETTINGS},
    {T_DURATION, 2, 0}, {T_TIME, 4, 0}, {T_REBOOT, 1, 0}, {T_TAG_TYPE, 4, 0}, {T_SLOT, 1, 0},
    {T_CLA, 1, 0}, {T_INS, 1, 0}, {T_P1, 1, 0}, {T_P2, 1, 0}, {T_P3, 1, 0}, {T_LC, 2, 0}, {T_LE, 2, 0},
};

// CRC-16/CCITT (polynomial 0x1021, initial 0xFFFF), bit by bit.
uint16_t crc16(const uint8_t* data, size_t size)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        // The byte goes into the top half because the loop tests bit 15 first. Empty input returns
        // 0xFFFF.
        crc ^= uint16_t(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// Speeds that onSetConfig() accepts; with another one it answers RES_SAVE and the current speed
// stays.
bool supportedSpeed(unsigned baud)
{
    static constexpr unsigned speeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800};
    return std::find(std::begin(speeds), std::end(speeds), baud) != std::end(speeds);
}

// NFC tag type code from what the card answers to selection.
int tagTypeCode(const ContactlessCard& card)
{
    struct Entry {
        uint8_t sak;
        int code;
    };
    static constexpr Entry bySak[] = {
        {0x00, 0x0040}, {0x08, 0x0004}, {0x18, 0x0008}, {0x09, 0x0080}, {0x10, 0x0010}, {0x11, 0x0020},
    };
    const uint8_t sak = card.sak();
    // This test must come before the plain SAK cases: SAK 0x20 with ATQA 0x0344 gives 0x0100,
    // while the same SAK with another ATQA falls through to 0x0001.
    if ((sak & 0x20) && card.atqa() == 0x0344)
        return 0x0100;
    // The table wants the exact SAK. SAK 0x28 is not in it but has bit 0x20 and gives 0x0001; 0x88
    // lacks that bit and gives 0x8000.
    for (const Entry& e : bySak)
        if (e.sak == sak)
            return e.code;
    return (sak & 0x20) ? 0x0001 : 0x8000;
}

} // namespace

// One tagged value, in the form it has on the line apart from the tag and length bytes, which
// send() adds.
struct PaymentTerminal::Item {
    int tag = 0;
    Bytes value;

    // Writes the value high byte first and drops what does not fit the width: 115200 in four bytes
    // becomes 00 01 C2 00, and 0x1FF in one byte becomes FF.
    static Item number(int tag, int width, uint32_t value)
    {
        Item item{tag, {}};
        for (int i = width - 1; i >= 0; --i)
            item.value.push_back(uint8_t(value >> (8 * i)));
        return item;
    }
    static Item text(int tag, const std::string& s) { return Item{tag, Bytes(s.begin(), s.end())}; }
};

// The items of one request in the order they arrived. Handlers read them by tag and need not care
// about order.
struct PaymentTerminal::Request {
    std::vector<Item> items;

    // The first item wins when a tag is repeated. The pointer refers into items and holds only
    // while that list is unchanged.
    const Item* find(int tag) const
    {
        for (const Item& item : items)
            if (item.tag == tag)
                return &item;
        return nullptr;
    }
    // Tests presence only; an item with an empty value counts as present.
    bool has(std::initializer_list<int> tags) const
    {
        return std::all_of(tags.begin(), tags.end(), [this](int tag) { return find(tag) != nullptr; });
    }
    std::optional<uint32_t> number(int tag) const
    {
        const Item* item = find(tag);
        if (!item)
            return std::nullopt;
        // An empty value reads as 0, and of more than four bytes the last four remain.
        // handleFrame() has refused wrong widths by widthsFit() before a handler reads a number.
        uint32_t value = 0;
        for (uint8_t b : item->value)
            value = (value << 8) | b;
        return value;
    }
    uint32_t number(int tag, uint32_t fallback) const { return number(tag).value_or(fallback); }
    // True when every integer item has the width the protocol gives it in
    // this command; items without a fixed width (data, texts) pass.
    bool widthsFit(int command) const
    {
        return std::all_of(items.begin(), items.end(), [command](const Item& item) {
            // An item fails when a row for its tag and this command names another width. Repeated
            // items are checked too, though find() would return only the first.
            return std::none_of(std::begin(REQUEST_WIDTHS), std::end(REQUEST_WIDTHS), [&](const ItemWidth& w) {
                return w.tag == item.tag && (w.command == 0 || w.command == command) && w.width != item.value.size();
            });
        });
    }
    // A missing item and an empty one look the same here; a handler that must tell them apart asks
    // has() as well.
    Bytes bytes(int tag) const
    {
        const Item* item = find(tag);
        return item ? item->value : Bytes{};
    }

    // Items up to the first damaged one, as the terminal reads them.
    static Request parse(const Bytes& payload)
    {
        Request request;
        size_t at = 0;
        // The payload 01 00 01 13 yields one item, tag 1 with value 0x13, which is command 19. One
        // or two bytes left at the end cannot hold an item header and are ignored.
        while (at + 3 <= payload.size()) {
            const size_t length = size_t(payload[at + 1]) << 8 | payload[at + 2];
            // A length reaching beyond the payload ends the parse, but the items before it are
            // kept and the command can still run.
            if (at + 3 + length > payload.size())
                break;
            request.items.push_back(Item{payload[at], Bytes(payload.begin() + long(at + 3),
                                                            payload.begin() + long(at + 3 + length))});
            at += 3 + length;
        }
        return request;
    }
};

// Command 7 is absent because its transfer takes over the line and sends its own reply, which a
// handler running under the mutex could not do.
const PaymentTerminal::Route PaymentTerminal::ROUTES[] = {
    {1, &PaymentTerminal::onGetInfo},        {2, &PaymentTerminal::onGetStatus},
    {3, &PaymentTerminal::onGetConfig},      {4, &PaymentTerminal::onSetConfig},
    {5, &PaymentTerminal::onBeep},           {6, &PaymentTerminal::onSetLEDs},
    {8, &PaymentTerminal::onReboot},         {9, &PaymentTerminal::onPing},
    {16, &PaymentTerminal::onSetTagTypes},   {17, &PaymentTerminal::onEnableRF},
    {18, &PaymentTerminal::onDisableRF},     {19, &PaymentTerminal::onSearchTag},
    {32, &PaymentTerminal::onCheckPresence}, {33, &PaymentTerminal::onTDX3},
    {34, &PaymentTerminal::onTDX4},          {48, &PaymentTerminal::onGetSlotStatus},
    {49, &PaymentTerminal::onPowerOn},       {50, &PaymentTerminal::onPowerOff},
    {51, &PaymentTerminal::onSetComSettings}, {52, &PaymentTerminal::onTransceive},
    {53, &PaymentTerminal::onExchangeTPDU},  {54, &PaymentTerminal::onExchangeAPDU},
};

PaymentTerminal::PaymentTerminal(testsupport::PtyPair& line) : PaymentTerminal(line, Options{}) {}

PaymentTerminal::PaymentTerminal(testsupport::PtyPair& line, Options options)
    : m_line(line), m_options(std::move(options)), m_baud(m_options.baud)
{
    // Started last, when the line, the options and the speed are already set, since run() uses
    // them at once.
    m_thread = std::thread([this] { run(); });
}

PaymentTerminal::~PaymentTerminal()
{
    {
        // Set under the mutex so that a search between testing its condition and going to sleep
        // cannot miss the stop and sit out its full time.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cardEntered.notify_all();
    // The join may have to wait for a command or a ZMODEM transfer that is still in progress.
    m_thread.join();
}

// --- script and inspection ---------------------------------------------------

void PaymentTerminal::enter(std::shared_ptr<ContactlessCard> card)
{
    {
        std::lock_guard lock(m_mutex);
        // The new card starts unselected, so the host has to search again before it can exchange
        // data. A null card empties the field and leaves a waiting search waiting.
        m_card = std::move(card);
        m_selected = false;
        if (m_card)
            m_card->reset();
    }
    // Notified after the lock is released, so the woken search can take it straight away.
    m_cardEntered.notify_all();
}

// A search in progress is not woken: it goes on waiting for the next card.
void PaymentTerminal::leave()
{
    std::lock_guard lock(m_mutex);
    m_card.reset();
    m_selected = false;
}

void PaymentTerminal::insert(int slot, std::shared_ptr<ContactCard> card)
{
    std::lock_guard lock(m_mutex);
    // A fresh state replaces the old one, so the slot is unpowered, its clock index is forgotten
    // and the card needs onPowerOn() before it answers. A slot number out of range is ignored.
    if (slot >= 0 && slot < Slots)
        m_slots[slot] = SlotState{std::move(card), false, std::nullopt};
}

void PaymentTerminal::eject(int slot)
{
    std::lock_guard lock(m_mutex);
    if (slot >= 0 && slot < Slots)
        m_slots[slot] = SlotState{};
}

void PaymentTerminal::setHardwareStatus(int code)
{
    std::lock_guard lock(m_mutex);
    m_hardwareStatus = code;
}

// With a result other than 0 the ping reply carries no echoed data, since send() drops the items.
void PaymentTerminal::setPingResult(int result)
{
    std::lock_guard lock(m_mutex);
    m_pingResult = result;
}

// The beep is recorded in beeps() whatever result is set here.
void PaymentTerminal::setBeepResult(int result)
{
    std::lock_guard lock(m_mutex);
    m_beepResult = result;
}

// The next count replies are replaced by these bytes as they stand, without frame, noise or
// emulated line time. The commands themselves are still carried out.
void PaymentTerminal::replaceReplies(std::vector<uint8_t> raw, int count)
{
    std::lock_guard lock(m_mutex);
    m_replacement = std::move(raw);
    m_replacements = count;
}

// The bytes go in front of each normal reply until other noise, or an empty list, is set.
void PaymentTerminal::setNoise(std::vector<uint8_t> noise)
{
    std::lock_guard lock(m_mutex);
    m_noise = std::move(noise);
}

// A silent terminal still takes frames off the line and counts them, but neither runs nor answers
// them.
void PaymentTerminal::setSilent(bool silent)
{
    std::lock_guard lock(m_mutex);
    m_silent = silent;
}

unsigned PaymentTerminal::baud() const
{
    std::lock_guard lock(m_mutex);
    return m_baud;
}

// The mutex is not recursive, so f must not call a method of this class that locks it.
void PaymentTerminal::withLock(const std::function<void()>& f) const
{
    std::lock_guard lock(m_mutex);
    f();
}

// The log also holds unknown and refused commands; a request without a command item appears as 0.
std::vector<int> PaymentTerminal::commands() const
{
    std::lock_guard lock(m_mutex);
    return m_commands;
}

std::vector<PaymentTerminal::Beep> PaymentTerminal::beeps() const
{
    std::lock_guard lock(m_mutex);
    return m_beeps;
}

uint8_t PaymentTerminal::leds() const
{
    std::lock_guard lock(m_mutex);
    return m_leds;
}

bool PaymentTerminal::rfOn() const
{
    std::lock_guard lock(m_mutex);
    return m_rf;
}

// The settings last accepted. They take effect a little later, after the reply and a pause, so
// baud() may still show the old speed.
std::optional<std::pair<unsigned, int>> PaymentTerminal::lastSetConfig() const
{
    std::lock_guard lock(m_mutex);
    return m_lastSetConfig;
}

// Empty when the slot number is out of range or no clock was set since the card was inserted.
std::optional<int> PaymentTerminal::clockFrequency(int slot) const
{
    std::lock_guard lock(m_mutex);
    return slot >= 0 && slot < Slots ? m_slots[slot].clock : std::nullopt;
}

std::optional<std::pair<std::string, std::vector<uint8_t>>> PaymentTerminal::installed() const
{
    std::lock_guard lock(m_mutex);
    return m_installed;
}

// --- line ------------------------------------------------------------------

void PaymentTerminal::run()
{
    Bytes buffer;
    auto lastByte = Clock::now();
    while (!m_stop) {
        pollfd p{m_line.master(), POLLIN, 0};
        // The 20 ms timeout bounds how late an idle line notices m_stop and a stale frame start.
        const int ready = poll(&p, 1, 20);
        if (ready > 0 && (p.revents & POLLIN)) {
            // One byte at a time: after "rz" the rest of the line belongs to
            // the ZMODEM receiver and must stay unread.
            uint8_t byte = 0;
            if (::read(m_line.master(), &byte, 1) == 1) {
                buffer.push_back(byte);
                lastByte = Clock::now();
                scan(buffer);
            }
        } else if (ready > 0) {
            // poll() returns at once while the other side is closed, so without the sleep this
            // loop would spin.
            std::this_thread::sleep_for(20ms); // slave side closed for now
        } else if (!buffer.empty() && Clock::now() - lastByte > FRAME_GAP) {
            // Only one byte goes, because a real frame may sit behind a false start: 1A FF 1A
            // announces 65306 bytes that never come. lastByte stays as it is, so further stale
            // bytes go at each following poll timeout.
            buffer.erase(buffer.begin());
            scan(buffer);
        }
    }
}

// Decides whether a frame is acted on. A host set to another speed gets no answer, as on a real
// serial line. Takes the mutex, so it must not be called with it held.
bool PaymentTerminal::atOwnSpeed() const
{
    std::lock_guard lock(m_mutex);
    return !m_silent && std::chrono::steady_clock::now() >= m_bootedAt && m_line.slaveBaud() == m_baud;
}

bool PaymentTerminal::restarting() const
{
    std::lock_guard lock(m_mutex);
    return std::chrono::steady_clock::now() < m_bootedAt;
}

// Only sets the time before which frames go unanswered; the line is still read meanwhile. The
// caller must hold the mutex.
void PaymentTerminal::restart()
{
    m_bootedAt = std::chrono::steady_clock::now() + m_options.restartSilence;
}

void PaymentTerminal::scan(Bytes& buffer)
{
    // Each pass returns or removes at least one byte, so the loop ends. What stays in the buffer
    // is an unfinished start that waits for more bytes.
    for (;;) {
        const auto start = std::find_if(buffer.begin(), buffer.end(),
                                        [](uint8_t b) { return b == FRAME_START || b == 'r'; });
        buffer.erase(buffer.begin(), start);
        if (buffer.empty())
            return;
        if (buffer[0] == 'r') {
            if (buffer.size() < 2)
                return;
            const bool zmodem = buffer[1] == 'z';
            // After an "r" without "z" only the "r" is dropped, because the byte behind it may be
            // a frame start.
            buffer.erase(buffer.begin(), buffer.begin() + (zmodem ? 2 : 1));
            if (zmodem && atOwnSpeed())
                handleZmodem();
            continue;
        }
        if (buffer.size() < 3)
            return;
        const size_t length = size_t(buffer[1]) << 8 | buffer[2];
        // Five bytes surround the payload: a length of 4 makes 9 bytes, with the CRC in bytes 7
        // and 8 computed over bytes 0 to 6.
        const size_t total = length + 5;
        if (buffer.size() < total)
            return;
        const uint16_t crc = uint16_t(buffer[total - 2] << 8 | buffer[total - 1]);
        if (crc16(buffer.data(), length + 3) != crc) {
            buffer.erase(buffer.begin()); // no answer; look for a frame behind it
            continue;
        }
        const Bytes payload(buffer.begin() + 3, buffer.begin() + long(length + 3));
        // The frame leaves the buffer before it is handled and is counted even if it gets no
        // answer, so what follows is scanned from a clean boundary.
        buffer.erase(buffer.begin(), buffer.begin() + long(total));
        ++m_framesIn;
        m_bytesIn += total;
        if (restarting())
            ++m_framesWhileRestarting;
        if (atOwnSpeed())
            handleFrame(payload, total);
    }
}

// Writes on after a partial write or an interrupting signal and gives up on other errors. It must
// not take the mutex, because send() calls it with the mutex held.
void PaymentTerminal::writeLine(const Bytes& bytes)
{
    m_bytesOut += bytes.size();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_line.master(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// Builds and writes one reply. It locks the mutex itself, so callers must have released it.
void PaymentTerminal::send(int result, const Reply& reply, size_t requestSize)
{
    // The length bytes are filled in below. A bare RES_OK becomes 1A 00 04 02 00 01 00 plus the
    // CRC.
    Bytes frame{FRAME_START, 0, 0, T_RESULT, 0, 1, uint8_t(result)};
    if (result == RES_OK) {
        for (const Item& item : reply) {
            frame.push_back(uint8_t(item.tag));
            frame.push_back(uint8_t(item.value.size() >> 8));
            frame.push_back(uint8_t(item.value.size()));
            frame.insert(frame.end(), item.value.begin(), item.value.end());
        }
    }
    const size_t length = frame.size() - 3;
    frame[1] = uint8_t(length >> 8);
    frame[2] = uint8_t(length);
    // The CRC covers the length bytes too, so it has to be computed after they are set.
    const uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(uint8_t(crc >> 8));
    frame.push_back(uint8_t(crc));

    Bytes noise;
    unsigned baud = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_replacements > 0) {
            --m_replacements;
            writeLine(m_replacement);
            return;
        }
        // Copied so that the sleep and the write below run without the mutex and test code is not
        // held up.
        noise = m_noise;
        baud = m_baud;
    }
    if (m_options.emulateLineTime && baud > 0) {
        // Ten bits per byte, for start and stop bit: a 20-byte request and a 28-byte reply are 480
        // bits, which take 50 ms at 9600 baud.
        const size_t bits = (requestSize + noise.size() + frame.size()) * 10;
        std::this_thread::sleep_for(std::chrono::microseconds(bits * 1000000 / baud));
    }
    noise.insert(noise.end(), frame.begin(), frame.end());
    writeLine(noise);
    ++m_framesOut;
}

void PaymentTerminal::handleFrame(const Bytes& payload, size_t frameSize)
{
    Request request = Request::parse(payload);
    const int command = int(request.number(T_COMMAND, 0));
    {
        std::lock_guard lock(m_mutex);
        m_commands.push_back(command);
    }
    const auto route = std::find_if(std::begin(ROUTES), std::end(ROUTES),
                                    [command](const Route& r) { return r.command == command; });
    // Widths are checked for known commands only, so an unknown command is answered RES_UNKNOWN
    // whatever its items look like.
    const bool known = route != std::end(ROUTES) || command == CMD_UPDATE_FIRMWARE;
    // An integer item of another width than the protocol's is a malformed
    // parameter: refused before anything is done with it.
    if (known && !request.widthsFit(command)) {
        send(RES_RANGE, {}, frameSize);
        return;
    }
    if (command == CMD_UPDATE_FIRMWARE) {
        handleZmodem();
        return;
    }
    Reply reply;
    int result = RES_UNKNOWN;
    if (route != std::end(ROUTES)) {
        // A unique_lock, because awaitSearch() has to release the mutex while it waits. The block
        // ends before send(), which locks it again.
        std::unique_lock lock(m_mutex);
        if (command == CMD_SEARCH_TAG)
            awaitSearch(lock, request);
        result = (this->*route->handler)(request, reply);
    }
    send(result, reply, frameSize);
    // The reply still goes out under the old speed. Nothing is read during the pause, so bytes
    // arriving then are judged by the new speed. RES_OK guarantees that onSetConfig() has filled
    // m_lastSetConfig.
    if (command == CMD_SET_CONFIG && result == RES_OK) {
        std::this_thread::sleep_for(REOPEN_PAUSE);
        std::lock_guard lock(m_mutex);
        m_baud = m_lastSetConfig->first;
        m_flowControl = m_lastSetConfig->second;
    }
}

void PaymentTerminal::handleZmodem()
{
    {
        std::lock_guard lock(m_mutex);
        // A transfer started by command 7 was logged in handleFrame(); one started by "rz" alone
        // is logged here, unless the last entry is already a 7.
        if (m_commands.empty() || m_commands.back() != CMD_UPDATE_FIRMWARE)
            m_commands.push_back(CMD_UPDATE_FIRMWARE);
    }
    namespace fs = std::filesystem;
    if (m_options.firmwareDir.empty()) {
        send(RES_TRANSFER, {}, 0);
        return;
    }
    // Shared by all terminals of the process, so two transfers in it never get the same directory
    // number.
    static std::atomic<int> transfers{0};
    const fs::path dir = fs::path(m_options.firmwareDir) / ("rx" + std::to_string(++transfers));
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Stays -1 when the receiver throws, which then counts as a failed transfer.
    int status = -1;
    try {
        testsupport::ZmodemReceiver receiver(m_line.master(), dir.string());
        status = receiver.wait(TRANSFER_LIMIT);
    } catch (const std::exception& e) {
        testsupport::ZmodemPeer::endWithout("terminal simulator", e);
    }
    std::optional<fs::path> file;
    // Hidden files are skipped. If several files arrived, the one the directory lists last is
    // taken.
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
            file = entry.path();
    if (status != 0 || !file) {
        send(RES_TRANSFER, {}, 0);
        return;
    }
    // Only the file name's extension decides here; the content is stored without being examined.
    if (file->extension() != ".mfh") {
        send(RES_NOT_PACKAGE, {}, 0);
        return;
    }
    std::ifstream in(*file, std::ios::binary);
    Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool reboot = false;
    {
        // Stored before the reply goes out, so a test that has seen RES_OK finds the package in
        // installed().
        std::lock_guard lock(m_mutex);
        m_installed = std::make_pair(file->filename().string(), std::move(content));
        reboot = m_options.rebootAfterInstall;
    }
    send(RES_OK, {Item::number(T_REBOOT, 1, reboot ? 1 : 0)}, 0);
    // The restart begins after the reply, so its silence is counted from then.
    if (reboot) {
        std::lock_guard lock(m_mutex);
        restart();
    }
}

// --- commands (called with the mutex held) ------------------------------------

int PaymentTerminal::onGetInfo(Request&, Reply& reply)
{
    reply = {Item::number(T_SLOTS, 1, Slots), Item::number(T_LEDS, 1, uint32_t(m_options.leds)),
             Item::text(T_VERSION, m_options.version), Item::text(T_MODEL, m_options.model),
             Item::text(T_MANUFACTURER, m_options.manufacturer)};
    return RES_OK;
}

int PaymentTerminal::onGetStatus(Request&, Reply& reply)
{
    reply = {Item::number(T_HW_STATUS, 1, uint32_t(m_hardwareStatus)), Item::number(T_STATUS_FLAG, 1, 0),
             Item::number(T_LED_MASK, 1, 0), Item::number(T_PRESENT, 1, 0)};
    return RES_OK;
}

int PaymentTerminal::onGetConfig(Request&, Reply& reply)
{
    reply = {Item::text(T_DEVICE, m_options.device), Item::number(T_BAUD, 4, m_baud),
             Item::number(T_FLOW, 1, uint32_t(m_flowControl))};
    return RES_OK;
}

int PaymentTerminal::onSetConfig(Request& request, Reply& reply)
{
    // An item the host leaves out keeps its current value, so speed and flow control can be
    // changed separately.
    const unsigned baud = request.number(T_BAUD, m_baud);
    const int flow = int(request.number(T_FLOW, uint32_t(m_flowControl)));
    if (!supportedSpeed(baud) || flow < 0 || flow > 2)
        return RES_SAVE;
    // Only noted here; handleFrame() switches to it once the reply is out. A refused request, such
    // as one for 14400 baud, leaves the earlier note untouched.
    m_lastSetConfig = std::make_pair(baud, flow);
    reply = {Item::text(T_DEVICE, m_options.device), Item::number(T_BAUD, 4, baud),
             Item::number(T_FLOW, 1, uint32_t(flow))};
    return RES_OK;
}

int PaymentTerminal::onBeep(Request& request, Reply&)
{
    m_beeps.push_back(Beep{int(request.number(T_FREQUENCY, 0)), int(request.number(T_DURATION, 0))});
    return m_beepResult;
}

int PaymentTerminal::onSetLEDs(Request& request, Reply&)
{
    m_leds = uint8_t(request.number(T_LED_MASK, 0));
    return RES_OK;
}

int PaymentTerminal::onReboot(Request&, Reply&)
{
    // The reply still gets through because send() does not look at the restart time; only later
    // frames are ignored.
    restart();  // after this reply
    return RES_OK;
}

int PaymentTerminal::onPing(Request& request, Reply& reply)
{
    reply = {Item{T_DATA, request.bytes(T_DATA)}};
    return m_pingResult;
}

int PaymentTerminal::onSetTagTypes(Request& request, Reply&)
{
    return request.has({T_TAG_TYPE}) ? RES_OK : RES_MISSING;
}

int PaymentTerminal::onEnableRF(Request&, Reply&)
{
    m_rf = true;
    return RES_OK;
}

int PaymentTerminal::onDisableRF(Request&, Reply&)
{
    // Without the field the card loses its state, so it is reset and must be searched for again
    // after the field returns.
    m_rf = false;
    m_selected = false;
    if (m_card)
        m_card->reset();
    return RES_OK;
}

int PaymentTerminal::onSearchTag(Request&, Reply& reply)
{
    // Cleared first, so that a failed search leaves no card selected from an earlier one.
    m_selected = false;
    if (!m_rf || !m_card)
        return RES_NO_TAG;
    m_card->reset();
    m_selected = true;
    reply = {Item::number(T_TAG_TYPE, 4, uint32_t(tagTypeCode(*m_card))), Item{T_UID, m_card->uid()},
             Item{T_ATS, m_card->ats()}};
    return RES_OK;
}

// Lets a search wait for a card. The wait releases the mutex so that enter() can get in;
// onSearchTag() then checks field and card afresh, so a timeout needs no handling here.
void PaymentTerminal::awaitSearch(std::unique_lock<std::mutex>& lock, const Request& request)
{
    if (!m_options.searchWaits)
        return;
    // A request for 30000 ms waits 10000 ms at most; without a time item the condition is tested
    // once and the search goes on.
    const auto searchTime = std::min(std::chrono::milliseconds(request.number(T_TIME, 0)), MAX_SEARCH_TIME);
    // With the field off there is nothing to wait for, and m_stop lets the destructor end the wait
    // early.
    m_cardEntered.wait_for(lock, searchTime, [this] { return m_stop || !m_rf || m_card; });
}

int PaymentTerminal::onCheckPresence(Request&, Reply&)
{
    return m_rf && m_card && m_selected ? RES_OK : RES_NO_TAG;
}

int PaymentTerminal::onTDX3(Request& request, Reply& reply)
{
    // A card that was swapped or had its field turned off since the last search is no longer
    // selected and fails here.
    if (!m_rf || !m_card || !m_selected)
        return RES_FAILED;
    const Bytes frame = request.bytes(T_DATA);
    return fieldExchange(frame, [&] { return m_card->transceive(frame); }, reply);
}

int PaymentTerminal::onTDX4(Request& request, Reply& reply)
{
    if (!m_rf || !m_card || !m_selected)
        return RES_FAILED;
    const Bytes frame = request.bytes(T_DATA);
    return fieldExchange(frame, [&] { return m_card->exchange4(frame); }, reply);
}

// Runs one contactless exchange and applies the loss set by loseExchange(). A card that gives no
// answer and a lost exchange look the same to the host.
int PaymentTerminal::fieldExchange(const Bytes& frame, const std::function<std::optional<Bytes>()>& exchange,
                                   Reply& reply)
{
    // The order of the tests matters: only a matching command counts down. With a count of 2 the
    // first match passes, the second is lost, and at 0 the loss is switched off.
    const bool lost = m_loss.countdown && commandCode(frame) == m_loss.command && --m_loss.countdown == 0;
    if (lost && !m_loss.afterCard)
        return RES_FAILED;
    const auto answer = exchange();
    // With afterCard the card has already carried out the command and only its answer is lost, so
    // its state may have changed although the host sees a failure.
    if (!answer || lost)
        return RES_FAILED;
    reply = {Item{T_DATA, *answer}};
    return RES_OK;
}

// Loses the nth exchange from now that carries this command. A new call replaces a pending loss,
// and n = 0 cancels it.
void PaymentTerminal::loseExchange(uint8_t command, size_t n, bool afterCard)
{
    std::lock_guard lock(m_mutex);
    m_loss = {command, n, afterCard};
}

// Sets slot only when it returns RES_OK. The pointer refers into m_slots, so it is good only while
// the mutex is held.
int PaymentTerminal::slotOf(Request& request, SlotState*& slot)
{
    const auto number = request.number(T_SLOT);
    if (!number)
        return RES_MISSING;
    if (*number >= uint32_t(Slots))
        return RES_RANGE;
    slot = &m_slots[*number];
    return RES_OK;
}

int PaymentTerminal::onGetSlotStatus(Request& request, Reply& reply)
{
    SlotState* slot = nullptr;
    if (const int r = slotOf(request, slot); r != RES_OK)
        return r;
    reply = {Item::number(T_PRESENT, 1, slot->card ? 1 : 0)};
    return RES_OK;
}

int PaymentTerminal::onPowerOn(Request& request, Reply& reply)
{
    SlotState* slot = nullptr;
    if (const int r = slotOf(request, slot); r != RES_OK)
        return r;
    if (!slot->card)
        return RES_POWER_ON;
    // Reset on each power-on, even when the slot is already powered, so the card starts afresh
    // with its ATR.
    slot->card->reset();
    slot->powered = true;
    reply = {Item{T_ATR, slot->card->atr()}};
    return RES_OK;
}

int PaymentTerminal::onPowerOff(Request& request, Reply&)
{
    SlotState* slot = nullptr;
    if (const int r = slotOf(request, slot); r != RES_OK)
        return r;
    if (!slot->card)
        return RES_FAILED;
    // The card stays in the slot and is still reported present, but exchanges fail until the next
    // power-on.
    slot->powered = false;
    return RES_OK;
}

int PaymentTerminal::onSetComSettings(Request& request, Reply& reply)
{
    SlotState* slot = nullptr;
    if (const int r = slotOf(request, slot); r != RES_OK)
        return r;
    // The index is optional: without it the request reads back the current one, or 0 if none was
    // set. An index above 6 is refused even for an empty slot.
    const auto index = request.number(T_FREQUENCY);
    if (index && *index > 6)
        return RES_RANGE;
    if (!slot->card)
        return RES_FAILED;
    if (index)
        slot->clock = int(*index);
    // Two bytes wide although the request has one: index 3 arrives as 03 and returns as 00 03.
    reply = {Item::number(T_FREQUENCY, 2, uint32_t(slot->clock.value_or(0)))};
    return RES_OK;
}

int PaymentTerminal::onTransceive(Request& request, Reply& reply)
{
    SlotState* slot = nullptr;
    if (const int r = slotOf(request, slot); r != RES_OK)
        return r;
    if (!request.has({T_DATA}))
        return RES_MISSING;
    if (!slot->card || !slot->powered)
        return RES_FAILED;
    const Bytes answer = slot->card->pps(request.bytes(T_DATA));
    if (answer.empty())
        return RES_FAILED;
    reply = {Item{T_DATA, answer}};
    return RES_OK;
}

// Shared end of the TPDU and APDU commands. RES_OK means that the card answered; an error status
// word from the card is passed on in T_SW.
int PaymentTerminal::cardExchange(SlotState& slot, const Bytes& command, Reply& reply)
{
    if (!slot.card || !slot.powered)
        return RES_FAILED;
    const Bytes answer = slot.card->apdu(command);
    if (answer.size() < 2)
        return RES_FAILED;
    // The last two bytes are the status word: 01 02 90 00 splits into data 01 02 and SW 9000. A
    // bare status word gives an empty data item.
    const size_t n = answer.size() - 2;
    reply = {Item::number(T_SW, 2, uint32_t(answer[n] << 8 | answer[n + 1])),
             Item{T_DATA, Bytes(answer.begin(), answer.begin() + long(n))}};
    return RES_OK;
}

int PaymentTerminal::onExchangeTPDU(Request& request, Reply& reply)
{
    SlotState* slot = nullptr;
    if (const int r = slotOf(request, slot); r != RES_OK)
        return r;
    if (!request.has({T_CLA, T_INS, T_P1, T_P2, T_P3}))
        return RES_MISSING;
    Bytes command;
    // The order of this list is the order of the header bytes. P3 is passed on as given and not
    // compared with the length of the data.
    for (int tag : {T_CLA, T_INS, T_P1, T_P2, T_P3})
        command.push_back(uint8_t(request.number(tag, 0)));
    const Bytes data = request.bytes(T_DATA);
    command.insert(command.end(), data.begin(), data.end());
    return cardExchange(*slot, command, reply);
}

int PaymentTerminal::onExchangeAPDU(Request& request, Reply& reply)
{
    SlotState* slot = nullptr;
    if (const int r = slotOf(request, slot); r != RES_OK)
        return r;
    if (!request.has({T_CLA, T_INS, T_P1, T_P2, T_LC}))
        return RES_MISSING;
    // The terminal builds a short APDU from Lc and Le as given: an Lc that
    // does not count the data, or either beyond a short APDU, is refused.
    const Bytes data = request.bytes(T_DATA);
    const uint32_t lc = request.number(T_LC, 0);
    const auto le = request.number(T_LE);
    if (lc != data.size() || lc > 255 || (le && *le > 256))
        return RES_RANGE;
    Bytes command;
    for (int tag : {T_CLA, T_INS, T_P1, T_P2})
        command.push_back(uint8_t(request.number(tag, 0)));
    // Without data there is no Lc byte, so the header is followed directly by Le or by nothing.
    if (lc != 0) {
        command.push_back(uint8_t(lc));
        command.insert(command.end(), data.begin(), data.end());
    }
    // An Le of 256 is cut to the byte 00, which stands for 256 in a short APDU: 00 B0 00 00 with
    // Lc 0 and Le 256 goes out as 00 B0 00 00 00.
    if (le)
        command.push_back(uint8_t(*le));
    return cardExchange(*slot, command, reply);
}

} // namespace sim
