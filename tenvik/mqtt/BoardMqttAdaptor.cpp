#include "mqtt/BoardMqttAdaptor.h"
#include "MQTT/Payload.h"

#include <climits>

#include "Number.h"
#include "Version.h"

namespace ulvo::Board {

namespace {

using Result = MqttAdaptor::Result;

Result failed(ErrorCode code)
{
    return {false, Helpers::errorCodeToString(code)};
}

const Result OK{true, nullptr};

// A value read by one facade call: the value, or null when the read failed.
template <typename T, typename Read>
nlohmann::json readOrNull(Read read)
{
    T value{};
    return read(value) == Ok ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// A leaf read by one facade call: the value, or the failure text.
template <typename T, typename Read>
Result readLeaf(Read read)
{
    T value{};
    const ErrorCode result = read(value);
    return result == Ok ? Result{true, value} : failed(result);
}

// A whole number without sign: parsed text gives the unsigned type, values
// built in code the signed one.
bool isUnsigned(const nlohmann::json& j)
{
    return j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0);
}

const nlohmann::json* member(const nlohmann::json& object, const char* name)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

} // namespace

MqttAdaptor::MqttAdaptor(std::shared_ptr<Manager> manager, std::shared_ptr<MQTT::Client> client)
    : Logger("ManagerMqttAdaptor"), mManager(std::move(manager)), mClient(std::move(client))
{
    mClient->subscribeLambdaTree(buildTree(), "");
    subscribeCalls();
}

void MqttAdaptor::subscribeCalls()
{
    using Call = std::string (MqttAdaptor::*)(const std::string&, const std::string&, const std::string&);
    // In the order the calls are registered.
    static const std::pair<const char*, Call> CALLS[] = {
        {"lcd/clear", &MqttAdaptor::lcdClear},   {"lcd/disable", &MqttAdaptor::lcdDisable},
        {"lcd/draw", &MqttAdaptor::lcdDraw},     {"lcd/draw/bitmap", &MqttAdaptor::lcdDrawBitmap},
        {"lcd/draw/text", &MqttAdaptor::lcdDrawText}, {"lcd/enable", &MqttAdaptor::lcdEnable},
        {"lcd/store", &MqttAdaptor::lcdStore},   {"lcd/store/buffer", &MqttAdaptor::lcdStoreBuffer},
        {"lcd/store/file", &MqttAdaptor::lcdStoreFile}, {"led/color/set", &MqttAdaptor::ledColorSet},
        {"led/off", &MqttAdaptor::ledOff},       {"led/play", &MqttAdaptor::ledPlay},
        {"buzzer/play", &MqttAdaptor::buzzerPlay}, {"ota", &MqttAdaptor::ota},
        {"power/reset", &MqttAdaptor::powerReset},
    };
    for (const auto& [name, call] : CALLS)
        mClient->subscribeRpc(name, [this, call = call](const std::string& n, const std::string& payload, const std::string& id) {
            return (this->*call)(n, payload, id);
        });
}

LambdaTree MqttAdaptor::buildTree()
{
    auto m = mManager;
    const auto leaf = [this](Result (MqttAdaptor::*get)(), Result (MqttAdaptor::*set)(const nlohmann::json&)) {
        return LambdaTree([this, get] { return (this->*get)(); },
                          [this, set](const nlohmann::json& v) { return (this->*set)(v); });
    };
    LambdaTree::Children device = {
        {"active", LambdaTree([m] { return Result{true, m->getIsActive()}; })},
        {"hardwareStatus", LambdaTree([m] {
             Hardware::Status status;
             if (const ErrorCode e = m->hardwareStatusGet(status); e != Ok)
                 return failed(e);
             BootloaderStatus boot;
             if (const ErrorCode e = m->bootloaderStatusGet(boot); e != Ok)
                 return failed(e);
             nlohmann::json j = status.toJson();
             j["lastBootStatus"] = boot.toJson();
             return Result{true, j};
         })},
        {"heater", LambdaTree([m] { return readLeaf<bool>([&](bool& v) { return m->caseHeaterEnabledGet(v); }); })},
        {"ignition", LambdaTree([m] { return readLeaf<bool>([&](bool& v) { return m->gpioDigitalInputIgnitionGet(v); }); })},
        {"poleId", LambdaTree([m] { return readLeaf<std::string>([&](std::string& v) { return m->poleIDGet(v); }); })},
        {"temperature", LambdaTree([m] { return readLeaf<double>([&](double& v) { return m->caseTemperatureGet(v); }); })},
        {"uptime", LambdaTree([m] { return readLeaf<unsigned>([&](unsigned& v) { return m->systemUptimeGet(v); }); })},
        {"voltage", LambdaTree([m] { return readLeaf<double>([&](double& v) { return m->systemVoltageGet(v); }); })},
    };
    LambdaTree::Children status = {
        {"device", LambdaTree(device)},
        {"service", LambdaTree([this] { return Result{true, mService.load()}; })},
    };
    LambdaTree::Children info = {
        {"device", LambdaTree([m] {
             std::string firmware, id, hardware;
             m->firmwareVersionGet(firmware);
             m->hardwareIDGet(id);
             m->hardwareVersionGet(hardware);
             return Result{true, {{"firmwareVersion", firmware}, {"hardwareId", id}, {"hardwareVersion", hardware}}};
         })},
        {"service", LambdaTree([] { return Result{true, {{"type", "tenvik"}, {"version", getProjectVersion()}}}; })},
    };
    LambdaTree::Children root = {
        {"audio", leaf(&MqttAdaptor::audioGet, &MqttAdaptor::audioSet)},
        {"serial", leaf(&MqttAdaptor::serialGet, &MqttAdaptor::serialSet)},
        {"gpio", leaf(&MqttAdaptor::gpioGet, &MqttAdaptor::gpioSet)},
        {"display", leaf(&MqttAdaptor::displayGet, &MqttAdaptor::displaySet)},
        {"lcd", leaf(&MqttAdaptor::lcdGet, &MqttAdaptor::lcdSet)},
        {"power", leaf(&MqttAdaptor::powerGet, &MqttAdaptor::powerSet)},
        {"info", LambdaTree(info)},
        {"status", LambdaTree(status)},
    };
    return LambdaTree(root);
}

void MqttAdaptor::publishNode(const std::string& path)
{
    mClient->publishLambdaTreeNode(path, MQTT::Retained::Yes, MQTT::QoS::AtMostOnce);
}

void MqttAdaptor::onConnected()
{
    publishNode("status");
    publishNode("info");
}

void MqttAdaptor::onStarting()
{
    mService = true;
}

void MqttAdaptor::onStopping()
{
    mService = false;
    publishNode("status");
}

void MqttAdaptor::onStatusChanged()
{
    publishNode("status");
}

void MqttAdaptor::onConfigSet()
{
    log(Log::Debug, "Updating LambdaTree subscriptions");
    mClient->updateLambdaTreeSubscriptions("", true);
    log(Log::Debug, "Done updating LambdaTree subscriptions");
}

void MqttAdaptor::onEvent(const LPCEvent& event)
{
    const nlohmann::json payload = {
        {"name", event.name}, {"timestamp", event.timestamp.toString("%Y%m%d%H%M%S")}, {"data", event.data}};
    mClient->publish(MQTT::Message("event", payload.dump(), MQTT::Retained::No, MQTT::QoS::AtMostOnce), true);
}

// --- settable nodes ---------------------------------------------------------------

Result MqttAdaptor::audioGet()
{
    nlohmann::json j;
    j["channel"] = readOrNull<int>([&](int& v) { return mManager->audioChannelSelectedGet(v); });
    j["amplifier"] = readOrNull<bool>([&](bool& v) { return mManager->audioAmplifierEnabledGet(v); });
    j["mute"] = readOrNull<bool>([&](bool& v) { return mManager->audioMutedGet(v); });
    j["jack1"] = readOrNull<bool>([&](bool& v) { return mManager->audioJackConnectedGet(0, v); });
    j["jack2"] = readOrNull<bool>([&](bool& v) { return mManager->audioJackConnectedGet(1, v); });
    return {true, j};
}

Result MqttAdaptor::audioSet(const nlohmann::json& value)
{
    if (!value.is_object())
        return failed(MalformedRequest);
    if (const auto* c = member(value, "channel"); c && isUnsigned(*c)) {
        // The board takes the channel as one byte: a larger one is refused,
        // never cut to another channel.
        const auto channel = Number::integer<int>(*c, Number::Text::Refuse, 0, 255);
        if (!channel)
            return failed(InvalidArgument);
        if (const ErrorCode e = mManager->audioChannelSelectedSet(*channel); e != Ok)
            return failed(e);
    }
    if (const auto* a = member(value, "amplifier"); a && a->is_boolean())
        if (const ErrorCode e = mManager->audioAmplifierEnabledSet(a->get<bool>()); e != Ok)
            return failed(e);
    if (const auto* mu = member(value, "mute"); mu && mu->is_boolean())
        if (const ErrorCode e = mManager->audioMutedSet(mu->get<bool>()); e != Ok)
            return failed(e);
    return OK;
}

Result MqttAdaptor::serialGet()
{
    nlohmann::json j = nlohmann::json::object();
    for (unsigned port = 0; port < mManager->serialPortCountGet(); ++port) {
        Serial::Protocol protocol = Serial::rs232;
        Serial::Duplex duplex = Serial::full;
        nlohmann::json& entry = j[std::to_string(port)];
        if (mManager->serialDuplexGet(port, duplex) != Ok || mManager->serialProtocolGet(port, protocol) != Ok) {
            entry = nullptr;
            continue;
        }
        if (protocol == Serial::rs232) {
            entry = {{"duplex", nullptr}, {"protocol", "rs232"}};
            continue;
        }
        entry["duplex"] = duplex == Serial::full ? nlohmann::json("full")
                          : duplex == Serial::half ? nlohmann::json("half")
                                                   : nlohmann::json(nullptr);
        entry["protocol"] = protocol == Serial::rs485 ? nlohmann::json("rs485") : nlohmann::json(nullptr);
    }
    return {true, j};
}

Result MqttAdaptor::serialSet(const nlohmann::json& value)
{
    if (!value.is_object())
        return OK;
    for (unsigned port = 0; port < mManager->serialPortCountGet(); ++port) {
        const auto* entry = member(value, std::to_string(port).c_str());
        if (!entry)
            continue;
        if (!entry->is_object())
            return failed(InvalidArgument);
        if (const auto* p = member(*entry, "protocol"); p && p->is_string()) {
            const std::string text = p->get<std::string>();
            if (text != "rs232" && text != "rs485")
                return failed(InvalidArgument);
            if (const ErrorCode e = mManager->serialProtocolSet(port, text == "rs485" ? Serial::rs485 : Serial::rs232); e != Ok)
                return failed(e);
        }
        if (const auto* d = member(*entry, "duplex"); d && d->is_string()) {
            const std::string text = d->get<std::string>();
            if (text != "full" && text != "half")
                return failed(InvalidArgument);
            if (const ErrorCode e = mManager->serialDuplexSet(port, text == "half" ? Serial::half : Serial::full); e != Ok)
                return failed(e);
        }
    }
    return OK;
}

Result MqttAdaptor::gpioGet()
{
    nlohmann::json j = nlohmann::json::object();
    for (unsigned pin = 0; pin < mManager->gpioPinCountGet(); ++pin) {
        GPIO gpio(GPIO::Input, GPIO::Digital, 0);
        nlohmann::json& entry = j[std::to_string(pin)];
        if (mManager->gpioPinGet(pin, gpio) != Ok) {
            entry = nullptr;
            continue;
        }
        entry = gpio.toJson();
        if (gpio.mode == GPIO::Input)
            entry["value"] = readOrNull<unsigned short>([&](unsigned short& v) { return mManager->gpioValueGet(pin, v); });
    }
    return {true, j};
}

Result MqttAdaptor::gpioSet(const nlohmann::json& value)
{
    for (unsigned pin = 0; pin < mManager->gpioPinCountGet(); ++pin) {
        const auto* entry = member(value, std::to_string(pin).c_str());
        if (!entry)
            continue;
        if (!entry->is_object())
            return failed(InvalidArgument);
        if (const auto* m = member(*entry, "mode"); m && m->is_string()) {
            const GPIO::Mode mode = GPIO::strToMode(m->get<std::string>());
            const GPIO::Encoding encoding = GPIO::strToEncoding(m->get<std::string>());
            if (const ErrorCode e = mManager->gpioModeSet(pin, mode, encoding); e != Ok)
                return failed(e);
        }
        GPIO::Mode mode{};
        GPIO::Encoding encoding{};
        if (const ErrorCode e = mManager->gpioModeGet(pin, mode, encoding); e != Ok)
            return failed(e);
        if (const auto* r = member(*entry, "resistor"); r && r->is_string()) {
            if (mode != GPIO::Input)
                return failed(InvalidArgument);
            if (const ErrorCode e = mManager->gpioPullResistorSet(pin, GPIO::strToResistor(r->get<std::string>())); e != Ok)
                return failed(e);
        }
        if (const auto* v = member(*entry, "value"); v && isUnsigned(*v)) {
            if (mode != GPIO::Output)
                return failed(InvalidArgument);
            if (const ErrorCode e = mManager->gpioValueSet(pin, static_cast<unsigned short>(v->get<uint64_t>() & 0xFFFF)); e != Ok)
                return failed(e);
        }
    }
    return OK;
}

Result MqttAdaptor::displayGet()
{
    unsigned char raw = 0;
    if (const ErrorCode e = mManager->displayBrightnessGet(raw); e != Ok)
        return failed(e);
    bool automatic = false;
    if (const ErrorCode e = mManager->displayBrightnessModeGet(automatic); e != Ok)
        return failed(e);
    unsigned char sensor = 0;
    if (const ErrorCode e = mManager->displayBrightnessSensorGet(sensor); e != Ok)
        return failed(e);
    const unsigned brightness = raw <= 49 ? 0 : unsigned((raw - 50) * 100.0 / 205 + 0.5);
    return {true,
            {{"brightness", brightness}, {"mode", automatic ? "auto" : "manual"}, {"sensor", unsigned(sensor) * 100 / 255}}};
}

Result MqttAdaptor::displaySet(const nlohmann::json& value)
{
    if (const auto* m = member(value, "mode"); m && m->is_string()) {
        const std::string text = m->get<std::string>();
        if (text != "manual" && text != "auto")
            return failed(InvalidArgument);
        if (const ErrorCode e = mManager->displayBrightnessModeSet(text == "auto"); e != Ok)
            return failed(e);
    }
    if (const auto* b = member(value, "brightness"); b && isUnsigned(*b)) {
        const unsigned percent = b->get<uint64_t>() & 0xFF;
        const auto raw = static_cast<unsigned char>(unsigned(percent * 205.0 / 100 + 50 + 0.5) & 0xFF);
        if (const ErrorCode e = mManager->displayBrightnessSet(raw); e != Ok)
            return failed(e);
    }
    return OK;
}

Result MqttAdaptor::lcdGet()
{
    nlohmann::json j;
    Color color;
    j["color"] = mManager->lcdBacklightColorGet(color) == Ok
                     ? nlohmann::json{{"r", color.red}, {"g", color.green}, {"b", color.blue}}
                     : nlohmann::json(nullptr);
    j["width"] = readOrNull<int>([&](int& v) { return mManager->lcdGetWidth(v); });
    j["height"] = readOrNull<int>([&](int& v) { return mManager->lcdGetHeight(v); });
    j["enabled"] = readOrNull<bool>([&](bool& v) { return mManager->lcdEnabledGet(v); });
    j["idle"] = readOrNull<bool>([&](bool& v) { return mManager->lcdIdleGet(v); });
    j["backlight"] = readOrNull<bool>([&](bool& v) { return mManager->lcdBacklightEnabledGet(v); });
    return {true, j};
}

Result MqttAdaptor::lcdSet(const nlohmann::json& value)
{
    if (!value.is_object())
        return failed(MalformedRequest);
    if (const auto* e = member(value, "enabled"); e && e->is_boolean()) {
        log(Log::Debug, "Setting enabled");
        if (const ErrorCode r = mManager->lcdEnabledSet(e->get<bool>()); r != Ok)
            return failed(r);
    }
    if (const auto* b = member(value, "backlight"); b && b->is_boolean()) {
        log(Log::Debug, "Setting backlight");
        if (const ErrorCode r = mManager->lcdBacklightEnabledSet(b->get<bool>()); r != Ok)
            return failed(r);
    }
    if (const auto* c = member(value, "color"); c && c->is_object()) {
        log(Log::Debug, "Setting color");
        const auto* r = member(*c, "r");
        const auto* g = member(*c, "g");
        const auto* b = member(*c, "b");
        if (!r || !g || !b) {
            log(Log::Debug, "Missing color part(s)");
            return failed(MalformedRequest);
        }
        if (!isUnsigned(*r) || !isUnsigned(*g) || !isUnsigned(*b)) {
            log(Log::Debug, "Color not a number");
            return failed(InvalidArgument);
        }
        const auto low = [](const nlohmann::json& v) { return uint8_t(v.get<uint64_t>() & 0xFF); };
        if (const ErrorCode e = mManager->lcdBacklightColorSet(Color(low(*r), low(*g), low(*b))); e != Ok)
            return failed(e);
    }
    log(Log::Debug, "Done");
    return OK;
}

Result MqttAdaptor::powerGet()
{
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [name, peripheral] : stringToPeripherals)
        j[name] = readOrNull<bool>([&, peripheral = peripheral](bool& v) {
            return mManager->peripheralPoweredGet(peripheral, v);
        });
    return {true, j};
}

