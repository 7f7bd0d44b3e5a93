// Tenvik's board calls and settable nodes as broker clients send them,
// answered by the IO-board service against the simulated board on a
// pseudo-terminal (the real board link underneath), with system tools
// replaced by recording stand-ins. The first byte picks the call or node,
// the rest is its payload. Property: a call or set refused for its payload
// (MalformedRequest, InvalidArgument) sends nothing to the board.
#include "FuzzInput.h"

#include "board/Manager.h"
#include "lpc/LpcBoard.h"
#include "mqtt/BoardMqttAdaptor.h"

#include "PtyPair.h"
#include "TempDir.h"
#include "ToolStubs.h"

#include <memory>
#include <string>

namespace {

using ulvo::Board::MqttAdaptor;
using Call = std::string (MqttAdaptor::*)(const std::string&, const std::string&, const std::string&);
using Set = MqttAdaptor::Result (MqttAdaptor::*)(const nlohmann::json&);

// Every call but "ota", whose accepted form sends a firmware image for minutes.
const Call Calls[] = {
    &MqttAdaptor::lcdEnable,     &MqttAdaptor::lcdDisable,     &MqttAdaptor::lcdClear,   &MqttAdaptor::ledOff,
    &MqttAdaptor::ledColorSet,   &MqttAdaptor::ledPlay,        &MqttAdaptor::buzzerPlay, &MqttAdaptor::powerReset,
    &MqttAdaptor::lcdStoreFile,  &MqttAdaptor::lcdStoreBuffer, &MqttAdaptor::lcdStore,   &MqttAdaptor::lcdDrawBitmap,
    &MqttAdaptor::lcdDrawText,   &MqttAdaptor::lcdDraw,
};
const Set Sets[] = {
    &MqttAdaptor::audioSet, &MqttAdaptor::serialSet, &MqttAdaptor::gpioSet,
    &MqttAdaptor::displaySet, &MqttAdaptor::lcdSet, &MqttAdaptor::powerSet,
};
constexpr unsigned CallCount = sizeof Calls / sizeof Calls[0];
constexpr unsigned SetCount = sizeof Sets / sizeof Sets[0];

struct Rig {
    testsupport::ToolStubs stubs;
    testsupport::TempDir program;  // the program's folder
    testsupport::PtyPair line;
    sim::LpcBoard board{line};
    std::shared_ptr<ulvo::Board::Manager> manager =
        std::make_shared<ulvo::Board::Manager>(line.slavePath(), program.path());
    std::shared_ptr<MQTT::Client> client =
        std::make_shared<MQTT::Client>("ulvo/tenvik", "MQTT", MQTT::Client::Flavour::Board);
    std::shared_ptr<MqttAdaptor> adaptor = std::make_shared<MqttAdaptor>(manager, client);

    ~Rig()
    {
        adaptor.reset();
        client.reset();
        manager->stop();
    }
};

// Whether a failure text refuses the payload itself.
bool refusesPayload(const std::string& text)
{
    return text.rfind("MalformedRequest", 0) == 0 || text.rfind("InvalidArgument", 0) == 0;
}

} // namespace

ULVO_FUZZ_RIG_INITIALIZE(Rig)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& rig = fuzz::rig<Rig>();
    fuzz::Input input(data, size);
    const unsigned pick = input.below(CallCount + SetCount);
    const std::string payload = input.restText();
    const size_t sent = rig.board.requestCount();
    bool refused = false;
    if (pick < CallCount) {
        const std::string reply = ((*rig.adaptor).*(Calls[pick]))("fuzz", payload, "1");
        const nlohmann::json answer = nlohmann::json::parse(reply, nullptr, false);
        if (!answer.is_object())
            fuzz::fail("a board call's reply is not a JSON object");
        const auto error = answer.find("error");
        refused = answer.value("completed", true) == false && error != answer.end() && error->is_string() &&
                  refusesPayload(error->get<std::string>());
    } else {
        // The node's value as the settings tree hands it over: parsed JSON.
        const nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
        if (value.is_discarded())
            return 0;
        const auto [ok, text] = ((*rig.adaptor).*(Sets[pick - CallCount]))(value);
        refused = !ok && text.is_string() && refusesPayload(text.get<std::string>());
    }
    if (refused && rig.board.requestCount() != sent)
        fuzz::fail("a board call refused for its payload sent something to the board");
    return 0;
}
