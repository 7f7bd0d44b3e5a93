// The network manager's connection settings: the members of a connection
// command checked for the device type the input's first byte names.
#include "FuzzInput.h"

#include "Engine.h"
#include "IPC.h"

#include <array>

namespace {

const std::array<NetworkManager::Device::Type, 3> Types = {
    NetworkManager::Device::Ethernet, NetworkManager::Device::Wifi, NetworkManager::Device::Modem};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const NetworkManager::Device::Type type = Types[input.below(Types.size())];
    // Read as the service reads a command's payload, then checked as each
    // connection's config/set checks it.
    const Ostrel::CommandPayload command = Ostrel::readCommandPayload(QByteArray::fromStdString(input.restText()), true);
    if (command.problem.isEmpty())
        (void)Ostrel::settingsRefusal(command.data, type);
    return 0;
}