Result MqttAdaptor::powerSet(const nlohmann::json& value)
{
    if (!value.is_object())
        return OK;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const auto peripheral = stringToPeripherals.find(it.key());
        if (peripheral == stringToPeripherals.end())
            continue;
        if (!it->is_boolean())
            return {false, "Expected boolean value"};
        log(Log::Debug, "Setting power of: %s", it.key().c_str());
        if (const ErrorCode e = mManager->peripheralPoweredSet(peripheral->second, it->get<bool>()); e != Ok)
            return failed(e);
    }
    return OK;
}

} // namespace ulvo::Board

// --- calls ------------------------------------------------------------------------------

namespace ulvo::Board {

namespace {

// The payload as JSON, read within its bounds; null with `ok` false when it
// is not a JSON document.
nlohmann::json parsePayload(const std::string& payload, bool& ok)
{
    MQTT::Payload read = MQTT::readPayload(payload);
    ok = read.json();
    return std::move(read.document);
}

bool unsignedMember(const nlohmann::json& object, const char* name)
{
    const auto* m = member(object, name);
    return m && isUnsigned(*m);
}

uint64_t asUnsigned(const nlohmann::json& object, const char* name)
{
    return object.at(name).get<uint64_t>();
}

// A present unsigned member past the largest value of the field it goes
// into: refused, never cut.
bool pastField(const nlohmann::json& object, const char* name, uint64_t most)
{
    return unsignedMember(object, name) && asUnsigned(object, name) > most;
}

// An optional unsigned member: its value, or `fallback` when absent or of another type.
uint64_t optionalUnsigned(const nlohmann::json& object, const char* name, uint64_t fallback = 0)
{
    return unsignedMember(object, name) ? asUnsigned(object, name) : fallback;
}

bool optionalBool(const nlohmann::json& object, const char* name)
{
    const auto* m = member(object, name);
    return m && m->is_boolean() && m->get<bool>();
}

// Hex text to bytes: an odd length gets a leading "0"; each pair is read as
// strtol reads it in base 16 (its valid leading part, 0 when none), low 8 bits kept.
std::vector<uint8_t> hexBytes(std::string text)
{
    if (text.size() % 2 != 0)
        text.insert(text.begin(), '0');
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const char pair[3] = {text[i], text[i + 1], 0};
        bytes.push_back(uint8_t(std::strtol(pair, nullptr, 16)));
    }
    return bytes;
}

bool completed(const std::string& reply)
{
    const auto j = nlohmann::json::parse(reply, nullptr, false);
    return j.is_object() && j.value("completed", false);
}

} // namespace

