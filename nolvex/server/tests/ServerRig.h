#pragma once
// The operation server on the terminal rig: a scenario's models installed
// into the platform hooks, Nolvex's settings file beside it, and a client
// packet object with a reader on the in-process transport.
#include <memory>
#include <string>

#include "CProtocolExt.h"
#include "CReader.h"
#include "CTransportLocal.h"
#include "FacadeRig.h"

namespace servertest {

// The models of a scenario, the settings file naming its chip, the log
// lines and the platform's device events.
struct Terminal {
    explicit Terminal(const std::string& scenario)
    {
        dir.write("scenario.json", scenario);
        std::string error;
        rig = sim::TerminalRig::load(dir.file("scenario.json"), &error);
        EXPECT_NE(rig, nullptr) << error;
        settings = std::make_unique<facadetest::SettingsFile>(
            dir, "{\"chipKind\": " + std::to_string(rig ? rig->chipKind() : 1) + "}");
    }
    size_t eventCount(const std::string& event) const { return events.count(event); }

    testsupport::TempDir dir;
    facadetest::LogLines log;
    platform::EventLog events;
    platform::ScopedHook<platform::EventLog*> eventsHook{platform::hooks().events, &events};
    std::unique_ptr<sim::TerminalRig> rig;
    std::unique_ptr<facadetest::SettingsFile> settings;
};

// A request of raw items and the status of its answer (RECEIVE_ERROR or
// NO_STATUS when none came).
template <typename Items>
nfc::Status ask(nfc::CProtocolExt& packet, int operation, Items items, uint32_t timeoutMs = 0)
{
    packet.clearPacket();
    if (operation >= 0)
        packet.addOperationToPacket(uint8_t(operation));
    items(packet);
    if (!packet.sendPacket())
        return packet.getLastError();
    nfc::Status status = nfc::OK;
    return packet.recvPacket(&status, timeoutMs) ? status : packet.getLastError();
}

inline nfc::Status ask(nfc::CProtocolExt& packet, int operation)
{
    return ask(packet, operation, [](nfc::CProtocolExt&) {});
}

// Terminal, in-process transport, packet object and reader, destroyed in
// the reverse order.
struct Local : Terminal {
    explicit Local(const std::string& scenario) : Terminal(scenario) {}

    nfc::CTransportLocal transport;
    nfc::CProtocolExt packet{transport};
    nfc::CReader reader{packet};
};

} // namespace servertest
