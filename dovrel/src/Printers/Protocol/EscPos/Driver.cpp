/*
 * Turns styles, text, barcodes and rasters into ESC/POS commands. Command bytes pass through write
 * into mBuffer and leave by the concrete driver's transmit, which has to empty the buffer, as
 * nothing here clears it. mStyle mirrors what the printer was last told: setStyle sends only the
 * differences from it, and the wrapping of text and the order of lines and image bands follow from
 * it. QR codes are drawn into a raster first and then take the image path.
 */
#include "Printers/Protocol/EscPos/Driver.h"

#include <cstdarg>
#include <stdexcept>

#include <qrcodegen.hpp>

#include "String.h"
#include "helpers/Helpers.h"

namespace ulvo::Dovrel::Printers::Protocol::EscPos {

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t GS = 0x1D;
constexpr uint8_t LF = 0x0A;
constexpr uint32_t kBandHeight = 24;  // rows of one 24-dot double-density bit image

uint8_t low(uint32_t value) { return uint8_t(value & 0xFF); }

// Symbology byte of GS k by barcode type.
uint8_t symbology(Types::Barcode::Type type)
{
    static const uint8_t bytes[] = {65, 66, 67, 68, 69, 70, 71, 72, 73, 90};
    // A type outside the table gives 0 instead of a read past its end.
    return (type >= 0 && type <= 9) ? bytes[type] : 0;
}

qrcodegen::QrCode::Ecc eccOf(Types::QrCode::ErrorCorrection level)
{
    switch (level) {
    case Types::QrCode::Low: return qrcodegen::QrCode::Ecc::LOW;
    case Types::QrCode::Quartile: return qrcodegen::QrCode::Ecc::QUARTILE;
    case Types::QrCode::High: return qrcodegen::QrCode::Ecc::HIGH;
    default: return qrcodegen::QrCode::Ecc::MEDIUM;
    }
}

// Whole-number division does the rounding: 100 in steps of 24 is 123 / 24 * 24 = 120, while 96
// stays 96. The step must not be 0.
uint32_t roundUp(uint32_t value, uint32_t step) { return (value + step - 1) / step * step; }

} // namespace

Driver::Driver(uint32_t bufferSize, uint32_t fontAWidth, uint32_t fontBWidth, uint32_t maxWidth)
    : mBufferSize(bufferSize), mFontAWidth(fontAWidth), mFontBWidth(fontBWidth), mMaxWidth(maxWidth)
{
    mBuffer.reserve(bufferSize);
}

void Driver::vlogTagged(const char* tag, Log::Level level, const char* format, va_list args)
{
    Log::vprintAfter(level, std::string("[").append(tag).append("] "), format, args);
}

void Driver::log(Log::Level level, const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    vlogTagged("EscPos::Driver", level, format, args);
    va_end(args);
}

void Driver::write(uint8_t byte)
{
    mBuffer.push_back(byte);
    // The check follows each byte, so a long command may be split over several transmissions.
    if (mBuffer.size() >= mBufferSize)
        transmit();
}

void Driver::write(std::initializer_list<uint8_t> bytes)
{
    for (uint8_t byte : bytes)
        write(byte);
}

void Driver::setStyle(const Types::Style& s)
{
    log(Log::Debug, "Setting style...");
    if (s.getType() != mStyle.getType())
        write({ESC, 0x4D, uint8_t(s.getType() == Types::Style::B ? 1 : 0)});
    if (s.getSpace() != mStyle.getSpace())
        write({ESC, 0x20, low(s.getSpace())});
    // The same size goes into both halves of the byte, for width and height alike: size 1 gives
    // 0x11, double size, which is why printString multiplies the advance by size + 1.
    if (s.getSize() != mStyle.getSize())
        write({GS, 0x21, low(s.getSize() | (s.getSize() << 4))});
    if (s.getAlign() != mStyle.getAlign()) {
        const int32_t align = s.getAlign();
        write({ESC, 0x61, uint8_t(align >= 0 && align <= 2 ? align : 0)});
    }
    if (s.getBold() != mStyle.getBold())
        write({ESC, 0x45, uint8_t(s.getBold())});
    if (s.getUnderlined() != mStyle.getUnderlined())
        write({ESC, 0x2D, uint8_t(s.getUnderlined())});
    if (s.getReverse() != mStyle.getReverse())
        write({ESC, 0x7B, uint8_t(s.getReverse())});
    // Stored only now because the comparisons above need the former style. If nothing differed,
    // the buffer is still empty and nothing is sent.
    mStyle = s;
    if (!mBuffer.empty())
        transmit();
    log(Log::Debug, "Set style.");
}

