/*
 * Drives the printer over a serial port with ESC/POS commands. Commands gather in mBuffer,
 * transmit() writes them out and drains the port, and readAnswer() fetches a reply one byte at a
 * time. The constructor asks for the model and firmware first, then sends defaults, settings and
 * style. Images, QR codes among them, go out in parts with a pause after each, so that a stop can
 * take effect between two parts.
 */
#include "Printers/Custom/mPlus2/Driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <ctime>

#include <poll.h>
#include <stdexcept>

#include "String.h"
#include "helpers/Helpers.h"

namespace ulvo::Dovrel::Printers::Custom::mPlus2 {

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t GS = 0x1D;
constexpr uint8_t FS = 0x1C;

// Paper sensor answer: bits 2-3 set mean no paper.
constexpr uint32_t kStatusReady = 0x10;
constexpr uint32_t kStatusOutOfPaper = 0x40010;

// A full pause even when a signal interrupts it.
void pauseMs(uint32_t ms)
{
    // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep writes the rest back into
    // left, so the loop sleeps only what is still missing.
    timespec left{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

Driver::Driver(const std::string& device) : Protocol::EscPos::Driver(1024, 16, 12, 384)
{
    log(Log::Info, "Opening device %s...", device.c_str());
    if (!mSerialPort.open(device, 115200, -1, 8, 1, 0))
        throw std::invalid_argument(
            String::format("mSerialPort.open(%s) failed: %s.", device.c_str(), mSerialPort.errorStr().c_str()));
    log(Log::Info, "Opened device %s.", device.c_str());

    write({GS, 0x49, 0x01});
    transmit();
    mModelId = uint8_t(readAnswer());  // none: -1, read as FF
    write({GS, 0x49, 0x03});
    transmit();
    for (int i = 0; i < 4; ++i) {
        const int byte = readAnswer();
        // The version ends at the first missing byte, so a silent printer costs one wait here, not
        // four.
        if (byte < 0)
            break;
        mFirmwareVersion[i] = char(byte);
    }

    Protocol::EscPos::Driver::setDefaults();
    // Comes before setStyle() because it stores the reverse setting in mStyle, which is sent next.
    setConfig(mConfig.toJson());
    Protocol::EscPos::Driver::setStyle(mStyle);
}

Driver::~Driver()
{
    log(Log::Info, "Closing device...");
    mSerialPort.close();
    log(Log::Info, "Closed device.");
}

void Driver::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    vlogTagged("Custom::mPlus2::Driver", level, format, args);
    va_end(args);
}

int Driver::readAnswer()
{
    // Waits on the descriptor rather than polling the byte count: the answer
    // is taken the moment it arrives.
    pollfd line{mSerialPort.getUnderlying(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative time must not reach poll, which would take it as no limit at all.
        if (left.count() < 0)
            return -1;
        const int ready = ::poll(&line, 1, int(left.count()));
        // POLLIN is tested before the failure case below, so a byte that arrived together with a
        // hang-up is still taken.
        if (ready > 0 && (line.revents & POLLIN))
            return mSerialPort.read();
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready > 0)
            return -1;  // hung up or failed
    }
}

void Driver::transmit()
{
    log(Log::Debug, "Transmitting %zu bytes...", mBuffer.size());
    const auto start = std::chrono::steady_clock::now();
    const size_t written = mBuffer.empty() ? 0 : mSerialPort.writeBytes(mBuffer);
    mSerialPort.drain();
    log(Log::Debug, "Drained after %lld ms",
        (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
    // The size is kept for the check and the buffer emptied before the throw, so bytes of a failed
    // write do not go out again with the next command.
    const size_t held = mBuffer.size();
    mBuffer.clear();
    if (written < held)
        throw std::runtime_error(String::format("Incomplete write (%zu of %zu)", written, held));
}

void Driver::reset()
{
    log(Log::Debug, "Resetting printer...");
    write({GS, 0x55});
    transmit();
    write({ESC, 0x40});
    transmit();
}

Types::Status Driver::getStatus()
{
    log(Log::Debug, "Requesting status...");
    write({ESC, 0x76});
    transmit();
    const int paper = readAnswer();
    if (paper < 0)
        throw std::runtime_error("Serial Port Timeout");
    // Either of the two sensor bits is enough: an answer of 0x04 gives 0x40010, which is bit 18
    // beside the ready bit 4, while 0x03 gives 0x10.
    mStatus.fromBitset(Types::Status::Bits((paper & 0x0C) == 0 ? kStatusReady : kStatusOutOfPaper));
    log(Log::Debug, "Status received!");
    return mStatus;
}

void Driver::setConfig(const nlohmann::json& config)
{
    log(Log::Debug, "Setting config...");
    mConfig.merge(config);
    const bool reverse = mConfig.reverse();
    write({ESC, 0x7B, uint8_t(reverse)});
    mStyle.setReverse(reverse);
    write({ESC, 0x74, uint8_t(mConfig.charCodeTableNumber())});
    write({FS, 0x25, uint8_t(mConfig.fontType())});
    transmit();
}

std::string Driver::getModel() const
{
    switch (mModelId) {
    case 159: return "PLUSII-USB, mPLUS2/PLUS2";
    // 255 is also what the constructor stores when the printer did not answer the model request.
    case 255: return "PLUS4";
    default: throw std::runtime_error("Invalid model Id");
    }
}

void Driver::printUtf8Line(const std::string& text)
{
    const std::string converted = Helpers::utf8ToIbmCcsid(text, mConfig.ibmCcsid());
    log(Log::Debug, "UTF8 conversion (%s -> %s)", text.c_str(), converted.c_str());
    printString(converted);
}

void Driver::printQR(const Types::QrCode& qr)
{
    uint32_t width = 0, height = 0;
    // The code is drawn here and printed as an image, so it follows the same parts, pauses and
    // upside-down order.
    const std::vector<uint8_t> raster = qrRaster(qr, 8, width, height);
    printImgBuffer(raster, width, height);
}

void Driver::printImgBuffer(const std::vector<uint8_t>& data, uint32_t width, uint32_t height)
{
    log(Log::Debug, "Printing: Image buffer (width: %u, height: %u, length: %zu)...", width, height, data.size());
    checkImageLength(data, width, height);
    const size_t rowBytes = width / 8;
    uint32_t done = 0;
    // With 600 rows and, say, 256 to a part, upright printing starts its parts at rows 0, 256 and
    // 512; upside down they start at 344, 88 and 0, the last one 88 rows high.
    for (uint32_t k = 0; done < height; ++k) {
        // Called before a part is begun, so a print that is cut short never leaves the printer
        // inside an unfinished image command.
        giveWayIfStopping(k);
        const uint32_t rows = std::min(kMaxPartRows, height - done);
        // Upside down, the lowest rows not yet printed go first.
        const uint32_t top = mStyle.getReverse() ? height - done - rows : done;
        log(Log::Debug, "Printing: Image buffer (part[%u], height: %u)...", k, rows);
        printImgBufferPart(data.data() + top * rowBytes, width, rows);
        // One millisecond for each row just sent, so a part of 256 rows is followed by 256 ms.
        pauseMs(rows);
        done += rows;
    }
}

void Driver::printImgBufferPart(const uint8_t* rows, uint32_t width, uint32_t height)
{
    log(Log::Debug, "Printing: Image buffer part (width: %u, height: %u)...", width, height);
    if (width % 8 != 0 || height % 8 != 0)
        throw std::out_of_range("Image width and height must be multiple of 8");
    if (width > mMaxWidth)
        throw std::out_of_range("Width must be smaller than " + std::to_string(mMaxWidth));
    const size_t rowBytes = width / 8;
    // The size is given in units of 8 dots, hence the check above: 384 by 64 dots is sent as 48
    // and 8, followed by 384 × 8 = 3072 data bytes.
    write({GS, 0x2A, uint8_t(width / 8), uint8_t(height / 8)});
    // The raster is stored row by row but the printer takes it column by column, from left to
    // right and each column from the top down.
    for (uint32_t x = 0; x < width; ++x) {
        for (uint32_t y = 0; y < height; y += 8) {
            // Gathers 8 dots lying below each other, the topmost in the highest bit. For column 10
            // the dot is in byte 1 of its row, shifted right by 7 - 2 = 5.
            uint8_t byte = 0;
            for (uint32_t r = 0; r < 8; ++r)
                byte = uint8_t(byte << 1 | ((rows[(y + r) * rowBytes + x / 8] >> (7 - x % 8)) & 1));
            write(byte);
        }
    }
    // Prints the image loaded by the command above; the next part then loads its own in its place.
    write({GS, 0x2F, 0x00});
    transmit();
}

} // namespace ulvo::Dovrel::Printers::Custom::mPlus2
