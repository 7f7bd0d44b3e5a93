#pragma once
// The board's bootloader state: the flags that relax its checks and the
// status of its last boot, both 16-bit values on the board.
#include <nlohmann/json.hpp>

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

namespace ulvo::Board {

class BootloaderFlags {
public:
    struct Flag {
        std::string name;
        uint8_t bit;
        bool value;
    };

    BootloaderFlags();
    explicit BootloaderFlags(std::bitset<16> bits);
    virtual ~BootloaderFlags() = default;

    void defaults();
    void fromBitset(std::bitset<16> bits);
    // 0 when all clear, 0xFFFF when all set, else the named flags' bits.
    std::bitset<16> toBitset() const;

    std::vector<Flag> flags;
    bool allClear = true;
    bool allSet = false;
};

class BootloaderStatus {
public:
    BootloaderStatus() = default;
    explicit BootloaderStatus(std::bitset<16> bits);

    std::bitset<16> toBitset() const { return raw; }
    nlohmann::json toJson() const;

    std::bitset<16> raw;
    bool noAction = false;
    bool error = false;
    bool updateOK = false;
    bool generalError = false;
    bool noCodeFound = false;
    bool invalidVTable = false;
    bool invalidFWHeader = false;
    bool wrongCRC = false;
    bool wrongFirmware = false;
    bool wrongBoard = false;
    bool wrongRevision = false;
    bool reinstall = false;
    bool downgrade = false;
    bool wrongBuild = false;
    bool wrongVersion = false;
};

} // namespace ulvo::Board
