/*
 * Translates between 16-bit board words and named booleans. Flags convert both ways: fromBitset()
 * fills a list that defaults() must have built, and toBitset() packs it again. Status converts one
 * way, in its constructor, which keeps the raw word so that toBitset() returns it unchanged.
 */
#include "board/Bootloader.h"

namespace ulvo::Board {

namespace {

// The named flags, in this order, with their bits.
const char* const FLAG_NAMES[] = {
    "ignoreVtable", "ignoreFwHeader", "ignoreCrc", "ignoreFirmware", "ignoreBoard",
    "ignoreRevision", "allowReinstall", "allowDowngrade", "ingoreBuild",
};

constexpr unsigned long ALL_SET = 0xFFFF;
// Bits 1 to 12, which is each entry of STATUS_BITS except updateOK at bit 0.
constexpr unsigned long STATUS_ERROR = 0x1FFE;

// Status fields set by one bit each, from bit 0.
bool BootloaderStatus::*const STATUS_BITS[] = {
    &BootloaderStatus::updateOK,      &BootloaderStatus::generalError,  &BootloaderStatus::noCodeFound,
    &BootloaderStatus::invalidVTable, &BootloaderStatus::invalidFWHeader, &BootloaderStatus::wrongCRC,
    &BootloaderStatus::wrongFirmware, &BootloaderStatus::wrongBoard,    &BootloaderStatus::wrongRevision,
    &BootloaderStatus::reinstall,     &BootloaderStatus::downgrade,     &BootloaderStatus::wrongBuild,
    &BootloaderStatus::wrongVersion,
};

} // namespace

BootloaderFlags::BootloaderFlags()
{
    defaults();
}

BootloaderFlags::BootloaderFlags(std::bitset<16> bits)
{
    defaults();
    fromBitset(bits);
}

void BootloaderFlags::defaults()
{
    // Without the clear, a second call to this public method would append the nine names again.
    flags.clear();
    uint8_t bit = 0;
    for (const char* name : FLAG_NAMES)
        flags.push_back(Flag{name, bit++, false});
    allClear = true;
    allSet = false;
}

void BootloaderFlags::fromBitset(std::bitset<16> bits)
{
    for (Flag& flag : flags)
        flag.value = bits.test(flag.bit);
    allClear = bits.none();
    allSet = bits.to_ulong() == ALL_SET;
}

std::bitset<16> BootloaderFlags::toBitset() const
{
    // The two summary fields win over the list, so code that sets a Flag by hand must also clear
    // allClear, which defaults() leaves true. Bits without a name are dropped in the loop below:
    // 0x0201 comes back as 0x0001.
    if (allClear)
        return {};
    if (allSet)
        return {ALL_SET};
    std::bitset<16> bits;
    for (const Flag& flag : flags)
        if (flag.value)
            bits.set(flag.bit);
    return bits;
}

BootloaderStatus::BootloaderStatus(std::bitset<16> bits) : raw(bits)
{
    noAction = bits.none();
    // 0x0002 sets generalError yet leaves error false; only the whole pattern 0x1FFE sets it.
    error = bits.to_ulong() == STATUS_ERROR; // equality, not a mask
    for (size_t bit = 0; bit < std::size(STATUS_BITS); ++bit)
        this->*STATUS_BITS[bit] = bits.test(bit);
}

nlohmann::json BootloaderStatus::toJson() const
{
    return {
        {"noAction", noAction},         {"error", error},
        {"updateOK", updateOK},         {"generalError", generalError},
        {"noCodeFound", noCodeFound},   {"invalidVTable", invalidVTable},
        {"invalidFWHeader", invalidFWHeader}, {"wrongCRC", wrongCRC},
        {"wrongFirmware", wrongFirmware}, {"wrongBoard", wrongBoard},
        {"wrongRevision", wrongRevision}, {"reinstall", reinstall},
        {"downgrade", downgrade},       {"wrongBuild", wrongBuild},
        {"wrongVersion", wrongVersion},
    };
}

} // namespace ulvo::Board
