/*
 * Plays the reader's side of the serial line: a thread gathers bytes into request frames, logs
 * them, works out each answer and writes it back. Data runs from run() through receive() and
 * frame() to handle(); afterReply() then does what must follow an answer, such as a change of
 * speed or a firmware transfer. The script setters and inspection getters run on the caller's
 * thread and share the state with the reader thread under m_mutex. Writing has its own mutex and
 * happens after m_mutex is released, so a slow line does not block the test's other calls.
 */
#include "dedad-reader/DedadReader.h"

#include "ZmodemReceiver.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace sim {

namespace {

// An unfinished frame whose bytes stop coming for this long is dropped.
constexpr auto InterByteGap = std::chrono::milliseconds(200);

// The first byte of a frame, the same in a request and in its answer.
enum : uint8_t {
    CardSearch = 1,
    CardExchange = 2,
    SamExchange = 3,
    SamReset = 4,
    Antenna = 5,
    Leds = 6,
    Version = 7,
    Download = 8,
    Upgrade = 9,
    Reboot = 10,
    Registers = 12,
    Calypso = 13,
    Speed = 14,
};

constexpr uint8_t CalypsoRead = 7;
// As the parameter of command 5 this ends the card instead of switching the antenna: 0 is off, 2
// is end of card, other values are on.
constexpr uint8_t EndCardParameter = 2;

// The single length byte leaves room for 255 data bytes. Command 2, result 0 and the data 90 00
// give 02 00 02 90 00.
Bytes answer(uint8_t command, uint8_t result, const Bytes& data = {})
{
    Bytes b(3 + data.size());
    b[0] = command;
    b[1] = result;
    b[2] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), b.begin() + 3);
    return b;
}

// Lowest byte first: 00 C2 01 00 is 0x0001C200, or 115200. Four bytes from `at` on must exist; the
// caller checks that.
uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

} // namespace

DedadReader::DedadReader(testsupport::PtyPair& line) : DedadReader(line, Options{}) {}

DedadReader::DedadReader(testsupport::PtyPair& line, Options options)
    : m_line(line), m_options(std::move(options)), m_speed(m_options.baud)
{
    // Lets the destructor get the thread out of a poll() that has no time limit.
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0)
        throw std::runtime_error("eventfd failed");
    // Until a test scripts something else, operation 7 answers result 0 with a 29-byte record and
    // the status word 90 00, 31 data bytes in all.
    m_calypso[CalypsoRead] = {0, Bytes(29, 0x00)};
    m_calypso[CalypsoRead].second.push_back(0x90);
    m_calypso[CalypsoRead].second.push_back(0x00);
    // Started last, because run() uses the line, the eventfd and the script at once.
    m_thread = std::thread([this] { run(); });
}

DedadReader::~DedadReader()
{
    // run() never reads the eventfd, so the wake-up stays visible whether the thread is in poll()
    // now or gets there later. The descriptor may be closed only after the join.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    m_thread.join();
    ::close(m_wake);
}

// --- script -----------------------------------------------------------------------

void DedadReader::setVersion(std::optional<std::string> text)
{
    std::lock_guard lock(m_mutex);
    m_options.version = std::move(text);
}

// Resets the card as it enters the field. The answer to a waiting search is built under the lock
// and goes straight to writeAll(), so the scripted mute, oversize and replace faults do not apply
// to it. A null card leaves the search waiting.
void DedadReader::place(std::shared_ptr<ContactlessCard> card, uint8_t kinds)
{
    std::optional<Bytes> pending;
    {
        std::lock_guard lock(m_mutex);
        m_card = std::move(card);
        m_kinds = kinds;
        if (m_card)
            m_card->reset();
        if (m_searchPending && m_card) {
            // A search waits for a card: the reader answers when one comes.
            m_searchPending = false;
            pending = cardSearchAnswer();
        }
    }
    if (pending)
        writeAll(*pending);
}

void DedadReader::clearField()
{
    std::lock_guard lock(m_mutex);
    m_card.reset();
}

// The slot number indexes m_slots directly, entry 0 being spare, so it must be 1 to 4; the same
// holds for eject() and slotApdus().
void DedadReader::insert(int slot, std::shared_ptr<ContactCard> card)
{
    std::lock_guard lock(m_mutex);
    m_slots[slot].card = std::move(card);
}

void DedadReader::eject(int slot)
{
    std::lock_guard lock(m_mutex);
    m_slots[slot].card.reset();
}

void DedadReader::setRegisterResult(uint8_t result)
{
    std::lock_guard lock(m_mutex);
    m_registerResult = result;
}