void Driver::setDefaults()
{
    log(Log::Debug, "Setting defaults...");
    // ESC @ puts the printer back to its own defaults, so the mirrored style is reset with it;
    // otherwise setStyle would compare against settings no longer in force. The reset goes out
    // before the upside-down command, which it would undo.
    mStyle.setDefaults();
    write({ESC, 0x40});
    transmit();
    write({ESC, 0x7B, 0x01});  // upside-down on, as the default style says
    transmit();
    log(Log::Debug, "Set defaults.");
}

void Driver::verify()
{
    throw std::invalid_argument("Operation not supported.");
}

void Driver::feed(uint32_t lines)
{
    log(Log::Debug, "Feeding %u lines...", lines);
    write({ESC, 0x64, low(lines)});
    transmit();
    log(Log::Debug, "Fed %u lines.", lines);
}

void Driver::cut(bool full)
{
    log(Log::Debug, "Cutting paper...");
    write({GS, 0x56, uint8_t(full ? 0x30 : 0x31)});
    transmit();
    log(Log::Debug, "Cut paper.");
}

void Driver::printString(const std::string& text)
{
    log(Log::Debug, "Printing: String");
    const uint32_t charWidth = mStyle.getType() == Types::Style::A   ? mFontAWidth
                               : mStyle.getType() == Types::Style::B ? mFontBWidth
                                                                     : 0;
    // Every byte advances the same, control bytes and line feeds included.
    const uint64_t advance = uint64_t(charWidth + mStyle.getSpace()) * (uint64_t(mStyle.getSize()) + 1);
    // A line breaks before the byte that would pass the right edge. With an advance of 24 dots and
    // a width of 576, 24 bytes fill a line exactly and the 25th opens the next. Empty text keeps
    // its one empty line, so a bare line feed is still sent.
    std::vector<std::string> lines(1);
    uint64_t used = 0;
    for (char c : text) {
        if (used + advance > mMaxWidth) {
            lines.emplace_back();
            used = advance;
        } else {
            used += advance;
        }
        lines.back() += c;
    }

    auto send = [this](const std::string& line) {
        for (char c : line)
            write(uint8_t(c));
        write(LF);
        transmit();
    };
    // Upside down, the last line has to come out first to read top-down.
    if (mStyle.getReverse()) {
        for (auto line = lines.rbegin(); line != lines.rend(); ++line)
            send(*line);
    } else {
        for (const std::string& line : lines)
            send(line);
    }
    log(Log::Debug, "Printed: String");
}

void Driver::printHex(const std::string& hex)
{
    const std::vector<uint8_t> bytes = Helpers::hexToBytes(hex);
    const std::string text(bytes.begin(), bytes.end());
    // The log shows the text only up to a zero byte; printString gets all of it, and wraps it like
    // any other text.
    log(Log::Debug, "Converting HEX (%s -> %s)", hex.c_str(), text.c_str());
    printString(text);
}

void Driver::printBarcode(const Types::Barcode& barcode)
{
    const std::string code = barcode.code();
    log(Log::Debug, "Printing: Barcode (code: %s)", code.c_str());
    // The place and font of the readable text, a height of 162 dots and a module width of 2 are
    // set first, because GS k prints with whatever is in force when it arrives.
    write({GS, 0x48, uint8_t(barcode.hri())});
    write({GS, 0x66, 0x00});
    write({GS, 0x68, 0xA2});
    write({GS, 0x77, 0x02});
    // The length travels in a single byte ahead of the data, so a code must not exceed 255 bytes.
    write({GS, 0x6B, symbology(barcode.type()), low(uint32_t(code.size()))});
    for (char c : code)
        write(uint8_t(c));
    write(0x00);
    transmit();
    log(Log::Debug, "Printed: Barcode");
}

void Driver::checkImageLength(const std::vector<uint8_t>& data, uint32_t width, uint32_t height)
{
    // Width counts in whole bytes here, so one that is no multiple of 8 can pass; printImgBuffer
    // has its own check for that.
    if (data.size() < size_t(width / 8) * height)
        throw std::invalid_argument(String::format("Image buffer too short: %zu bytes for %u x %u",
                                                   data.size(), width, height));
}

