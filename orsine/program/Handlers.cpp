// The Z2151 command handlers: each reads its items, calls the reader, the
// configuration or the platform and sends exactly one answer.
#include "Orsine.h"

#include "Thread.h"
#include "posman/CPosControl.h"

using namespace Z2151;

// handleIncomingCommand looks the command code up here and calls the member it finds; a code
// without an entry is answered with UnknownCommand. The keys are decimal, in groups that start at
// 0x10 (16), 0x20 (32) and 0x30 (48). A new command needs an entry here as well as its declaration
// in the class.
const std::map<int, Orsine::Handler> Orsine::m_commandHandlers = {
    {1, &Orsine::handleCommandGetInfo},
    {2, &Orsine::handleCommandGetStatus},
    {3, &Orsine::handleCommandGetConfig},
    {4, &Orsine::handleCommandSetConfig},
    {5, &Orsine::handleCommandBeep},
    {6, &Orsine::handleCommandSetLEDs},
    {7, &Orsine::handleCommandUpdateFirmware},
    {8, &Orsine::handleCommandReboot},
    {9, &Orsine::handleCommandPing},
    {16, &Orsine::handleCommandSetTagTypes},
    {17, &Orsine::handleCommandEnableRF},
    {18, &Orsine::handleCommandDisableRF},
    {19, &Orsine::handleCommandSearchTag},
    {32, &Orsine::handleCommandCheckPresence},
    {33, &Orsine::handleCommandTDX3},
    {34, &Orsine::handleCommandTDX4},
    {48, &Orsine::handleCommandGetSlotStatus},
    {49, &Orsine::handleCommandPowerOn},
    {50, &Orsine::handleCommandPowerOff},
    {51, &Orsine::handleCommandSetComSettings},
    {52, &Orsine::handleCommandTransceive},
    {53, &Orsine::handleCommandExchangeTPDU},
    {54, &Orsine::handleCommandExchangeAPDU},
};

void Orsine::handleCommandGetInfo(Message&)
{
    log(Log::Info, "Received command : GetInfo");
    Message answer;
    answer.pushInt(TagResult, 1, Protocol::Done);
    answer.pushInt(TagSlots, 1, uint32_t(m_reader.numberOfSlots()));
    answer.pushInt(TagLeds, 1, uint32_t(m_reader.numberOfLEDs()));
    answer.pushStr(TagVersion, VERSION);
    answer.pushStr(TagModel, m_reader.model());
    answer.pushStr(TagManufacturer, m_reader.manufacturer());
    m_protocol.transmit(answer);
}

void Orsine::handleCommandGetStatus(Message&)
{
    log(Log::Info, "Received command : GetStatus");
    Message answer;
    answer.pushInt(TagResult, 1, Protocol::Done);
    // Zero stands for an open reader. initRFID only logs a failed opening and the server keeps
    // running, so this is where the sender can learn of it.
    answer.pushInt(TagHardwareStatus, 1, m_reader.isOpen() ? 0 : 1);
    answer.pushInt(TagStatusFlag, 1, 0);
    answer.pushInt(TagLedMask, 1, 0);
    answer.pushInt(TagCardPresent, 1, 0);
    m_protocol.transmit(answer);
}

void Orsine::sendConfig()
{
    // The values are read from the configuration at this moment, so after a SetConfig the answer
    // shows the new settings, not the old ones.
    Message answer;
    answer.pushInt(TagResult, 1, Protocol::Done);
    answer.pushStr(TagDevice, m_config.device());
    answer.pushInt(TagBaud, 4, uint32_t(m_config.baud()));
    answer.pushInt(TagFlowControl, 1, uint32_t(m_config.flowctrl()));
    m_protocol.transmit(answer);
}

void Orsine::handleCommandGetConfig(Message&)
{
    log(Log::Info, "Received command : GetConfig");
    sendConfig();
}

