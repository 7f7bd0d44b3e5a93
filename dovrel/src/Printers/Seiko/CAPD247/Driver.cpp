/*
 * Runs a CAPD247 printer: print operations fill a byte buffer that transmit() hands to the device
 * layer, while a listener thread reads what the printer sends back. Each burst is split into
 * four-byte status reports, which go out through mAutoStatusSignal, and answer bytes, which go to
 * the callback of the exchange in progress. Cutting and verifying wait for such reports; the
 * configuration is read back through an exchange. mIoMutex guards buffer, style and configuration
 * and is locked again by nested calls, so it must be re-entrant. Release it before waiting for the
 * printer, because the reset after a closed platen needs it too.
 */
#include "Printers/Seiko/CAPD247/Driver.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <optional>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RegularFile.h"
#include "String.h"
#include "helpers/Helpers.h"

namespace ulvo::Dovrel::Printers::Seiko::CAPD247 {

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t GS = 0x1D;
constexpr uint8_t DC2 = 0x12;
constexpr size_t kPathBuffer = 1024;
constexpr size_t kReadPiece = 512;

struct Dangerous {
    const char* name;
    std::vector<uint8_t> bytes;
};

const std::vector<Dangerous>& dangerousCommands()
{
    // Entries may overlap, as each is searched for by itself: 12 12 53 43 is reported both as
    // Download Mode and as Font Deletion.
    static const std::vector<Dangerous> table = {
        {"Download Mode", {0x12, 0x12}},
        {"Extended Graphics", {0x1B, 0x74, 0x00}},
        {"Font Deletion", {0x12, 0x12, 0x53, 0x43}},
        {"Font International Character Registration", {0x12, 0x12, 0x53, 0x52}},
        {"Font Rewrite", {0x12, 0x12, 0x53, 0x57}},
    };
    return table;
}

std::string hex(const std::vector<uint8_t>& bytes) { return Helpers::bytesToHex(bytes, true); }

// A report is told from an answer by its first byte alone: bit 4 set, bit 7 clear. 0x14 & 0x90
// gives 0x10 and starts one; 0x94 gives 0x90 and 0x62 gives 0x00, so neither does.
bool startsReport(uint8_t byte) { return (byte & 0x90) == 0x10; }

} // namespace

// The order of the steps matters: automatic status is requested first, then the listener starts,
// because the two exchanges after it get their answers only through that thread. A printer that
// leaves either request unanswered makes the construction fail.
Driver::Driver(const std::string& device, Timing timing)
    : Protocol::EscPos::Driver(1024, 12, 8, 576), mTiming(timing)
{
    log(Log::Debug, "Opening device %s...", device.c_str());
    // The longest path accepted has 1023 bytes, which leaves one zero byte of the buffer as
    // terminator.
    if (device.size() >= kPathBuffer)
        throw std::runtime_error(String::format("Device path too long: %zu bytes", device.size()));
    char path[kPathBuffer] = {};
    std::memcpy(path, device.data(), device.size());
    // Throws outside the try block: at this point there is no handle, thread or eventfd to
    // release.
    attempt(sii_api_open_device(&mHandle, path), String::format("sii_api_open_device(%s) failed", path));
    mWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mAutoStatusSignal.connect_member(this, &Driver::onAutoStatusReceived);
    try {
        write({GS, 0x61, 0x1F});
        transmit();
        log(Log::Debug, "Opened device %s.", path);
        log(Log::Debug, "starting loop");
        // Set here, not by the thread, so that a stop cannot come before it.
        mListening = true;
        mListenerThread = std::thread(&Driver::listenerFunction, this);

        std::vector<uint8_t> answer;
        log(Log::Debug, "requesting model");
        if (rpc({GS, 0x49, 0x01}, answer, uint64_t(mTiming.rpcTimeout.count())) == 0)
            throw std::runtime_error("Could not get model of printer");
        log(Log::Debug, "requesting firmware");
        if (rpc({GS, 0x49, 0x03}, answer, uint64_t(mTiming.rpcTimeout.count())) == 0)
            throw std::runtime_error("Could not get firmware version of printer");
        // rpc returned more than 0, so the answer holds at least this byte.
        mFirmwareVersion = answer[0];
        setDefaults();
        // The font type equals the current one here, so the font check in setStyle cannot refuse
        // it.
        setStyle(getStyle());
    } catch (...) {
        // The destructor does not run when the constructor throws, so its cleanup is repeated
        // here. The thread is joined first because it still uses both descriptors.
        stopListener();
        sii_api_close_device(mHandle);
        if (mWakeFd >= 0)
            ::close(mWakeFd);
        throw;
    }
}

