/*
 * Turns a configured device path into the driver for the printer behind it. driverFactory runs the
 * steps in order: the path is resolved through one link, the node's device number is looked up in
 * udev, and the attributes of the device and its parents are held against the rule table. The
 * table serves twice: it names the attributes worth reading and then decides the match. Each step
 * that fails throws, so a caller gets either a driver or an exception.
 */
#include "Detection.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>

#include <libudev.h>
#include <sys/stat.h>

#include "Dovrel.h"
#include "Log.h"
#include "Printers/Custom/TL60/Driver.h"
#include "Printers/Custom/mPlus2/Driver.h"
#include "Printers/Seiko/CAPD247/Driver.h"
#include "helpers/Helpers.h"

namespace ulvo::Dovrel {

namespace Detection {

namespace {

void log(const std::string& text)
{
    Log::print(Log::Info, "[Dovrel] " + text);
}

struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

} // namespace

const std::vector<Rule>& rules()
{
    // The position in this table is the number matchRules returns and driverFactory looks up
    // again. Values are compared exactly, which is why the two TL60 rules differ only in the
    // capitals of the manufacturer.
    static const std::vector<Rule> table = {
        {{{"manufacturer", "CUSTOM Engineering S.p.A."}, {"product", "TL60"}}, Printer::TL60},
        {{{"manufacturer", "Custom Engineering S.p.A."}, {"product", "TL60"}}, Printer::TL60},
        {{{"idProduct", "0116"}, {"idVendor", "0619"}, {"interface", "Interface0 Bidirectional"},
          {"product", "SII LTPDx47 Series."}},
         Printer::CAPD247},
        {{{"bInterfaceNumber", "02"}, {"bInterfaceProtocol", "ff"}, {"interface", "Quad RS232-HS"}},
         Printer::CAPD247},
        {{{"bInterfaceNumber", "00"}, {"bInterfaceProtocol", "ff"}, {"interface", "Quad RS232-HS"}},
         Printer::MPlus2},
    };
    return table;
}

int matchRules(const AttributeChain& chain)
{
    const std::vector<Rule>& table = rules();
    // How often each requirement of each rule was met along the chain.
    std::vector<std::map<std::string, int>> met(table.size());
    for (const auto& attributes : chain) {
        for (size_t r = 0; r < table.size(); ++r) {
            for (const auto& [name, wanted] : table[r].requirements) {
                const auto value = attributes.find(name);
                if (value != attributes.end() && value->second == wanted) {
                    log("udev matched [" + std::to_string(r) + "] '" + name + "' = '" + value->second + "'");
                    ++met[r][name];
                }
            }
        }
    }
    // Every requirement met exactly once: a requirement met at two levels
    // spoils its rule and cannot stand in for one that is missing.
    for (size_t r = 0; r < table.size(); ++r) {
        // The map holds only requirements met at least once, so equal sizes mean none is missing.
        // Example: with "Quad RS232-HS", protocol "ff" and interface number "00", each found at
        // one level, rule 3 has two of its three requirements and fails, while rule 4 has all
        // three and is returned.
        bool exact = met[r].size() == table[r].requirements.size();
        for (const auto& entry : met[r])
            exact = exact && entry.second == 1;
        if (exact)
            return int(r);
    }
    return -1;
}

std::string resolveDevicePath(const std::string& configured)
{
    try {
        if (!Helpers::isSymlink(configured)) {
            log("Opening device " + configured);
            return configured;
        }
        const std::string target = Helpers::readSymlink(configured);
        std::string resolved;
        if (!target.empty() && target[0] == '/') {
            resolved = target;
        } else {
            // Relative to the link's own folder; for a link in /dev this is
            // "/dev/" + target.
            const std::filesystem::path folder = std::filesystem::path(configured).parent_path();
            // Normalising removes the ".." steps: "/dev/serial/by-id/x" pointing to
            // "../../ttyUSB0" gives "/dev/ttyUSB0".
            resolved = folder == "/dev" ? "/dev/" + target : (folder / target).lexically_normal().string();
        }
        log("Opening device " + configured + " -> " + resolved);
        return resolved;
    } catch (const std::exception&) {
        // Whatever failed while reading the link, the caller sees this one text.
        throw std::invalid_argument("Printer device not recognised");
    }
}

AttributeChain udevChain(dev_t device)
{
    // Collected from the table, so an attribute used by a new rule is read without a change here;
    // the set keeps a name shared by several rules once.
    std::set<std::string> names;
    for (const Rule& rule : rules())
        for (const auto& requirement : rule.requirements)
            names.insert(requirement.first);

    std::unique_ptr<udev, UdevUnref> context(udev_new());
    if (!context)
        throw std::runtime_error(std::strerror(errno));
    // Cleared so that the error text below cannot stem from an earlier call.
    errno = 0;
    std::unique_ptr<udev_device, UdevUnref> found(udev_device_new_from_devnum(context.get(), 'c', device));
    if (!found)
        throw std::runtime_error(std::strerror(errno));

    AttributeChain chain;
    // Parents belong to the device record they were reached from.
    for (udev_device* level = found.get(); level; level = udev_device_get_parent(level)) {
        std::map<std::string, std::string> attributes;
        for (const std::string& name : names) {
            // An attribute the level does not have stays out of the map, so it cannot count as a
            // match.
            if (const char* value = udev_device_get_sysattr_value(level, name.c_str()))
                attributes[name] = value;
        }
        chain.push_back(std::move(attributes));
    }
    return chain;
}

} // namespace Detection

Dovrel::DriverPtr Dovrel::driverFactory(const std::string& device)
{
    const std::string path = Detection::resolveDevicePath(device);
    // stat follows links that are still left in the path. The number needed is st_rdev, the device
    // the node stands for, not the file system the node lies on.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw std::runtime_error(std::strerror(errno));
    const int rule = Detection::matchRules(Detection::udevChain(info.st_rdev));
    if (rule < 0)
        throw std::runtime_error("Device not recognised");
    // The driver gets the resolved path, not the configured one.
    switch (Detection::rules()[size_t(rule)].printer) {
    case Detection::Printer::MPlus2: return std::make_unique<Printers::Custom::mPlus2::Driver>(path);
    case Detection::Printer::TL60: return std::make_unique<Printers::Custom::TL60::Driver>(path);
    case Detection::Printer::CAPD247: return std::make_unique<Printers::Seiko::CAPD247::Driver>(path);
    }
    throw std::runtime_error("Device not recognised");
}

} // namespace ulvo::Dovrel