void Orsine::handleCommandSetConfig(Message& message)
{
    log(Log::Info, "Received command : SetConfig");
    // Presence is noted apart from the value, since a command may change the flow control alone;
    // the rate is checked and stored only if it was sent.
    const bool hasBaud = message.contains(TagBaud);
    const int baud = message.popInt(TagBaud);
    // A rate the line cannot run would leave Orsine unreachable at the
    // stored rate: refused before anything changes.
    if (hasBaud && (baud <= 0 || !SerialPort::supportsBaudrate(unsigned(baud)))) {
        log(Log::Error, "ERROR: Unsupported baudrate : %d", baud);
        sendError(Protocol::OutOfRange);
        return;
    }
    // Saving is part of the set: a set the disk refuses leaves the settings as they were.
    const SettingStore inForce = m_config.store();
    if (hasBaud) {
        m_config.store()["baud"] = Variant(baud);
        log(Log::Info, "Baudrate   : %d", baud);
    }
    if (message.contains(TagFlowControl)) {
        const int flowctrl = message.popInt(TagFlowControl);
        m_config.store()["flowctrl"] = Variant(flowctrl);
        log(Log::Info, "FlowControl : %d", flowctrl);
    }
    if (!m_config.save()) {
        // `inForce` is a copy and not a reference, so it still holds the values from before both
        // changes. The line has not been touched yet and goes on at the old rate.
        m_config.store() = inForce;
        sendError(Protocol::SaveFailed);
        return;
    }
    // Answered at the old rate; the next command is read at the new one.
    sendConfig();
    // The pause and the drain come before the close so that the answer can leave at the old rate;
    // closing at once could cut it off.
    Thread::sleep(100);
    m_serial.drain();
    m_serial.close();
    // Reopens with the rate now in the configuration and sets the protocol's byte timeout again.
    // If the opening fails, the main loop keeps retrying, as it does after a hang-up.
    initSerial();
}

void Orsine::handleCommandBeep(Message& message)
{
    const int frequency = message.popInt(TagFrequency);
    const int duration = message.popInt(TagDuration);
    log(Log::Info, "Received command : Beep (freq=%dHz, duration=%dms)", frequency, duration);
    if (!m_reader.beep(100, uint16_t(frequency), uint16_t(duration), 0)) {
        log(Log::Error, "ERROR: %d", m_reader.error().code());
        sendError(Protocol::Failed);
        return;
    }
    sendOK();
}

void Orsine::handleCommandSetLEDs(Message& message)
{
    // One bit for each LED, the lowest for LED 0, as in the greeting of initRFID: 0x05 stands for
    // LEDs 0 and 2. Bits above the eighth are dropped.
    const uint8_t mask = uint8_t(message.popInt(TagLedMask));
    log(Log::Info, "Received command : SetLEDs (mask=0x%02X)", mask);
    m_reader.setLEDs(mask);
    sendOK();
}

void Orsine::handleCommandReboot(Message& message)
{
    const int delay = message.contains(TagTime) ? message.popInt(TagTime) : 1000;
    log(Log::Info, "Received command : Reboot (timeout=%d sec)", delay);
    // The server has a single thread, so no other command is read during the delay.
    Thread::sleep(delay);
    log(Log::Warning, "System is rebooting...");
    // The answer carries what reboot() returned, so it can go out only after the call has come
    // back.
    sendResult(posman::CPosControl().reboot(), Protocol::RebootRefused);
}

void Orsine::handleCommandPing(Message& message)
{
    const Bytes data = message.popVec(TagData);
    log(Log::Info, "Received command : Ping (bytes=%d)", int(data.size()));
    // The echo goes back under the tag it came with, so the sender can compare the two directly.
    sendBytes(TagData, data);
}

void Orsine::handleCommandSetTagTypes(Message& message)
{
    log(Log::Info, "Received command : SetTagTypes");
    // Tested before the reader is called, so that an incomplete command gets a different answer
    // from one the reader refuses.
    if (!message.contains(TagTagType)) {
        log(Log::Error, "ERROR: Parameter is missing.");
        sendError(Protocol::MissingParameter);
        return;
    }
    if (!m_reader.setTagTypes(0, uint32_t(message.popInt(TagTagType)))) {
        log(Log::Error, "ERROR: Operation failed");
        sendError(Protocol::Failed);
        return;
    }
    sendOK();
}

void Orsine::handleCommandEnableRF(Message&)
{
    log(Log::Info, "Received command : EnableRF");
    sendResult(m_reader.enableRF(), Protocol::Failed);
}

void Orsine::handleCommandDisableRF(Message&)
{
    log(Log::Info, "Received command : DisableRF");
    sendResult(m_reader.disableRF(), Protocol::Failed);
}

void Orsine::handleCommandSearchTag(Message& message)
{
    const int timeout = message.contains(TagTime) ? message.popInt(TagTime) : 200;
    log(Log::Info, "Received command : SearchTag (timeout=%d msec)", timeout);
    // The search holds up the main loop: until it returns, no further command is read. A sender
    // that asks for a long timeout must wait at least as long for its answer.
    const auto tag = m_reader.searchTag(timeout);
    if (!tag) {
        sendError(Protocol::NoTag);
        return;
    }
    Message answer;
    answer.pushInt(TagResult, 1, Protocol::Done);
    answer.pushInt(TagTagType, 4, uint32_t(tag->type()));
    answer.pushVec(TagUID, tag->uid());
    answer.pushVec(TagATS, tag->ats());
    m_protocol.transmit(answer);
}