Driver::~Driver()
{
    log(Log::Debug, "Closing device...");
    stopListener();
    sii_api_close_device(mHandle);
    if (mWakeFd >= 0)
        ::close(mWakeFd);
    log(Log::Debug, "Closed device.");
}

// Ends both waits a stop could otherwise hang on: the pause after a closed platen, through
// mStopped, and the listener's endless poll(), through the eventfd. joinable() covers the case
// that the thread was never started.
void Driver::stopListener()
{
    {
        // Changed under the mutex so that the pause in onAutoStatusReceived cannot test the flag,
        // miss the notification and then sleep for its full time.
        std::lock_guard lock(mStopMutex);
        mListening = false;
    }
    mStopped.notify_all();
    const uint64_t one = 1;
    if (mWakeFd >= 0 && ::write(mWakeFd, &one, sizeof one) < 0) {
        // The counter cannot overflow with one write per stop; nothing to do.
    }
    if (mListenerThread.joinable())
        mListenerThread.join();
}

void Driver::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    vlogTagged("Seiko::CAPD247::Driver", level, format, args);
    va_end(args);
}

void Driver::attempt(int code, const std::string& description) const
{
    if (code >= 0)
        return;
    // Saved before the formatting, which may change errno.
    const int error = errno;
    throw std::runtime_error(String::format("%s: '%s' | '%s' (ec=%d, errno=%d)", description.c_str(),
                                            sii_api_error_text(code), std::strerror(error), code, error));
}

// --- sending ---------------------------------------------------------------

void Driver::transmit()
{
    std::lock_guard lock(mIoMutex);
    log(Log::Debug, "Transmitting %d bytes...", int(mBuffer.size()));
    if (mBuffer.empty())
        return;  // nothing to send; the device layer would refuse a zero length
    // Only records what it finds; the bytes go out unchanged either way.
    checkBuffer(mBuffer);
    size_t written = 0;
    // A negative code throws before the buffer is cleared, so the bytes stay in it. A short write
    // clears the buffer first and throws afterwards.
    const int result = sii_api_write_device(mHandle, mBuffer.data(), mBuffer.size(), &written);
    if (result < 0)
        attempt(result, std::strerror(errno));
    const size_t held = mBuffer.size();
    // Whatever the device took is gone: sending it again would print it twice.
    mBuffer.clear();
    mBuffer.reserve(mBufferSize);
    if (written < held)
        throw std::runtime_error(String::format("Incomplete write (%d of %d)", int(written), int(held)));
}