void DedadReader::ignoreSpeedChanges(bool ignore)
{
    std::lock_guard lock(m_mutex);
    m_ignoreSpeed = ignore;
}

void DedadReader::setCalypsoAnswer(uint8_t operation, uint8_t result, Bytes data)
{
    std::lock_guard lock(m_mutex);
    m_calypso[operation] = {result, std::move(data)};
}

// Sets the count and does not add to it: 3 followed by 1 leaves one reply to mute.
void DedadReader::muteNextReplies(int n)
{
    std::lock_guard lock(m_mutex);
    m_mute = n;
}

void DedadReader::oversizeNextReply(int length)
{
    std::lock_guard lock(m_mutex);
    m_oversize = length;
}

void DedadReader::failNextSamExchange()
{
    std::lock_guard lock(m_mutex);
    m_failSam = true;
}

void DedadReader::replaceNextReply(Bytes raw)
{
    std::lock_guard lock(m_mutex);
    m_replace = std::move(raw);
}

// Bypasses the frame log and the scripted faults. The write mutex keeps these bytes from landing
// in the middle of an answer.
void DedadReader::sendRaw(const Bytes& bytes)
{
    writeAll(bytes);
}

// --- inspection -------------------------------------------------------------------------

std::vector<DedadReader::Frame> DedadReader::frames() const
{
    // The getters return copies, so the caller can walk through them while the thread logs more.
    std::lock_guard lock(m_mutex);
    return m_frames;
}

std::vector<uint8_t> DedadReader::commands() const
{
    std::lock_guard lock(m_mutex);
    std::vector<uint8_t> out;
    for (const Frame& f : m_frames)
        if (f.taken)
            out.push_back(f.command);
    return out;
}

std::vector<Bytes> DedadReader::registerSetups() const
{
    std::lock_guard lock(m_mutex);
    return m_registers;
}

unsigned DedadReader::speed() const
{
    std::lock_guard lock(m_mutex);
    return m_speed;
}

std::optional<bool> DedadReader::antenna() const
{
    std::lock_guard lock(m_mutex);
    return m_antenna;
}

std::vector<uint8_t> DedadReader::ledCalls() const
{
    std::lock_guard lock(m_mutex);
    return m_leds;
}

int DedadReader::endCards() const
{
    std::lock_guard lock(m_mutex);
    return m_endCards;
}

std::vector<Bytes> DedadReader::cardFrames() const
{
    std::lock_guard lock(m_mutex);
    return m_cardFrames;
}

std::vector<Bytes> DedadReader::slotApdus(int slot) const
{
    std::lock_guard lock(m_mutex);
    return m_slots[slot].apdus;
}

std::vector<int> DedadReader::samResets() const
{
    std::lock_guard lock(m_mutex);
    return m_samResets;
}

std::vector<DedadReader::CalypsoCall> DedadReader::calypsoCalls() const
{
    std::lock_guard lock(m_mutex);
    return m_calypsoCalls;
}

// Scripted answers and faults, the antenna state, received firmware and the receiver's log are
// kept.
void DedadReader::clearLog()
{
    std::lock_guard lock(m_mutex);
    m_frames.clear();
    m_registers.clear();
    m_leds.clear();
    m_endCards = 0;
    m_cardFrames.clear();
    m_samResets.clear();
    m_calypsoCalls.clear();
    for (Slot& s : m_slots)
        s.apdus.clear();
}

// The mutex is not recursive: f must not call a member that locks it, such as frames() or place(),
// or the thread would block on itself.
void DedadReader::withLock(const std::function<void()>& f) const
{
    std::lock_guard lock(m_mutex);
    f();
}

// --- line -----------------------------------------------------------------------------

void DedadReader::run()
{
    uint8_t buffer[512];
    const int fd = m_line.master();
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
        // With no frame begun nothing can time out, so the wait has no limit.
        const int timeout = m_input.empty() ? -1 : int(InterByteGap.count());
        const int n = poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR)
            return;
        // Checked before the line, so that a steady stream of requests cannot hold up the
        // destructor.
        if (fds[1].revents)
            return;
        if (n == 0 && !m_input.empty() && Clock::now() - m_inputStart >= InterByteGap) {
            m_input.clear(); // an unfinished frame: the reader gives up on it
            continue;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            // Only what the current frame still needs: after a download
            // request the rest of the line belongs to the ZMODEM receiver.
            size_t want = 3 - std::min<size_t>(m_input.size(), 3);
            // With the header in hand its length byte sets the rest: 02 00 0A makes a total of 13,
            // so 10 bytes are still wanted. Before that only header bytes are asked for, 2 when 1
            // is in hand.
            if (m_input.size() >= 3) {
                const size_t total = 3 + (m_input[0] == Antenna ? 0 : m_input[2]);
                want = total > m_input.size() ? total - m_input.size() : 1;
            }
            const ssize_t got = ::read(fd, buffer, std::min(want, sizeof buffer));
            if (got > 0)
                receive(buffer, size_t(got));
        } else if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
            // While the line reports a hang-up poll() returns at once. Waiting up to 20 ms on the
            // wake-up descriptor keeps the loop from spinning and still notices the end.
            pollfd w{m_wake, POLLIN, 0};
            if (poll(&w, 1, 20) > 0)
                return;
        }
    }
}