std::string MqttAdaptor::makeRpcResponse(ErrorCode code, const nlohmann::json& data)
{
    if (code == Ok)
        return MQTT::Client::makeRpcCompleted(data);
    return MQTT::Client::makeRpcFailed(Helpers::errorCodeToString(code), nullptr);
}

std::string MqttAdaptor::lcdSwitch(bool on)
{
    const ErrorCode screen = mManager->lcdEnabledSet(on);
    if (screen != Ok)
        return makeRpcResponse(screen);
    return makeRpcResponse(mManager->lcdBacklightEnabledSet(on));
}

std::string MqttAdaptor::lcdEnable(const std::string&, const std::string&, const std::string&) { return lcdSwitch(true); }
std::string MqttAdaptor::lcdDisable(const std::string&, const std::string&, const std::string&) { return lcdSwitch(false); }
std::string MqttAdaptor::lcdClear(const std::string&, const std::string&, const std::string&)
{
    return makeRpcResponse(mManager->lcdClear());
}
std::string MqttAdaptor::ledOff(const std::string&, const std::string&, const std::string&)
{
    return makeRpcResponse(mManager->ledOff());
}

std::string MqttAdaptor::ledColorSet(const std::string&, const std::string& payload, const std::string&)
{
    bool ok = false;
    const nlohmann::json j = parsePayload(payload, ok);
    if (!ok)
        return makeRpcResponse(MalformedRequest);
    if (!unsignedMember(j, "r") || !unsignedMember(j, "g") || !unsignedMember(j, "b"))
        return makeRpcResponse(InvalidArgument);
    return makeRpcResponse(mManager->ledColorSet(
        Color(uint8_t(asUnsigned(j, "r")), uint8_t(asUnsigned(j, "g")), uint8_t(asUnsigned(j, "b")))));
}