// Searches the buffer without regard to what the bytes belong to, so image data that happens to
// contain a listed sequence is reported too. Only the first place of each sequence is noted.
// Trouble with the log file gives a warning instead of an exception, so that it does not stop the
// print.
void Driver::checkBuffer(const std::vector<uint8_t>& bytes) const
{
    std::string report;
    for (const Dangerous& command : dangerousCommands()) {
        const auto hit = std::search(bytes.begin(), bytes.end(), command.bytes.begin(), command.bytes.end());
        if (hit == bytes.end())
            continue;
        const std::string line = String::format("    - Command Detected: '%s' (index=%zu) [%s]", command.name,
                                                size_t(hit - bytes.begin()), hex(bytes).c_str());
        log(Log::Error, "%s", line.c_str());
        report += line;
    }
    if (report.empty())
        return;
    // The log sits in a folder every user may write: only a regular file
    // of our own is added to, never a link, a FIFO or another user's file.
    const RegularFile::Opened file = RegularFile::appendTo(kDangerousCommandLog);
    if (!file) {
        log(Log::Warning, "Dangerous commands not recorded: %s", file.problem().c_str());
        return;
    }
    struct stat info {};
    // The size is tested before the write, so the last record may carry the file past the limit.
    // The flag is static: the warning comes once per process, not once per driver.
    if (::fstat(file.fd(), &info) == 0 && size_t(info.st_size) >= kDangerousCommandLogLimit) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            log(Log::Warning, "%s has reached %zu bytes: no more records are added", kDangerousCommandLog,
                kDangerousCommandLogLimit);
        return;
    }
    char stamp[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S]", &local);
    // Joined into one string so that the stamp and its findings go out in a single write.
    const std::string record = std::string(stamp) + " : \n" + report;
    if (::write(file.fd(), record.data(), record.size()) != ssize_t(record.size()))
        log(Log::Warning, "Dangerous commands not recorded whole in %s: %s", kDangerousCommandLog, std::strerror(errno));
}

// --- operations --------------------------------------------------------------

void Driver::reset()
{
    std::lock_guard lock(mIoMutex);
    log(Log::Debug, "Resetting device...");
    // Bytes not transmitted yet are discarded and do not follow after the reset.
    mBuffer.clear();
    // The orientation comes from the configuration, which a reset leaves alone. Resetting the
    // style would lose it, so it is set again in mStyle and, once the device has been reset, sent
    // to the printer.
    const bool reverse = mConfig.reverse();
    mStyle.setDefaults();
    mStyle.setReverse(reverse);
    attempt(sii_api_reset_device(mHandle), "Could not reset device");
    write({ESC, 0x7B, uint8_t(reverse)});
    transmit();
}

void Driver::setDefaults()
{
    std::lock_guard lock(mIoMutex);
    Protocol::EscPos::Driver::setDefaults();
}

Types::Status Driver::getStatus() { return lastStatus(); }

Types::Status Driver::lastStatus() const
{
    // A mutex of its own lets waiting code look at the status while another thread holds mIoMutex
    // during a long write.
    std::lock_guard lock(mStatusMutex);
    return mLastStatus;
}

nlohmann::json Driver::getConfig()
{
    std::lock_guard lock(mIoMutex);
    return mConfig.toJson();
}

// Merging and writing happen under one lock, so no other thread's output gets between them. The
// read-back then takes over the values the printer reports; if it fails, the merged ones stay.
void Driver::setConfig(const nlohmann::json& config)
{
    log(Log::Debug, "Setting config...");
    {
        std::lock_guard lock(mIoMutex);
        mConfig.merge(config);
        // Without status reports the waits for a print run or an error would just run into their
        // timeouts, so the block keeps them on whatever the JSON says.
        mConfig.forceAutoStatus(true);
        configWrite();
    }
    configRead();  // waits for the listener: no lock held
}

void Driver::configWrite()
{
    std::lock_guard lock(mIoMutex);
    log(Log::Info, "Writing config to printer...");
    // The 40 bytes go out between three leading and two closing bytes, 45 in all.
    const Config::Block block = mConfig.toBuffer();
    write({DC2, 0x77, 0x80});
    for (uint8_t byte : block)
        write(byte);
    write({0x28, 0x00});
    transmit();
    // The block does not carry the orientation, so it is sent as a command of its own and copied
    // into mStyle.
    const bool reverse = mConfig.reverse();
    mStyle.setReverse(reverse);
    write({ESC, 0x7B, uint8_t(reverse)});
    transmit();
}

void Driver::configRead()
{
    log(Log::Info, "Reading config from printer...");
    std::vector<uint8_t> answer;
    // The return value is not needed: after a timeout the answer is still empty and fails the size
    // check. A full answer has 40 x 2 = 80 bytes; any other size leaves mConfig unchanged.
    rpc({DC2, 0x6C, 0x00}, answer, uint64_t(mTiming.rpcTimeout.count()));
    if (answer.size() != 80) {
        log(Log::Error, "Could not read printer's config!");
        return;
    }
    std::lock_guard lock(mIoMutex);
    mConfig.fromBuffer(Config::decodeAnswer(answer));
}