// Passes each completed frame to frame(). Its time is that of the first byte, its speed the one
// found when its last bytes were read.
void DedadReader::receive(const uint8_t* data, size_t length)
{
    const auto now = Clock::now();
    // The speed the line has as the bytes come in decides whether the reader hears them.
    const unsigned baud = m_line.slaveBaud();
    for (size_t i = 0; i < length; ++i) {
        if (m_input.empty())
            m_inputStart = now;
        m_input.push_back(data[i]);
        if (m_input.size() < 3)
            continue;
        // Command 5 (antenna, end of card) has no data whatever byte 2 says.
        const size_t dataLength = m_input[0] == Antenna ? 0 : m_input[2];
        if (m_input.size() < 3 + dataLength)
            continue;
        Frame f;
        f.command = m_input[0];
        f.parameter = m_input[1];
        f.data.assign(m_input.begin() + 3, m_input.end());
        f.at = m_inputStart;
        f.baud = baud;
        m_input.clear();
        frame(std::move(f));
    }
}

// The order of the steps decides which fault a frame uses up. A frame at the wrong speed is logged
// but uses up none; a replacement goes out even where handle() kept silent; a mute is spent only
// on a request that has an answer or is a download.
void DedadReader::frame(Frame f)
{
    std::optional<Bytes> out;
    int oversize = 0;
    {
        std::lock_guard lock(m_mutex);
        f.taken = f.baud == m_speed;
        m_frames.push_back(f);
        if (!f.taken)
            return; // garbage at this speed: the reader hears nothing
        out = handle(f);
        if (m_replace) {
            out = std::move(m_replace);
            m_replace.reset();
        }
        // A download has no answer yet but must still reach afterReply(), which receives the file.
        if (!out && f.command != Download)
            return;
        // Returning here skips afterReply() too: a muted speed command leaves the speed alone and
        // a muted download starts no transfer. A scripted oversize stays armed for the next
        // answer.
        if (m_mute > 0) {
            --m_mute;
            return;
        }
        oversize = m_oversize;
        m_oversize = 0;
    }
    if (oversize > 0)
        writeAll(answer(f.command, 0, Bytes(size_t(oversize), 0xA5)));
    if (out)
        writeAll(*out);
    afterReply(f);
}

void DedadReader::afterReply(const Frame& f)
{
    if (f.command == Download) {
        // Runs on the reader thread, so no request is read, and a destructor's join does not
        // return, until the transfer is over.
        receiveFirmware();
        return;
    }
    if (f.command == Speed) {
        // Answered at the old speed; from now on the reader listens at the new one.
        std::lock_guard lock(m_mutex);
        if (!m_ignoreSpeed && f.data.size() >= 4)
            m_speed = le32(f.data, 0);
    }
}

// Needs m_mutex held and a card in the field. Kinds 01 and a 4-byte UID give 01 04, the UID, the
// SAK and the ATS; without the KindIsoA bit the data end after the UID.
std::optional<Bytes> DedadReader::cardSearchAnswer() const
{
    const Bytes uid = m_card->uid();
    Bytes data{m_kinds, uint8_t(uid.size())};
    data.insert(data.end(), uid.begin(), uid.end());
    if (m_kinds & KindIsoA) {
        data.push_back(m_card->sak());
        const Bytes ats = m_card->ats();
        data.insert(data.end(), ats.begin(), ats.end());
    }
    return answer(CardSearch, 0, data);
}

