// The network manager's connection settings: the members of a connection
// command checked for the device type the input's first byte names.
#include "FuzzInput.h"

#include "Engine.h"
#include "MQTT/Payload.h"

#include <QJsonDocument>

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
    const std::string payload = input.restText();
    // Read as the service reads a command: once within the bounds, then
    // handed to Qt as read.
    const MQTT::Payload read = MQTT::readPayload(payload);
    if (!read.json())
        return 0;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(read.document.dump()));
    if (document.isObject())
        (void)Ostrel::settingsRefusal(document.object(), type);
    return 0;
}