// Judges the status that ended the wait, or the last known one if no fitting report came in time.
void Driver::verify()
{
    const Types::Status status = waitForPrintRunEnd(uint64_t(mTiming.printRunWait.count()));
    if (status.hasError())
        throw std::runtime_error(String::format("ERROR: %#08lx", status.toBitset().to_ulong()));
}

std::string Driver::getFirmwareVersion() const { return String::format("%u", mFirmwareVersion); }

// Only a change to type B is tested against the Greek code page 1253. ibmCcsid() throws for a
// table without a code page, but it is reached only when the type really changes to B.
void Driver::setStyle(const Types::Style& style)
{
    std::lock_guard lock(mIoMutex);
    if (style.getType() != mStyle.getType() && style.getType() == Types::Style::B && mConfig.ibmCcsid() == 1253) {
        log(Log::Debug, "Setting style...");
        log(Log::Warning, "FontType: 2 with CodePage: Greek, is not supported.");
        throw std::invalid_argument("Font type 1 is not supported with codepage 128");
    }
    Protocol::EscPos::Driver::setStyle(style);
}

Types::Style Driver::getStyle()
{
    std::lock_guard lock(mIoMutex);
    return mStyle;
}

// Makes one retry at most: a cutter error leads to a reset and a second cut, and whatever error is
// present after that is thrown. Other errors are thrown without a retry.
void Driver::cut(bool full)
{
    {
        std::lock_guard lock(mIoMutex);
        Protocol::EscPos::Driver::cut(full);
    }
    waitForPrintRunEnd(uint64_t(mTiming.printRunWait.count()));
    // A good cut takes the full timeToCut, because only a report with an error, or a listener that
    // has ended, cuts the wait short.
    Types::Status status = waitForError(uint64_t(mTiming.timeToCut.count()));
    if (status.hasAutoCutterError()) {
        reset();
        // Serves as a pause after the reset; its status is replaced by the one after the second
        // cut.
        status = waitForError(uint64_t(mTiming.timeToReset.count()));
        {
            std::lock_guard lock(mIoMutex);
            Protocol::EscPos::Driver::cut(full);
        }
        status = waitForError(uint64_t(mTiming.timeToCut.count()));
    }
    if (status.hasError())
        throw std::runtime_error(String::format("ERROR: %#08lx", status.toBitset().to_ulong()));
}

void Driver::feed(uint32_t lines)
{
    std::lock_guard lock(mIoMutex);
    Protocol::EscPos::Driver::feed(lines);
}

void Driver::printString(const std::string& text)
{
    std::lock_guard lock(mIoMutex);
    Protocol::EscPos::Driver::printString(text);
}

void Driver::printHex(const std::string& hexText)
{
    std::lock_guard lock(mIoMutex);
    Protocol::EscPos::Driver::printHex(hexText);
}

void Driver::printUtf8Line(const std::string& text)
{
    std::lock_guard lock(mIoMutex);
    // The bytes have to suit the character table the printer is set to. The lock is held until
    // they are passed on, so the configuration cannot change between conversion and print.
    const std::string converted = Helpers::utf8ToIbmCcsid(text, mConfig.ibmCcsid());
    log(Log::Debug, "UTF8 conversion (%s -> %s)", text.c_str(), converted.c_str());
    printString(converted);
}

// Levels 0 to 3 give L, M, Q and H, so 2 becomes 'Q'; a level outside that range gives 0.
uint8_t Driver::qrErrorLetter(int32_t errorCorrection)
{
    static const uint8_t letters[] = {'L', 'M', 'Q', 'H'};
    return errorCorrection >= 0 && errorCorrection <= 3 ? letters[errorCorrection] : 0;
}