std::optional<Bytes> DedadReader::handle(const Frame& f)
{
    switch (f.command) {
    case CardSearch:
        if (!m_card) {
            m_searchPending = true;
            return std::nullopt;
        }
        return cardSearchAnswer();
    case CardExchange: {
        m_cardFrames.push_back(f.data);
        // An empty field, like a card that gives no reply, shows as silence on the line.
        if (!m_card)
            return std::nullopt;
        const auto reply = m_card->exchange4(f.data);
        if (!reply)
            return std::nullopt;
        return answer(CardExchange, 0, *reply);
    }
    case SamReset: {
        m_samResets.push_back(f.parameter);
        if (f.parameter < 1 || f.parameter > Slots || !m_slots[f.parameter].card)
            return answer(SamReset, 1);
        m_slots[f.parameter].card->reset();
        return answer(SamReset, 0, m_slots[f.parameter].card->atr());
    }
    case SamExchange: {
        // The exchange counts slots from 0 and the reset from 1: exchange parameter 0 and reset
        // parameter 1 both mean slot 1.
        const int slot = f.parameter + 1;
        if (slot < 1 || slot > Slots)
            return answer(SamExchange, 1);
        // Logged ahead of the checks below, so APDUs to an empty slot or made to fail show up as
        // well.
        m_slots[slot].apdus.push_back(f.data);
        if (m_failSam) {
            m_failSam = false;
            return answer(SamExchange, 0, Bytes{'f'});
        }
        if (!m_slots[slot].card)
            return answer(SamExchange, 1);
        return answer(SamExchange, 0, m_slots[slot].card->apdu(f.data));
    }
    case Antenna:
        if (f.parameter == EndCardParameter) {
            ++m_endCards;
            if (m_card)
                m_card->reset();
        } else {
            m_antenna = f.parameter != 0;
        }
        return std::nullopt;
    case Leds:
        m_leds.push_back(f.parameter);
        return std::nullopt;
    case Version:
        if (!m_options.version)
            return std::nullopt;
        return answer(Version, 0, Bytes(m_options.version->begin(), m_options.version->end()));
    case Registers:
        m_registers.push_back(f.data);
        return answer(Registers, m_registerResult);
    case Calypso: {
        m_calypsoCalls.push_back({f.parameter, f.data});
        const auto it = m_calypso.find(f.parameter);
        // An operation that was never scripted succeeds without data.
        if (it == m_calypso.end())
            return answer(Calypso, 0);
        return answer(Calypso, it->second.first, it->second.second);
    }
    case Speed:
        return answer(Speed, 0);
    case Upgrade:
        return answer(Upgrade, m_upgradeResult);
    case Download:
    case Reboot:
    default:
        return std::nullopt;
    }
}

// The mutex is held until the last byte, so answers from the reader thread and bytes from the test
// thread do not mix. A write error other than EAGAIN or EINTR drops the rest.
void DedadReader::writeAll(const Bytes& bytes)
{
    std::lock_guard lock(m_writeMutex);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_line.master(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            // No room on the line: wait up to 100 ms, then try the remaining bytes again.
            pollfd p{m_line.master(), POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

} // namespace sim

namespace sim {

void DedadReader::receiveFirmware()
{
    namespace fs = std::filesystem;
    // Counted across all readers of the process. Each transfer gets a directory of its own, rx1,
    // rx2 and so on, so an earlier file is not taken for the new one.
    static std::atomic<int> transfers{0};
    const fs::path dir = fs::path(m_firmwareDir.path()) / ("rx" + std::to_string(++transfers));
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Still -1 if the receiver throws, which leaves the verdict at 1.
    int status = -1;
    try {
        testsupport::ZmodemReceiver receiver(m_line.master(), dir.string());
        status = receiver.wait(std::chrono::seconds(120));
        std::lock_guard lock(m_mutex);
        m_receiverLog = receiver.log();
    } catch (const std::exception& e) {
        testsupport::ZmodemPeer::endWithout("dedad reader", e);
    }
    std::optional<Firmware> file;
    // Names that begin with a dot are passed over. Of several files the one listed last counts.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.')
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        file = Firmware{entry.path().filename().string(),
                        Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
    }
    uint8_t result = 1;
    {
        std::lock_guard lock(m_mutex);
        // The file is kept even when the scripted result reports a failure to the host.
        if (status == 0 && file) {
            m_firmware.push_back(*file);
            result = m_downloadResult;
        }
    }
    // The reader's verdict, read by the host with its get-result read.
    writeAll(answer(Download, result));
}

void DedadReader::setDownloadResult(uint8_t result)
{
    std::lock_guard lock(m_mutex);
    m_downloadResult = result;
}

void DedadReader::setUpgradeResult(uint8_t result)
{
    std::lock_guard lock(m_mutex);
    m_upgradeResult = result;
}

std::vector<DedadReader::Firmware> DedadReader::firmware() const
{
    std::lock_guard lock(m_mutex);
    return m_firmware;
}

std::string DedadReader::receiverLog() const
{
    std::lock_guard lock(m_mutex);
    return m_receiverLog;
}

} // namespace sim
