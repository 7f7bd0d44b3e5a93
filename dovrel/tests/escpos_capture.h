/*
 * Holds the driver's output in memory and turns printed images back into dots. The base driver
 * fills mBuffer and calls transmit(), which stores the contents as one entry and empties the
 * buffer, so tests can check where the output is split as well as its bytes. sent() joins the
 * entries, and rasterFromBands() reads such a joined sequence. It accepts an image and nothing
 * else, so clear() has to be called after any style setup and before printing.
 */
#pragma once
// An ESC/POS generator whose transmit records every transmission, with the
// numbers of a chosen printer.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "Printers/Protocol/EscPos/Driver.h"

namespace dovrel_test {

using Bytes = std::vector<uint8_t>;

// The buffer size is in bytes, the widths are in dots. On the TL60 a line of font A holds 412 / 18
// = 22 characters.
struct Geometry {
    uint32_t bufferSize, fontAWidth, fontBWidth, maxWidth;
};
constexpr Geometry kTL60{512, 18, 14, 412};
constexpr Geometry kMPlus2{1024, 16, 12, 384};
constexpr Geometry kCAPD247{1024, 12, 8, 576};

class CaptureDriver : public ulvo::Dovrel::Printers::Protocol::EscPos::Driver {
public:
    // The base class is built before the members, so mCapacity takes the capacity that the Driver
    // constructor left in mBuffer.
    explicit CaptureDriver(Geometry g = kTL60)
        : Driver(g.bufferSize, g.fontAWidth, g.fontBWidth, g.maxWidth), mCapacity(mBuffer.capacity())
    {
    }

    std::vector<Bytes> transmissions;
    // Measured at each transmission, just before the buffer is emptied. Neither this nor
    // capacityChanged is set back by clear().
    size_t largestBuffer = 0;
    bool capacityChanged = false;

    // Everything transmitted, joined.
    Bytes sent() const
    {
        Bytes all;
        for (const Bytes& t : transmissions)
            all.insert(all.end(), t.begin(), t.end());
        return all;
    }
    Bytes pending() const { return mBuffer; }
    // Drops the recorded transmissions only; bytes still waiting in mBuffer stay there and go out
    // with the next one.
    void clear() { transmissions.clear(); }
    // Goes through the driver's own write(), so a few bytes remain in the buffer until something
    // transmits.
    void sendRaw(const Bytes& bytes)
    {
        for (uint8_t b : bytes)
            write(b);
    }

    void reset() override {}
    ulvo::Dovrel::Types::Status getStatus() override { return {}; }
    nlohmann::json getConfig() override { return nlohmann::json::object(); }
    void setConfig(const nlohmann::json&) override {}
    std::string getModel() const override { return "capture"; }
    ConnectionType getConnectionType() const override { return Serial; }
    std::string getFirmwareVersion() const override { return ""; }
    std::string getManufacturer() const override { return ""; }
    void printUtf8Line(const std::string& text) override { printString(text); }

protected:
    void transmit() override
    {
        largestBuffer = std::max(largestBuffer, mBuffer.size());
        capacityChanged = capacityChanged || mBuffer.capacity() != mCapacity;
        // The buffer is copied, not moved: a move would take its storage away and upset the
        // capacity check. clear() on a vector keeps the capacity, so a difference from mCapacity
        // means the buffer was reallocated.
        transmissions.push_back(mBuffer);
        mBuffer.clear();
    }

private:
    size_t mCapacity;
};

// The raster that ESC * 33 bands of a printed image carry, rows top first:
// checks the frame around the bands (24-dot line spacing before, default
// spacing after) and puts the bands back in image order (the bottom band
// comes first when the style is upside down). Throws on any other byte.
struct Raster {
    uint32_t width = 0;
    // A multiple of 24, as it includes the white rows that fill the last band: a 30-row image
    // gives 48.
    uint32_t height = 0;
    std::vector<std::vector<bool>> rows;  // rows[y][x], true black
};

inline Raster rasterFromBands(const Bytes& s, bool reverse)
{
    size_t at = 0;
    // Moves `at` past matching bytes only, so the exception names the offset of the first wrong or
    // missing one.
    auto expect = [&](std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) {
            if (at >= s.size() || s[at] != b)
                throw std::runtime_error("unexpected byte at " + std::to_string(at));
            ++at;
        }
    };
    expect({0x1B, 0x33, 0x18});
    Raster raster;
    std::vector<std::vector<std::vector<bool>>> bands;
    // The closing sequence also starts with 0x1B but goes on with 0x32, which ends the loop. With
    // no bands at all, width and height stay 0.
    while (at + 1 < s.size() && s[at] == 0x1B && s[at + 1] == 0x2A) {
        expect({0x1B, 0x2A, 0x21});
        if (at + 2 > s.size())
            throw std::runtime_error("short band header");
        // The low byte comes first: 0x98 0x01 is 152 + 256 = 408 columns.
        const uint32_t width = s[at] | s[at + 1] << 8;
        at += 2;
        if (!bands.empty() && width != raster.width)
            throw std::runtime_error("band width changes");
        raster.width = width;
        if (at + 3 * width > s.size())
            throw std::runtime_error("short band");
        std::vector<std::vector<bool>> band(24, std::vector<bool>(width));
        // Data runs column by column, three bytes each, with the top dot in the highest bit. Row 9
        // of a column is in its second byte (9 / 8 = 1), at bit 7 - 1 = 6.
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t r = 0; r < 24; ++r)
                band[r][x] = (s[at + 3 * x + r / 8] >> (7 - r % 8)) & 1;
        at += 3 * width;
        expect({0x1B, 0x64, 0x00});
        bands.push_back(std::move(band));
    }
    expect({0x1B, 0x32, 0x1B, 0x64, 0x00});
    if (at != s.size())
        throw std::runtime_error("bytes after the image");
    // Only the order of the bands is turned round; the rows inside a band are already top first.
    if (reverse)
        std::reverse(bands.begin(), bands.end());
    for (auto& band : bands)
        for (auto& row : band)
            raster.rows.push_back(std::move(row));
    raster.height = uint32_t(raster.rows.size());
    return raster;
}

} // namespace dovrel_test