// The call's payload as a JSON object; false (logged) when it is not one.
bool MqttAdaptor::parseObject(const std::string& payload, nlohmann::json& j)
{
    bool ok = false;
    j = parsePayload(payload, ok);
    if (ok && !j.is_object())
        log(Log::Debug, "Not an object");
    return ok && j.is_object();
}

std::string MqttAdaptor::ledPlay(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseObject(payload, j))
        return makeRpcResponse(MalformedRequest);
    const auto* steps = member(j, "steps");
    if (!steps || !steps->is_array()) {
        log(Log::Debug, "Steps not an array");
        return makeRpcResponse(MalformedRequest);
    }
    std::vector<LED::AnimationStep> animation;
    for (const auto& step : *steps) {
        log(Log::Debug, "Starting step %s", step.dump().c_str());
        log(Log::Debug, "Checking arguments");
        const auto* color = member(step, "color");
        if (!member(step, "duration") || !color || !member(*color, "r") || !member(*color, "g") || !member(*color, "b")) {
            log(Log::Debug, "Missing argument");
            return makeRpcResponse(MalformedRequest);
        }
        log(Log::Debug, "Checking types");
        if (!unsignedMember(step, "duration") || !unsignedMember(*color, "r") || !unsignedMember(*color, "g") ||
            !unsignedMember(*color, "b")) {
            log(Log::Debug, "Not a number");
            return makeRpcResponse(InvalidArgument);
        }
        if (pastField(step, "duration", UINT32_MAX)) {
            log(Log::Debug, "Out of range: duration");
            return makeRpcResponse(InvalidArgument);
        }
        animation.push_back({Color(uint8_t(asUnsigned(*color, "r")), uint8_t(asUnsigned(*color, "g")),
                                   uint8_t(asUnsigned(*color, "b"))),
                             int64_t(uint32_t(asUnsigned(step, "duration")))});
    }
    if (pastField(j, "repeat", INT_MAX)) {
        log(Log::Debug, "Out of range: repeat");
        return makeRpcResponse(InvalidArgument);
    }
    const int repeat = unsignedMember(j, "repeat") ? int(asUnsigned(j, "repeat")) : 0;
    return makeRpcResponse(mManager->ledPlay(animation, repeat));
}

