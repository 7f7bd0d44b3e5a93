/*
 * Turns each reader operation into one request message and one reply, and copies the reply's items
 * into the caller's variables. request() starts a message with its command item, the operation
 * appends parameters, and call() passes it to the transport and reduces the reply to a result code
 * through resultOf(). Operations that need nothing from the reply go through simple(), and those
 * that return data go through dataExchange(). Outputs are read after the result is known to be
 * ResultOK, since the reply pointer may be null otherwise.
 */
#include "Z2151/Reader.h"

#include <algorithm>
#include <cstdint>

namespace Z2151 {

// The transport is held by reference, so it must outlive the reader. The install timeout plays no
// part in the operations here; updateFirmware() uses it for the wait after a transfer.
Reader::Reader(Transport& transport, int installReplyTimeout)
    : m_transport(transport), m_installReplyTimeout(installReplyTimeout)
{
}

Message Reader::request(Command command)
{
    Message message;
    // One byte is enough: the highest command code is 54.
    message.pushInt(TagCommand, 1, uint32_t(command));
    return message;
}

// A result of 5 may come from a missing reply or from the terminal itself, so callers must not
// touch the reply on anything but ResultOK.
int Reader::call(const Message& request, int timeout, Parse parse, MessagePtr& reply)
{
    reply = m_transport.transceive(request, timeout);
    return resultOf(reply, parse);
}

int Reader::resultOf(const MessagePtr& reply, Parse parse)
{
    if (!reply)
        return ResultOutOfRange; // no reply
    if (parse == Parse::Strict && !reply->valid())
        return ResultBadReply;
    // A reply must say how the command went: without a result item (for
    // example the "rz" of a file transfer read as a frame) it is no success.
    if (!reply->contains(TagResult))
        return ResultBadReply;
    // popInt() gives 0 for an absent item, which equals ResultOK; without the contains() check
    // above, a reply with no result would pass as success.
    return reply->popInt(TagResult);
}

int Reader::simple(const Message& message, Parse parse)
{
    MessagePtr reply;
    return call(message, REPLY_TIMEOUT, parse, reply);
}

// Parsing is lenient, so a payload cut short after its result item still counts as success, and an
// item lost that way comes back as 0 or empty bytes.
int Reader::dataExchange(const Message& message, Bytes& response, int* sw)
{
    MessagePtr reply;
    const int result = call(message, REPLY_TIMEOUT, Parse::Lenient, reply);
    if (result == ResultOK) {
        // Null for TDX3(), TDX4() and transceive(), which report no status word. The two bytes 90
        // 00 arrive here as 0x9000, or 36864.
        if (sw)
            *sw = reply->popInt(TagStatusWord);
        response = reply->popVec(TagData);
    }
    return result;
}

int Reader::getInfo(Info& info)
{
    MessagePtr reply;
    const int result = call(request(Command::GetInfo), REPLY_TIMEOUT, Parse::Strict, reply);
    if (result != ResultOK)
        return result;
    // Items are found by tag, so their order in the reply does not matter. An absent one
    // overwrites its field with 0 or empty text while the result stays ResultOK.
    info.slots = reply->popInt(TagSlots);
    info.leds = reply->popInt(TagLeds);
    info.version = reply->popStr(TagVersion);
    info.model = reply->popStr(TagModel);
    info.manufacturer = reply->popStr(TagManufacturer);
    return ResultOK;
}

int Reader::getStatus(Status& status)
{
    MessagePtr reply;
    const int result = call(request(Command::GetStatus), REPLY_TIMEOUT, Parse::Strict, reply);
    if (result != ResultOK)
        return result;
    status.hardwareStatus = reply->popInt(TagHardwareStatus);
    status.statusFlag = reply->popInt(TagStatusFlag) != 0;
    status.ledMask = uint8_t(reply->popInt(TagLedMask));
    return ResultOK;
}

int Reader::setConfig(const Config& config)
{
    Message message = request(Command::SetConfig);
    // Four bytes because common rates exceed 16 bits: 115200 goes out as 00 01 C2 00.
    message.pushInt(TagBaud, 4, uint32_t(config.baud));
    message.pushInt(TagFlowControl, 1, uint32_t(config.flowControl));
    return simple(message);
}

int Reader::getConfig(Config& config)
{
    MessagePtr reply;
    const int result = call(request(Command::GetConfig), REPLY_TIMEOUT, Parse::Strict, reply);
    if (result != ResultOK)
        return result;
    config.baud = int(reply->popInt(TagBaud));
    config.flowControl = int(reply->popInt(TagFlowControl));
    return ResultOK;
}

int Reader::beep(int frequency, int duration)
{
    Message message = request(Command::Beep);
    // Two bytes, high byte first: 1000 is sent as 03 E8. Only the low 16 bits travel, so 65536
    // would arrive as 0.
    message.pushInt(TagFrequency, 2, uint32_t(frequency));
    message.pushInt(TagDuration, 2, uint32_t(duration));
    return simple(message);
}

int Reader::setLEDs(uint8_t mask)
{
    Message message = request(Command::SetLEDs);
    message.pushInt(TagLedMask, 1, mask);
    return simple(message);
}

int Reader::reboot(int delay)
{
    Message message = request(Command::Reboot);
    message.pushInt(TagTime, 4, uint32_t(delay));
    return simple(message);
}

int Reader::ping(const Bytes& data, int timeout)
{
    Message message = request(Command::Ping);
    message.pushVec(TagData, data);
    MessagePtr reply;
    // The caller's timeout replaces REPLY_TIMEOUT here, and a negative one makes the transport
    // wait without a deadline.
    return call(message, timeout, Parse::Lenient, reply);
}

int Reader::setTagTypes(uint32_t)
{
    return ResultUnknownCommand;
}

int Reader::enableRF()
{
    return simple(request(Command::EnableRF));
}

int Reader::disableRF()
{
    return simple(request(Command::DisableRF));
}

int Reader::removeTag(int timeMs)
{
    Message message = request(Command::RemoveTag);
    message.pushInt(TagTime, 4, uint32_t(timeMs));
    return simple(message);
}

// A search time of 1500 waits up to 3000 ms; 2000000000 would double past int and is held at
// 2147483647. A negative time gives 0, because the transport reads a negative timeout as no limit.
int Reader::searchTag(int searchTime, int& tagType, Bytes& uid, Bytes& ats)
{
    Message message = request(Command::SearchTag);
    message.pushInt(TagTime, 4, uint32_t(searchTime));
    // Twice the search time, kept within int and never "without limit".
    const int limit = int(std::clamp<int64_t>(int64_t(searchTime) * 2, 0, INT32_MAX));
    MessagePtr reply;
    const int result = call(message, limit, Parse::Strict, reply);
    if (result != ResultOK)
        return result;
    tagType = reply->popInt(TagTagType);
    uid = reply->popVec(TagUID);
    ats = reply->popVec(TagATS);
    return ResultOK;
}

// No item is read from the reply, so the result code alone carries the answer.
int Reader::checkPresence()
{
    return simple(request(Command::CheckPresence));
}

int Reader::TDX3(const Bytes& data, Bytes& response)
{
    Message message = request(Command::TDX3);
    message.pushVec(TagData, data);
    return dataExchange(message, response);
}

int Reader::TDX4(const Bytes& data, Bytes& response)
{
    Message message = request(Command::TDX4);
    message.pushVec(TagData, data);
    return dataExchange(message, response);
}

int Reader::getSlotStatus(int slot, bool& present)
{
    Message message = request(Command::GetSlotStatus);
    message.pushInt(TagSlot, 1, uint32_t(slot));
    MessagePtr reply;
    const int result = call(message, REPLY_TIMEOUT, Parse::Lenient, reply);
    // On failure the caller's value stays as it was, so the result must be checked before it is
    // used.
    if (result == ResultOK)
        present = reply->popInt(TagCardPresent) != 0;
    return result;
}

int Reader::powerOn(int slot, Bytes& atr)
{
    Message message = request(Command::PowerOn);
    message.pushInt(TagSlot, 1, uint32_t(slot));
    MessagePtr reply;
    const int result = call(message, REPLY_TIMEOUT, Parse::Lenient, reply);
    if (result == ResultOK)
        atr = reply->popVec(TagATR);
    return result;
}

int Reader::powerOff(int slot)
{
    Message message = request(Command::PowerOff);
    message.pushInt(TagSlot, 1, uint32_t(slot));
    return simple(message);
}

int Reader::setCommSettings(int slot, const CommSettings& settings)
{
    Message message = request(Command::SetComSettings);
    message.pushInt(TagSlot, 1, uint32_t(slot));
    // The same tag takes two bytes in beep() but one here; the width belongs to the command, not
    // to the tag.
    message.pushInt(TagFrequency, 1, uint32_t(settings.clockFrequency));
    return simple(message, Parse::Lenient);
}

int Reader::transceive(int slot, const Bytes& data, Bytes& response)
{
    Message message = request(Command::Transceive);
    message.pushInt(TagSlot, 1, uint32_t(slot));
    message.pushVec(TagData, data);
    return dataExchange(message, response);
}

int Reader::exchangeTPDU(int slot, const TPDUHeader& header, const Bytes& data, int& sw, Bytes& response)
{
    Message message = request(Command::ExchangeTPDU);
    message.pushInt(TagSlot, 1, uint32_t(slot));
    message.pushInt(TagCLA, 1, header.cla);
    message.pushInt(TagINS, 1, header.ins);
    message.pushInt(TagP1, 1, header.p1);
    message.pushInt(TagP2, 1, header.p2);
    message.pushInt(TagP3, 1, header.p3);
    message.pushVec(TagData, data);
    return dataExchange(message, response, &sw);
}

int Reader::exchangeAPDU(int slot, const APDUHeader& header, const Bytes& data, int& sw, Bytes& response)
{
    Message message = request(Command::ExchangeAPDU);
    message.pushInt(TagSlot, 1, uint32_t(slot));
    message.pushInt(TagCLA, 1, header.cla);
    message.pushInt(TagINS, 1, header.ins);
    message.pushInt(TagP1, 1, header.p1);
    message.pushInt(TagP2, 1, header.p2);
    // Taken from the header, not from data.size(), so the caller must keep the two in step. Two
    // bytes allow lengths above 255: 300 is sent as 01 2C.
    message.pushInt(TagLc, 2, header.lc);
    // Leaving the item out differs from sending Le as 0, so the flag decides and not the value.
    if (header.hasLe)
        message.pushInt(TagLe, 2, header.le);
    message.pushVec(TagData, data);
    return dataExchange(message, response, &sw);
}

} // namespace Z2151