void Driver::printQR(const Types::QrCode& qr)
{
    std::lock_guard lock(mIoMutex);
    const std::string code = qr.code();
    log(Log::Debug, "Printing: QR (code: %s, length: %d)...", code.c_str(), int(code.size()));
    // The length goes low byte first: 300 characters are sent as 0x2C 0x01, since 300 = 1 x 256 +
    // 44.
    write({GS, 0x70, 0x01, 0x02, qrErrorLetter(qr.errorCorrection()), 0x00, 0x42, uint8_t(code.size() & 0xFF),
           uint8_t((code.size() >> 8) & 0xFF)});
    for (char c : code)
        write(uint8_t(c));
    transmit();
    log(Log::Debug, "Printed: QR.");
}

void Driver::printImgBuffer(const std::vector<uint8_t>& data, uint32_t width, uint32_t height)
{
    std::lock_guard lock(mIoMutex);
    Protocol::EscPos::Driver::printImgBuffer(data, width, height);
}

void Driver::printBarcode(const Types::Barcode& barcode)
{
    std::lock_guard lock(mIoMutex);
    Protocol::EscPos::Driver::printBarcode(barcode);
}

// --- receiving -----------------------------------------------------------------

Driver::Burst Driver::splitBurst(const std::vector<uint8_t>& bytes)
{
    // Reports may stand between answer bytes and are lifted out. From 14 00 00 0F 62 the first
    // four bytes form the report 0x0F000014, lowest byte first, and 62 is left as the answer.
    Burst burst;
    uint32_t word = 0;
    unsigned count = 0;
    for (uint8_t byte : bytes) {
        // Inside a report each byte belongs to it whatever its value; the first-byte test counts
        // only between reports.
        if (count > 0 || startsReport(byte)) {
            word |= uint32_t(byte) << (8 * count);
            if (++count == 4) {
                burst.reports.push_back(word);
                word = 0;
                count = 0;
            }
        } else {
            burst.answer.push_back(byte);
        }
    }
    return burst;  // a report cut off at the end is dropped
}

