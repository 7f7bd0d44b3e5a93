#pragma once
// Which printer hangs behind a device node: udev attributes of the device and
// of every device above it against a fixed list of rules.
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ulvo::Dovrel::Detection {

enum class Printer { TL60, CAPD247, MPlus2 };

struct Rule {
    std::map<std::string, std::string> requirements;  // attribute name to exact text
    Printer printer;
};

// In the order they are tried.
const std::vector<Rule>& rules();

// Attributes of the device first, then of each parent up to the top.
using AttributeChain = std::vector<std::map<std::string, std::string>>;

// The first rule whose requirements are met exactly once each along the
// chain (a requirement met at two levels spoils its rule), or -1. Logs every
// requirement met.
int matchRules(const AttributeChain& chain);

// The device path a configured path stands for: one level of link read; a
// relative link target is taken from the link's own folder ("/dev/printer"
// -> "ttyUSB0" gives "/dev/ttyUSB0"). Logs "Opening device ...". Throws
// std::invalid_argument "Printer device not recognised" when the path or its
// link cannot be read.
std::string resolveDevicePath(const std::string& configured);

// The attributes the rules name, read through libudev for the character
// device of that number and its parents. Throws std::runtime_error with the
// system's error text when udev does not know the device.
AttributeChain udevChain(dev_t device);

} // namespace ulvo::Dovrel::Detection