std::string MqttAdaptor::buzzerPlay(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseObject(payload, j))
        return makeRpcResponse(MalformedRequest);
    if (!j.contains("onMsec")) {
        log(Log::Debug, "Missing argument: onMsec");
        return makeRpcResponse(MalformedRequest);
    }
    for (const char* name : {"onMsec", "offMsec", "repeat"}) {
        if (j.contains(name) && !unsignedMember(j, name)) {
            log(Log::Debug, "Not an unsigned number: %s", name);
            return makeRpcResponse(InvalidArgument);
        }
    }
    const auto on = static_cast<unsigned short>(asUnsigned(j, "onMsec") & 0xFFFF);
    const auto off = static_cast<unsigned short>(j.contains("offMsec") ? asUnsigned(j, "offMsec") & 0xFFFF : 0);
    const auto repeat = static_cast<unsigned char>(j.contains("repeat") ? asUnsigned(j, "repeat") & 0xFF : 0);
    return makeRpcResponse(mManager->buzzerPlay(on, off, repeat));
}

std::string MqttAdaptor::ota(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseObject(payload, j))
        return makeRpcResponse(MalformedRequest);
    const auto* path = member(j, "path");
    if (!path || !path->is_string()) {
        log(Log::Debug, "path is not a string");
        return makeRpcResponse(MalformedRequest);
    }
    return makeRpcResponse(mManager->firmwareUpdateAsync(path->get<std::string>()));
}