void Driver::listenerFunction()
{
    const int fd = mHandle->fd;
    while (mListening) {
        pollfd wait[2] = {{fd, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
        // Blocks until bytes come or a stop is asked for: no periodic wake-ups.
        const int ready = ::poll(wait, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // poll() sets errno only when it fails itself, so EIO is used when the descriptor is
        // flagged instead.
        if (ready < 0 || (wait[0].revents & (POLLERR | POLLNVAL))) {
            const int error = ready < 0 ? errno : EIO;
            log(Log::Error, "select() failed (%d) - %s", error, std::strerror(error));
            break;
        }
        if (wait[1].revents & POLLIN)
            break;
        if (!(wait[0].revents & POLLIN)) {
            // Hung up with nothing to read (the far end of a line went away):
            // look again later rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Gathers everything that is ready into one burst: 700 waiting bytes are read as 512 and
        // 188 and handled together, so an answer is not cut at the piece size.
        std::vector<uint8_t> collected;
        bool failed = false;
        for (;;) {
            uint8_t piece[kReadPiece] = {};
            const ssize_t n = ::read(fd, piece, sizeof piece);
            if (n < 0) {
                const int error = errno;
                log(Log::Error, "read() failed (%d) - %s", error, std::strerror(error));
                if (error == EAGAIN)
                    log(Log::Debug, "Back to ::select() please...");
                else if (error != EINTR)
                    failed = true;
                break;
            }
            if (n == 0)
                break;
            collected.insert(collected.end(), piece, piece + n);
            pollfd more{fd, POLLIN, 0};
            if (::poll(&more, 1, 0) <= 0 || !(more.revents & POLLIN))
                break;  // a blocking node must not be read past its data
        }
        if (!collected.empty()) {
            // An exception leaving the thread function would end the whole process. Bytes read
            // before a failed read still get here, as the failure is acted on only afterwards.
            try {
                incommingCallback(collected);
            } catch (const std::exception& e) {
                log(Log::Error, "Incoming bytes not handled: %s", e.what());
            }
        }
        if (failed)
            break;
    }
    // Status waits and exchanges stop waiting for a listener that is gone.
    mListening = false;
}

void Driver::incommingCallback(const std::vector<uint8_t>& bytes)
{
    const Burst burst = splitBurst(bytes);
    for (uint32_t word : burst.reports) {
        log(Log::Info, "auto-status: [%#08x]", word);
        mAutoStatusSignal.emit(Types::Status(Types::Status::Bits(word)));
    }
    if (burst.answer.empty())
        return;
    // The callback runs with this mutex held, so it must not lock it itself, and clearing the
    // callback in rpc waits until a running one has finished.
    std::lock_guard lock(mCallbackMutex);
    if (mResponseCallback)
        mResponseCallback(burst.answer);
    else
        log(Log::Warning, "Received data ignored due to no available callback: %d [%s]", int(burst.answer.size()),
            hex(burst.answer).c_str());
}

// Acts on the change from open to closed, not on the state: the reports open, open, closed lead to
// one reset, at the third. With paper present it pauses first, and a stop during the pause cancels
// the reset; without paper the reset follows at once.
void Driver::onAutoStatusReceived(const Types::Status& status)
{
    const bool open = status.hasPlatenOpen();
    if (mWasOpen && !open) {
        bool stopping = false;
        if (!status.hasOutOfPaper()) {
            std::unique_lock lock(mStopMutex);
            stopping = mStopped.wait_for(lock, mTiming.platenPause, [this] { return !mListening; });
        }
        if (!stopping) {
            try {
                reset();
            } catch (const std::exception& e) {
                log(Log::Error, "Reset after the platen was closed failed: %s", e.what());
            }
        }
    }
    mWasOpen = open;
    // Stored last, so during the pause and the reset lastStatus() still gives the earlier status.
    std::lock_guard lock(mStatusMutex);
    mLastStatus = status;
}

// Sends a request and waits for the first burst of answer bytes, one exchange at a time. Returns
// the size of the answer, or 0 after a timeout, in which case answer is left untouched. The caller
// must not hold mIoMutex.
uint64_t Driver::rpc(const std::vector<uint8_t>& request, std::vector<uint8_t>& answer, uint64_t timeoutMs)
{
    std::lock_guard exchange(mRpcMutex);
    log(Log::Debug, "requested [%s]", hex(request).c_str());
    // Shared with the callback, so that the promise lives as long as either side needs it.
    auto channel = std::make_shared<std::promise<std::vector<uint8_t>>>();
    std::future<std::vector<uint8_t>> result = channel->get_future();
    auto answered = std::make_shared<bool>(false);
    {
        // Installed before the request goes out; an answer that came before it would be ignored.
        std::lock_guard lock(mCallbackMutex);
        mResponseCallback = [this, channel, answered](const std::vector<uint8_t>& bytes) {
            // A promise takes one value only, and a second set_value would throw. The flag needs
            // no lock of its own because callbacks run under mCallbackMutex.
            if (*answered) {
                // The exchange took its first burst; later ones are not part of it.
                log(Log::Warning, "Dropped %d bytes after the answer: [%s]", int(bytes.size()), hex(bytes).c_str());
                return;
            }
            *answered = true;
            log(Log::Debug, "received %d bytes: [%s]", int(bytes.size()), hex(bytes).c_str());
            channel->set_value(bytes);
        };
    }
    auto clearCallback = [this] {
        std::lock_guard lock(mCallbackMutex);
        mResponseCallback = nullptr;
    };
    try {
        std::lock_guard lock(mIoMutex);
        for (uint8_t byte : request)
            write(byte);
        transmit();
    } catch (...) {
        clearCallback();
        throw;
    }

    using namespace std::chrono;
    const auto timeout = milliseconds(timeoutMs);
    // A printer that reports its motor running for ever must not hold the
    // exchange (and the service's lock) for ever.
    const auto end = steady_clock::now() + 2 * timeout;
    // With a timeout of 1000 ms, an answer after 300 ms and a motor that stops after 800 ms, the
    // exchange ends at about 800 ms. With the motor still running it ends at about 2000 ms, and an
    // answer that has arrived still counts.
    bool ready = result.wait_for(timeout) == std::future_status::ready;
    while (lastStatus().getIsMotorRunning() && mListening) {
        const auto now = steady_clock::now();
        if (now >= end) {
            log(Log::Warning, "The printer still reports its motor running: the exchange ends");
            break;
        }
        // Once the answer is there only the motor is waited for. wait_for on a ready future
        // returns at once, so without the sleep the loop would spin.
        if (ready)
            std::this_thread::sleep_for(milliseconds(5));
        else
            ready = result.wait_for(std::min<steady_clock::duration>(timeout, end - now)) == std::future_status::ready;
    }
    // Cleared before the last look at the future: an answer that came just in time is still taken,
    // and none can arrive after the decision.
    clearCallback();
    if (result.wait_for(seconds(0)) != std::future_status::ready) {
        log(Log::Debug, "Request timed-out");
        return 0;
    }
    answer = result.get();
    return answer.size();
}

Types::Status Driver::waitForPrintRunEnd(uint64_t timeoutMs)
{
    // Right after sending, the last status may date from before the motor started; the 40 ms leave
    // time for a newer report.
    if (!lastStatus().getIsMotorRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return waitForStatus(
        timeoutMs,
        [this](const Types::Status& s) {
            // A running motor is passed over only while there is no error; a report with an error
            // ends the wait even if the motor still runs.
            if (s.getIsMotorRunning() && !s.hasError()) {
                log(Log::Warning, "Dropping indication");
                return false;
            }
            return true;
        },
        true);
}

// Returns the last known status if no error is reported in time, so callers have to test the
// result with hasError().
Types::Status Driver::waitForError(uint64_t timeoutMs)
{
    return waitForStatus(timeoutMs, [](const Types::Status& s) { return s.hasError(); }, false);
}

// Waits for the first report that satisfies wanted and arrives after the slot is connected; a
// status received earlier is not tested. The wait also ends when the time is up or the listener
// has stopped, and then the last known status is returned, whether it fits or not.
Types::Status Driver::waitForStatus(uint64_t timeoutMs, const std::function<bool(const Types::Status&)>& wanted,
                                    bool printRun)
{
    struct Channel {
        std::mutex mutex;
        std::optional<Types::Status> status;
    };
    // Held by the slot as well as by this function, so a slot call that outlasts the wait still
    // finds valid memory.
    auto channel = std::make_shared<Channel>();
    const int slot = mAutoStatusSignal.connect([channel, wanted](const Types::Status& s) {
        std::lock_guard lock(channel->mutex);
        // The first match is kept; later reports do not replace it.
        if (!channel->status && wanted(s))
            channel->status = s;
    });
    auto complete = [channel] {
        std::lock_guard lock(channel->mutex);
        return channel->status.has_value();
    };
    log(Log::Debug, printRun ? "Wait for current print run to end..." : "Wait for cut to end...");
    const auto start = std::chrono::steady_clock::now();
    size_t waited = 0;
    while (std::chrono::steady_clock::now() - start <= std::chrono::milliseconds(timeoutMs) && !complete() &&
           mListening) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Adds up the intended sleeps for the log only: 12 rounds give 60 ms. The time limit
        // itself is measured with the steady clock.
        waited += 5;
    }
    mAutoStatusSignal.disconnect(slot);
    if (waited != 0)
        log(Log::Debug, printRun ? "Waited %zums for print run to end" : "Waited %zums for cut to end", waited);
    // A report that matched between the last test in the loop and the disconnect is still found
    // here.
    std::lock_guard lock(channel->mutex);
    if (channel->status)
        return *channel->status;
    if (printRun)
        log(Log::Warning, "Did not receive required status ((not motor) or (error))");
    return lastStatus();
}

} // namespace ulvo::Dovrel::Printers::Seiko::CAPD247