void Orsine::handleCommandCheckPresence(Message&)
{
    log(Log::Info, "Received command : CheckPresence");
    const auto layer = m_reader.iso14443();
    // A null layer ends the test before checkPresence is called. No ISO 14443 layer and a card
    // that no longer responds therefore give the same answer, NoTag.
    sendResult(layer && layer->checkPresence(), Protocol::NoTag);
}

void Orsine::handleCommandTDX3(Message& message)
{
    log(Log::Info, "Received command : TDX3");
    // The lambda captures nothing, which is what lets it convert to the plain function pointer
    // relayToTag takes; with a capture it would not compile.
    relayToTag(message, [](NFC::ISO14443& layer, const Bytes& data, Bytes& reply) { return layer.TDX3(data, reply); });
}

void Orsine::handleCommandTDX4(Message& message)
{
    log(Log::Info, "Received command : TDX4");
    relayToTag(message, [](NFC::ISO14443& layer, const Bytes& data, Bytes& reply) { return layer.TDX4(data, reply); });
}

// The part TDX3 and TDX4 share; `exchange` picks the layer's method. It sends the one answer in
// either case, so the callers must not send another.
void Orsine::relayToTag(Message& message, bool (*exchange)(NFC::ISO14443&, const Bytes&, Bytes&))
{
    const Bytes data = message.popVec(TagData);
    const auto layer = m_reader.iso14443();
    Bytes reply;
    // The layer is tested first, so it is dereferenced only when there is one. Whatever a failed
    // exchange left in `reply` is not sent.
    if (!layer || !exchange(*layer, data, reply)) {
        log(Log::Error, "ERROR: %d", m_reader.error().code());
        sendError(Protocol::Failed);
        return;
    }
    sendBytes(TagData, reply);
}

void Orsine::sendBytes(int tag, const Bytes& bytes)
{
    Message answer;
    answer.pushInt(TagResult, 1, Protocol::Done);
    answer.pushVec(tag, bytes);
    m_protocol.transmit(answer);
}

// Each failure is answered here, so a caller that gets null must simply return; a second answer
// would be taken for the reply to the next command. With a layer returned nothing has been sent
// yet, and the answer is the caller's to give.
std::shared_ptr<NFC::ISO7816> Orsine::slotLayer(Message& message, std::initializer_list<int> required,
                                                const char* name, bool logMissing)
{
    if (!message.contains(required)) {
        if (logMissing)
            log(Log::Error, "ERROR: %d", m_reader.error().code());
        sendError(Protocol::MissingParameter);
        return nullptr;
    }
    const int slot = message.popInt(TagSlot);
    // Slots count from 0: with four of them, 0 to 3 pass and 4 is out of range. The test comes
    // before the number is used to fetch the layer.
    if (slot < 0 || slot >= m_reader.numberOfSlots()) {
        sendError(Protocol::OutOfRange);
        return nullptr;
    }
    // Logged only now, when the slot is known to be valid; a command refused above leaves no such
    // line.
    log(Log::Info, "Received command : %s (slot=%d)", name, slot);
    auto layer = m_reader.iso7816(slot);
    if (!layer)
        sendError(Protocol::Failed);
    return layer;
}

void Orsine::handleCommandGetSlotStatus(Message& message)
{
    const auto layer = slotLayer(message, {TagSlot}, "GetSlotStatus", true);
    if (!layer)
        return;
    Message answer;
    answer.pushInt(TagResult, 1, Protocol::Done);
    // The slot number comes from the layer, as slotLayer has already popped the item from the
    // message. The reader reports an empty slot while the answer reports a present card, hence the
    // inversion.
    answer.pushInt(TagCardPresent, 1, m_reader.isSlotEmpty(layer->slot()) ? 0 : 1);
    m_protocol.transmit(answer);
}

void Orsine::handleCommandPowerOn(Message& message)
{
    const auto layer = slotLayer(message, {TagSlot}, "PowerOn", true);
    if (!layer)
        return;
    Bytes atr;
    // The ATR is filled in by the call and is sent only if the power-on succeeded.
    if (!layer->powerOn(&atr)) {
        sendError(Protocol::PowerOnFailed);
        return;
    }
    sendBytes(TagATR, atr);
}

void Orsine::handleCommandPowerOff(Message& message)
{
    if (const auto layer = slotLayer(message, {TagSlot}, "PowerOff"))
        sendResult(layer->powerOff(), Protocol::Failed);
}