std::string MqttAdaptor::powerReset(const std::string&, const std::string& payload, const std::string&)
{
    bool ok = false;
    const nlohmann::json j = parsePayload(payload, ok);
    if (!ok)
        return makeRpcResponse(MalformedRequest);
    if (!j.is_object() || !j.contains("id"))
        return makeRpcResponse(InvalidArgument);
    const std::string name = j["id"].get<std::string>(); // a non-text id fails the call with its error text
    const auto peripheral = stringToPeripherals.find(name);
    if (peripheral == stringToPeripherals.end())
        return makeRpcResponse(InvalidArgument);
    log(Log::Debug, "Resetting: %s", name.c_str());
    const ErrorCode result = mManager->peripheralReset(peripheral->second);
    mClient->publishLambdaTreeNode("power/" + name, MQTT::Retained::No, MQTT::QoS::AtMostOnce);
    return makeRpcResponse(result);
}

// --- LCD drawing and bitmap store calls -----------------------------------------------

// The required members of a call: absent ones are a malformed request, ones
// of another type an invalid argument. `text` (may be null) must be a string,
// the others unsigned integers.
ErrorCode MqttAdaptor::checkMembers(const nlohmann::json& j, std::initializer_list<const char*> numbers, const char* text)
{
    log(Log::Debug, "Checking arguments");
    bool present = !text || j.contains(text);
    for (const char* name : numbers)
        present = present && j.contains(name);
    if (!present) {
        log(Log::Debug, "Missing argument(s)");
        return MalformedRequest;
    }
    log(Log::Debug, "Checking types");
    bool typed = !text || j[text].is_string();
    for (const char* name : numbers)
        typed = typed && isUnsigned(j[name]) && !pastField(j, name, INT32_MAX); // handed on as int
    return typed ? Ok : InvalidArgument;
}

