#pragma once
// Plain ESC/POS: styles, feed, cut, wrapped text, barcodes, bit images and
// QR codes drawn as bit images. Command bytes collect in a buffer of fixed
// capacity that goes out through the concrete driver's transmit whenever it
// fills up and at the end of every command.
#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "Log.h"
#include "Printers/Driver.h"

namespace ulvo::Dovrel::Printers::Protocol::EscPos {

class Driver : public Printers::Driver {
public:
    // Sends nothing; the concrete driver initialises its printer.
    Driver(uint32_t bufferSize, uint32_t fontAWidth, uint32_t fontBWidth, uint32_t maxWidth);

    void setDefaults() override;
    void verify() override;  // throws std::invalid_argument "Operation not supported."
    void setStyle(const Types::Style& style) override;
    Types::Style getStyle() override { return mStyle; }
    void cut(bool full) override;
    void feed(uint32_t lines) override;
    void printString(const std::string& text) override;
    void printHex(const std::string& hex) override;
    void printQR(const Types::QrCode& qr) override;
    uint32_t getMaxWidth() const override { return mMaxWidth; }
    // Throws std::invalid_argument for fewer than width / 8 × height bytes
    // (nothing sent), std::out_of_range for a width that is not a multiple of
    // 8 or wider than the printer.
    void printImgBuffer(const std::vector<uint8_t>& data, uint32_t width, uint32_t height) override;
    void printBarcode(const Types::Barcode& barcode) override;

protected:
    // Appends one byte; transmits when the buffer is full.
    void write(uint8_t byte);
    void write(std::initializer_list<uint8_t> bytes);
    // The QR symbol, each module 4 × 4 dots, in a white raster whose width is
    // rounded up to a multiple of 8 and height to a multiple of heightStep.
    static std::vector<uint8_t> qrRaster(const Types::QrCode& qr, uint32_t heightStep, uint32_t& width,
                                         uint32_t& height);
    // Throws std::invalid_argument when data holds fewer than width / 8 × height bytes.
    static void checkImageLength(const std::vector<uint8_t>& data, uint32_t width, uint32_t height);
    // A record of the driver whose tag is given: "[" + tag + "] " + text.
    static void vlogTagged(const char* tag, Log::Level level, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));
    // A record tagged "[EscPos::Driver] ".
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    Types::Style mStyle;
    std::vector<uint8_t> mBuffer;
    const uint32_t mBufferSize;
    const uint32_t mFontAWidth;
    const uint32_t mFontBWidth;
    const uint32_t mMaxWidth;
};

} // namespace ulvo::Dovrel::Printers::Protocol::EscPos
