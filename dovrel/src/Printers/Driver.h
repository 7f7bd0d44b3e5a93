#pragma once
// The one printer interface the service core holds. Every concrete driver
// derives from the ESC/POS layer (Protocol/EscPos/Driver.h) and adds the
// connection to its device.
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Log.h"
#include "Types/Status.h"
#include "Types/Style.h"
#include "Types/Symbols.h"

namespace ulvo::Dovrel::Printers {

class Driver {
public:
    enum ConnectionType : int32_t { Serial = 0, USB = 1 };

    virtual ~Driver() = default;

    virtual void reset() = 0;
    virtual void setDefaults() = 0;
    virtual Types::Status getStatus() = 0;
    virtual nlohmann::json getConfig() = 0;
    virtual void setConfig(const nlohmann::json& config) = 0;
    virtual void verify() = 0;
    virtual std::string getModel() const = 0;
    virtual ConnectionType getConnectionType() const = 0;
    virtual std::string getFirmwareVersion() const = 0;
    virtual std::string getManufacturer() const = 0;
    virtual void setStyle(const Types::Style& style) = 0;
    virtual Types::Style getStyle() = 0;
    virtual void cut(bool full) = 0;
    virtual void feed(uint32_t lines) = 0;
    // Text already in the printer's code page.
    virtual void printString(const std::string& text) = 0;
    virtual void printUtf8Line(const std::string& text) = 0;
    virtual void printHex(const std::string& hex) = 0;
    virtual void printQR(const Types::QrCode& qr) = 0;
    // The widest image the printer takes, in dots.
    virtual uint32_t getMaxWidth() const = 0;
    // 1-bit raster, rows top first, width / 8 bytes a row, MSB leftmost, 1 black.
    virtual void printImgBuffer(const std::vector<uint8_t>& data, uint32_t width, uint32_t height) = 0;
    virtual void printBarcode(const Types::Barcode& barcode) = 0;

    // The core's flag, raised when the service stops: a long print gives way
    // at its next part instead of holding the stop for its whole length.
    void setStopFlag(const std::atomic<bool>* stopping) { mStopping = stopping; }

protected:
    // Before each part of a long print: throws (a print reported as cut)
    // once the service stops.
    void giveWayIfStopping(unsigned part) const
    {
        if (mStopping && *mStopping) {
            Log::warning("Print cut at part %u: the service is stopping", part);
            throw std::runtime_error("Print cut: the service is stopping");
        }
    }

    // Sends the collected bytes to the printer and empties the buffer; only
    // the drivers call it on themselves.
    virtual void transmit() = 0;

private:
    const std::atomic<bool>* mStopping = nullptr;
};

} // namespace ulvo::Dovrel::Printers
