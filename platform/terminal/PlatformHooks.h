#pragma once
// Test hooks of the terminal platform layer. Each hook is a process-wide
// backend that a test installs for its own lifetime with ScopedHook; product
// code calls the hal, tfc and posman classes and never includes this header.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Calls of devices that have no hardware here, one text line per call
// ("buzzer.beep", "gpio 8 set 1", "clock.setTime 2026-01-02 03:04:05").
class EventLog {
public:
    void record(std::string event);
    std::vector<std::string> events() const;
    // How many times `event` was recorded.
    size_t count(const std::string& event) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// A SAM or card slot as the platform's smart-card driver sees it.
class SmartCardBackend {
public:
    virtual ~SmartCardBackend() = default;
    // 1 = no card, 3 = card present and ready for reset, 4 = card active.
    virtual int state() = 0;
    // Powers and resets the card; its answer to reset on success.
    virtual bool reset(bool warm, std::vector<uint8_t>& atr) = 0;
    virtual bool command(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) = 0;
    virtual void powerOff() {}
    // A driver error number that makes opening the slot fail (0: it opens).
    virtual int openError() { return 0; }
    // Whether the slot takes clock and divider settings.
    virtual bool acceptsClockSettings() { return true; }
    // A 30-byte answer-to-reset record handed out as the driver stored it,
    // in place of the one decoded from the answer to reset.
    virtual bool atrRecord(uint8_t* /*record*/) { return false; }
};

// The RC663 as the platform's contactless device offers it.
class MifareBackend {
public:
    virtual ~MifareBackend() = default;
    virtual bool open() = 0;
    virtual uint8_t readReg(uint8_t reg) = 0;
    virtual bool writeReg(uint8_t reg, uint8_t value) = 0;
    virtual std::vector<uint8_t> readFIFO(size_t count) = 0;
    virtual size_t writeFIFO(const std::vector<uint8_t>& bytes) = 0;
    virtual bool emdTransmit() = 0;
};

// A device on an SPI bus: one full-duplex transfer.
class SpiBackend {
public:
    virtual ~SpiBackend() = default;
    virtual bool transfer(const uint8_t* tx, uint8_t* rx, size_t length) = 0;
    // Bus settings; a refusal fails the call as an ioctl error would.
    virtual bool setMode(int mode) { return mode >= 0 && mode <= 3; }
    virtual bool setSpeed(uint32_t hz) { return hz > 0; }
};

struct Hooks {
    // Every log record: its syslog priority and text.
    std::function<void(int priority, const std::string& text)> logSink;
    // Device path of a serial port identifier.
    std::function<std::string(int port)> serialPath;
    // Rewrites of fixed system paths of files and local sockets.
    std::function<std::string(const std::string& path)> filePath;
    std::function<std::string(const std::string& path)> socketPath;
    bool randomFails = false;
    std::optional<int> boardType;
    EventLog* events = nullptr;
    std::map<int, SmartCardBackend*> smartCards; // by platform slot number
    MifareBackend* mifare = nullptr;
    std::map<std::string, SpiBackend*> spiDevices; // by device path
    std::optional<std::string> stagingDir;
    std::optional<std::string> launcher;
};

Hooks& hooks();

// Installs a hook value for the guard's lifetime and puts the old one back.
template <typename T>
class ScopedHook {
public:
    ScopedHook(T& slot, T value) : m_slot(slot), m_saved(std::move(slot)) { m_slot = std::move(value); }
    ~ScopedHook() { m_slot = std::move(m_saved); }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;

private:
    T& m_slot;
    T m_saved;
};

// One entry of a keyed hook (a smart-card slot, an SPI path) for the
// guard's lifetime.
template <typename Key, typename T>
class ScopedEntry {
public:
    ScopedEntry(std::map<Key, T>& map, Key key, T value) : m_map(map), m_key(std::move(key))
    {
        m_map[m_key] = std::move(value);
    }
    ~ScopedEntry() { m_map.erase(m_key); }
    ScopedEntry(const ScopedEntry&) = delete;
    ScopedEntry& operator=(const ScopedEntry&) = delete;

private:
    std::map<Key, T>& m_map;
    Key m_key;
};

// Records an event when a test installed an event log.
void recordEvent(std::string event);

} // namespace platform