// One bitmap store: "path" names a file, "buffer" holds hex text.
std::string MqttAdaptor::lcdStoreOne(const std::string& payload, const char* source)
{
    nlohmann::json j;
    if (!parseObject(payload, j))
        return makeRpcResponse(MalformedRequest);
    if (const ErrorCode check = checkMembers(j, {"bank", "width", "height"}, source); check != Ok)
        return makeRpcResponse(check);
    const int bank = int(asUnsigned(j, "bank")), width = int(asUnsigned(j, "width")), height = int(asUnsigned(j, "height"));
    const bool compressed = optionalBool(j, "compressed");
    const std::string data = j[source].get<std::string>();
    if (std::string(source) == "path")
        return makeRpcResponse(mManager->lcdStoreBitmapFile(bank, width, height, compressed, data));
    return makeRpcResponse(mManager->lcdStoreBitmapBuffer(bank, width, height, compressed, hexBytes(data)));
}

std::string MqttAdaptor::lcdStoreFile(const std::string&, const std::string& payload, const std::string&)
{
    log(Log::Debug, "Storing file to bank");
    return lcdStoreOne(payload, "path");
}

std::string MqttAdaptor::lcdStoreBuffer(const std::string&, const std::string& payload, const std::string&)
{
    log(Log::Debug, "Storing buffer to bank");
    return lcdStoreOne(payload, "buffer");
}

std::string MqttAdaptor::lcdDrawBitmap(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseObject(payload, j))
        return makeRpcResponse(MalformedRequest);
    if (const ErrorCode check = checkMembers(j, {"bank", "width", "height"}, nullptr); check != Ok)
        return makeRpcResponse(check);
    if (pastField(j, "x", UINT32_MAX) || pastField(j, "y", UINT32_MAX))
        return makeRpcResponse(InvalidArgument);
    unsigned id = 0;
    const ErrorCode result = mManager->lcdDrawBitmap(
        id, int(asUnsigned(j, "bank")), int(uint32_t(optionalUnsigned(j, "x"))), int(uint32_t(optionalUnsigned(j, "y"))),
        int(asUnsigned(j, "width")), int(asUnsigned(j, "height")));
    return result == Ok ? makeRpcResponse(Ok, {{"objectId", id}}) : makeRpcResponse(result);
}