void Driver::printImgBuffer(const std::vector<uint8_t>& data, uint32_t width, uint32_t height)
{
    log(Log::Debug, "Printing: Image buffer (width: %u, height: %u, length: %zu)...", width, height, data.size());
    checkImageLength(data, width, height);
    const size_t rowBytes = width / 8;
    // Line spacing of 24, the height of a band, lets the bands join without gaps. ESC 2 after the
    // last band brings back the default spacing.
    write({ESC, 0x33, 0x18});
    transmit();

    // A height of 50 is rounded up to 72 and gives three bands, the last with two image rows and
    // 22 white ones. Height 0 gives none, and the width is then not checked.
    const uint32_t bands = roundUp(height, kBandHeight) / kBandHeight;
    if (bands > 0) {
        if (width % 8 != 0)
            throw std::out_of_range("Image width must be multiple of 8");
        if (width > mMaxWidth)
            throw std::out_of_range("Width can not be larger than " + std::to_string(mMaxWidth));
    }
    // Rows past the image's height are white.
    auto dot = [&](uint32_t row, uint32_t x) -> uint8_t {
        if (row >= height)
            return 0;
        // The leftmost dot is the highest bit: x = 10 reads the row's second byte and shifts it
        // right by 5.
        return (data[row * rowBytes + x / 8] >> (7 - x % 8)) & 1;
    };
    for (uint32_t k = 0; k < bands; ++k) {
        // Asked before the band's command begins, so a stop leaves no bit image half sent.
        giveWayIfStopping(k);
        // Upside-down printing turns each band by itself, so the bands go out last to first for
        // the picture to fit together.
        const uint32_t band = mStyle.getReverse() ? bands - 1 - k : k;
        log(Log::Debug, "Printing: Image buffer (part[%u], height: %u)...", k, kBandHeight);
        log(Log::Debug, "Printing: Image buffer part (width: %u, height: %u)...", width, kBandHeight);
        // The column count goes low byte first: a width of 384 is sent as 0x80, 0x01.
        write({ESC, 0x2A, 0x21, low(width), low(width >> 8)});
        const uint32_t top = band * kBandHeight;
        // Bit images run column by column, not row by row: three bytes for each x, from top to
        // bottom, with the upper dot in the highest bit.
        for (uint32_t x = 0; x < width; ++x) {
            for (uint32_t group = 0; group < 3; ++group) {
                uint8_t byte = 0;
                for (uint32_t r = 0; r < 8; ++r)
                    byte = uint8_t(byte << 1 | dot(top + group * 8 + r, x));
                write(byte);
            }
        }
        // ESC d 0 prints the band held in the printer's line buffer without feeding additional
        // lines.
        write({ESC, 0x64, 0x00});
        transmit();
    }
    write({ESC, 0x32});
    write({ESC, 0x64, 0x00});
    transmit();
}

std::vector<uint8_t> Driver::qrRaster(const Types::QrCode& qr, uint32_t heightStep, uint32_t& width,
                                      uint32_t& height)
{
    const std::string code = qr.code();
    // The level asked is kept: qrcodegen would otherwise raise it whenever the
    // symbol's version leaves room.
    const std::vector<uint8_t> bytes(code.begin(), code.end());
    // makeSegments takes a C string and would end at the first zero byte, so a code that holds one
    // is encoded as raw bytes instead.
    const std::vector<qrcodegen::QrSegment> segments =
        code.find('\0') == std::string::npos ? qrcodegen::QrSegment::makeSegments(code.c_str())
                                             : std::vector{qrcodegen::QrSegment::makeBytes(bytes)};
    // The library takes the smallest version that fits and, for -1, chooses the mask itself. A
    // code too long for the largest version at this level makes it throw.
    const qrcodegen::QrCode symbol = qrcodegen::QrCode::encodeSegments(
        segments, eccOf(qr.errorCorrection()), qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION,
        -1, false);

    constexpr uint32_t scale = 4;  // every module 4 × 4 dots, no quiet zone
    const uint32_t size = uint32_t(symbol.getSize()) * scale;
    // The smallest symbol has 21 modules, so 84 dots: the width becomes 88 and, in steps of 24,
    // the height 96. The dots added on the right and at the bottom stay white, as the loops below
    // end at size.
    width = roundUp(size, 8);
    height = roundUp(size, heightStep);
    const uint32_t rowBytes = width / 8;
    std::vector<uint8_t> raster(size_t(rowBytes) * height, 0);
    for (uint32_t y = 0; y < size; ++y) {
        for (uint32_t x = 0; x < size; ++x) {
            if (symbol.getModule(int(x / scale), int(y / scale)))
                raster[y * rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    }
    return raster;
}

void Driver::printQR(const Types::QrCode& qr)
{
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> raster = qrRaster(qr, kBandHeight, width, height);
    printImgBuffer(raster, width, height);
}

} // namespace ulvo::Dovrel::Printers::Protocol::EscPos