void Orsine::handleCommandSetComSettings(Message& message)
{
    const auto layer = slotLayer(message, {TagSlot}, "SetComSettings");
    if (!layer)
        return;
    NFC::Driver::CommSettings settings;
    // Without tag 14 the slot keeps the clock it has.
    settings.clockFrequency = NFC::Driver::CommSettings::KeepClock;
    if (message.contains(TagFrequency)) {
        const uint32_t clock = uint32_t(message.popInt(TagFrequency));
        // Being unsigned, the value needs only one comparison: an item of -1 becomes 4294967295
        // and is refused like 7, while 0 to 6 pass.
        if (clock > 6) {
            sendError(Protocol::OutOfRange);
            return;
        }
        log(Log::Info, "SAM Clock Frequency : %d", int(clock));
        settings.clockFrequency = int(clock);
    }
    if (!layer->setCommSettings(settings)) {
        sendError(Protocol::Failed);
        return;
    }
    Message answer;
    answer.pushInt(TagResult, 1, Protocol::Done);
    // A negative clock is not a setting to report, so the item is left out and the answer holds
    // the result alone.
    if (settings.clockFrequency >= 0)
        answer.pushInt(TagFrequency, 2, uint32_t(settings.clockFrequency));
    m_protocol.transmit(answer);
}

void Orsine::handleCommandTransceive(Message& message)
{
    const auto layer = slotLayer(message, {TagSlot, TagData}, "Tranceive");
    if (!layer)
        return;
    Bytes reply;
    // slotLayer required the data item, so it is known to be present here.
    if (!layer->transceive(message.popVec(TagData), reply)) {
        sendError(Protocol::Failed);
        return;
    }
    sendBytes(TagData, reply);
}

namespace {

// The class and instruction bytes that TPDU and APDU headers share.
template <typename Header>
void popCommandBytes(Message& message, Header& header)
{
    // The callers' slotLayer check has made sure that these four items are present. The casts keep
    // the low eight bits of each.
    header.cla = uint8_t(message.popInt(TagCLA));
    header.ins = uint8_t(message.popInt(TagINS));
    header.p1 = uint8_t(message.popInt(TagP1));
    header.p2 = uint8_t(message.popInt(TagP2));
}

} // namespace

// The part both exchanges share: the caller binds layer and header into `exchange`, and this
// method supplies the data and sends the one answer, on failure too.
void Orsine::relayToSlot(Message& message, const std::function<bool(const Bytes&, Bytes&, int&)>& exchange)
{
    const Bytes data = message.popVec(TagData);
    Bytes reply;
    int sw = 0;
    if (!exchange(data, reply, sw)) {
        sendError(Protocol::Failed);
        return;
    }
    Message answer;
    answer.pushInt(TagResult, 1, Protocol::Done);
    // The status word is passed on unexamined. Done therefore says only that the exchange itself
    // worked; a card's own refusal, such as 0x6A82 for a file not found, is left for the sender to
    // read here.
    answer.pushInt(TagStatusWord, 2, uint32_t(sw));
    answer.pushVec(TagData, reply);
    m_protocol.transmit(answer);
}

void Orsine::handleCommandExchangeTPDU(Message& message)
{
    // The data item is not among the required ones, since a command may carry no data.
    const auto layer = slotLayer(message, {TagSlot, TagCLA, TagINS, TagP1, TagP2, TagP3}, "ExchangeTPDU");
    if (!layer)
        return;
    NFC::Driver::TPDUHeader header;
    popCommandBytes(message, header);
    header.p3 = uint8_t(message.popInt(TagP3));
    // Capturing by reference is enough because relayToSlot runs the lambda before it returns,
    // while `layer` and `header` still exist.
    relayToSlot(message, [&](const Bytes& data, Bytes& reply, int& sw) {
        return layer->exchangeTPDU(header, &data, &reply, sw);
    });
}

void Orsine::handleCommandExchangeAPDU(Message& message)
{
    // Lc must be sent, but Le may be missing; that is a valid form of the command and not an
    // error.
    const auto layer = slotLayer(message, {TagSlot, TagCLA, TagINS, TagP1, TagP2, TagLc}, "ExchangeAPDU");
    if (!layer)
        return;
    NFC::Driver::APDUHeader header;
    popCommandBytes(message, header);
    header.lc = uint16_t(message.popInt(TagLc));
    // Presence is recorded before the value is popped, and separately from it, so that an Le sent
    // as 0 can be told from no Le at all.
    header.hasLe = message.contains(TagLe);
    header.le = uint16_t(message.popInt(TagLe));
    relayToSlot(message, [&](const Bytes& data, Bytes& reply, int& sw) {
        return layer->exchangeAPDU(header, &data, &reply, sw);
    });
}