std::string MqttAdaptor::lcdDrawText(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseObject(payload, j))
        return makeRpcResponse(MalformedRequest);
    if (const ErrorCode check = checkMembers(j, {}, "text"); check != Ok)
        return makeRpcResponse(check);
    // Checked before anything reaches the board: a refused call changes nothing.
    for (const char* name : {"font", "spacing", "x", "y", "width", "height"})
        if (pastField(j, name, UINT32_MAX))
            return makeRpcResponse(InvalidArgument);
    const auto align = [&](const char* name, const char* first, const char* last) {
        const auto* m = member(j, name);
        if (!m || !m->is_string())
            return 1;
        return *m == first ? 0 : *m == last ? 2 : 1;
    };
    // Alignment, font and spacing stay in force on the board, also when drawing fails.
    ErrorCode result = mManager->lcdTextAlignSet(align("alignH", "left", "right"), align("alignV", "top", "bottom"));
    if (result == Ok)
        result = mManager->lcdTextFontSet(unsigned(uint32_t(optionalUnsigned(j, "font"))));
    if (result == Ok)
        result = mManager->lcdTextSpacingSet(int(uint32_t(optionalUnsigned(j, "spacing"))));
    if (result != Ok)
        return makeRpcResponse(result);
    unsigned id = 0;
    const auto box = [&](const char* name) { return int(uint32_t(optionalUnsigned(j, name))); };
    result = mManager->lcdDrawText(id, j["text"].get<std::string>(), box("x"), box("y"), box("width"), box("height"));
    return result == Ok ? makeRpcResponse(Ok, {{"objectId", id}}) : makeRpcResponse(result);
}

// An array payload for the batch calls; false (logged) when it is not one.
bool MqttAdaptor::parseArray(const std::string& payload, nlohmann::json& j)
{
    bool ok = false;
    j = parsePayload(payload, ok);
    if (ok && !j.is_array())
        log(Log::Debug, "Not an array");
    return ok && j.is_array();
}

// One element's reply in a batch: true to go on.
bool MqttAdaptor::batchStep(const std::string& reply)
{
    log(Log::Debug, "r: %s", reply.c_str());
    return completed(reply);
}

std::string MqttAdaptor::lcdStore(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseArray(payload, j))
        return makeRpcResponse(MalformedRequest);
    log(Log::Debug, "Iterating array...");
    for (const auto& element : j) {
        const auto* path = member(element, "path");
        const auto* buffer = member(element, "buffer");
        std::string reply;
        if (path && path->is_string())
            reply = lcdStoreFile("", element.dump(), "");
        else if (buffer && buffer->is_string())
            reply = lcdStoreBuffer("", element.dump(), "");
        else
            continue;
        if (!batchStep(reply))
            return reply; // the stores before it stay
    }
    return makeRpcResponse(Ok);
}

std::string MqttAdaptor::lcdDraw(const std::string&, const std::string& payload, const std::string&)
{
    nlohmann::json j;
    if (!parseArray(payload, j))
        return makeRpcResponse(MalformedRequest);
    if (j.size() > MaxDrawItems) {
        log(Log::Warning, "Too many items in array. Max: %u", unsigned(MaxDrawItems));
        return makeRpcResponse(MalformedRequest);
    }
    log(Log::Debug, "Checking arguments");
    for (const auto& element : j) {
        const auto* type = member(element, "type");
        if (!type || !type->is_string()) {
            log(Log::Debug, "Missing type");
            return makeRpcResponse(MalformedRequest); // the objects drawn before it stay
        }
        std::string reply;
        if (*type == "text")
            reply = lcdDrawText("", element.dump(), "");
        else if (*type == "bitmap")
            reply = lcdDrawBitmap("", element.dump(), "");
        else
            continue;
        if (!batchStep(reply))
            return reply;
    }
    return makeRpcResponse(Ok);
}

} // namespace ulvo::Board
