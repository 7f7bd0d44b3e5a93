// Handlers of the ISO 14443 client layers, the SAM slots and the antenna
// register tables.
#include <vector>

#include "Log.h"
#include "RequestItems.h"

namespace nfc::handlers {
namespace {

// Exchange failure → status: no answer, damaged answer, chip, other.
Status exchangeStatus(int result)
{
    // Failures of an exchange keep their own statuses here, whereas toStatus would fold a missing
    // or damaged answer into INVALID_PARAMETER. exchangeTPDU and transparentExchange rely on this
    // distinction.
    switch (result) {
    case RES_OK:
        return OK;
    case RES_NONE:
        return EXCHANGE_TIMEOUT;
    case RES_TRANSMISSION:
        return TRANSMISSION_ERROR;
    case RES_CHIP:
        return HARDWARE_ERROR;
    default:
        return EXCHANGE_ERROR;
    }
}

// Item 18, checked against the slots of the hardware set.
bool samSlot(OperationState& s, RequestItems& items, uint32_t* slot, const char* wrongLine, bool withNumber)
{
    // On failure need() has already set the status, NO_SAM_SLOT for an absent item, so callers
    // just return items.status(). The rule's range is the full 32 bits, which leaves the real
    // limit to isValidSlot below.
    if (!items.need(item::SAM_SLOT, slot))
        return false;
    if (s.hardware.sam().isValidSlot(int(*slot)))
        return true;
    // With withNumber set, wrongLine is itself the format and must contain one %d, as the text
    // from closeSam does. Otherwise it is printed through %s as plain text.
    if (withNumber)
        logError(wrongLine, int(*slot));
    else
        logError("%s", wrongLine);
    // The line is already logged, so refuse() gets null and only records the status.
    return items.refuse(WRONG_SAM_SLOT, nullptr);
}

} // namespace

// ---- ISO 14443 layers ------------------------------------------------------

Status exchangeTPDU(OperationState& s)
{
    const uint8_t* tpdu = nullptr;
    uint16_t length = 0;
    if (!s.packet->loadFromPacket(Tag::TPDU, &tpdu, &length))
        return INVALID_PARAMETER;
    uint8_t* answer = nullptr;
    uint16_t answerLength = 0;
    // The library hands back a pointer to its answer; this handler neither allocates nor frees it.
    // The answer goes into the packet only on OK, so a failed exchange returns a bare status.
    const Status status = exchangeStatus(s.readerLib.exchange_layer4(tpdu, length, &answer, &answerLength));
    if (status == OK)
        s.packet->addToPacket(Tag::TPDU, answerLength, answer);
    return status;
}

// The ATQA stays in a local buffer and the client learns only the status. A result other than
// success, chip failure or unsupported becomes INVALID_PARAMETER through the default of toStatus.
Status wupa(OperationState& s)
{
    uint8_t atqa[2];
    return toStatus(s.readerLib.detect_type_a(atqa));
}

Status wupb(OperationState& s)
{
    uint8_t atqb[13];
    uint8_t length = 0;
    return toStatus(s.readerLib.detect_type_b(atqb, &length));
}

Status rats(OperationState& s)
{
    // The length comes back in 8 bits, so it can report at most 255 bytes, which fits this buffer.
    uint8_t ats[256];
    uint8_t length = 0;
    return toStatus(s.readerLib.rats_type_a(ats, &length));
}

Status attrib(OperationState& s)
{
    uint8_t atqb[13];
    uint8_t length = 0;
    uint8_t mbli = 0;
    return toStatus(s.readerLib.attrib_type_b(atqb, &length, &mbli));
}

// Sends a raw frame whose CRC, parity and time-out the client chooses. All six items are required,
// and both range checks come before the exchange, so a refused request sends nothing.
Status transparentExchange(OperationState& s)
{
    const uint8_t* frame = nullptr;
    uint16_t length = 0;
    uint32_t bits = 0, txCrc = 0, rxCrc = 0, parity = 0, timeout = 0;
    CProtocolExt& p = *s.packet;
    if (!p.loadFromPacket(Tag::TPDU, &frame, &length) || !p.loadFromPacket(Tag::BIT_COUNT, &bits) ||
        !p.loadFromPacket(Tag::TX_CRC, &txCrc) || !p.loadFromPacket(Tag::RX_CRC, &rxCrc) ||
        !p.loadFromPacket(Tag::PARITY, &parity) || !p.loadFromPacket(Tag::TIMEOUT, &timeout))
        return INVALID_PARAMETER;
    // The bit count tells how much of the last byte goes on air: it must
    // end within that byte.
    const uint32_t fullBits = uint32_t(length) * 8;
    // For 3 bytes fullBits is 24 and 17 to 24 pass: 16 would leave the last byte unused, 25 would
    // run past the frame. An empty frame passes only with 0 bits. The first test also keeps bits +
    // 8 from wrapping.
    if (bits > fullBits || (length && bits + 8 <= fullBits)) {
        logError("BIT_COUNT parameter is out of range: %u.\n", unsigned(bits));
        return INVALID_PARAMETER;
    }
    // The item is 32 bits wide but the library takes 16. Without this check 65537 would be cut to
    // a time-out of 1.
    const std::optional<uint16_t> timeoutMs = withinRule<uint16_t>(timeout, item::FRAME_TIMEOUT);
    if (!timeoutMs) {
        logError("TIMEOUT parameter is out of range: %u.\n", unsigned(timeout));
        return INVALID_PARAMETER;
    }
    uint8_t* answer = nullptr;
    uint16_t answerLength = 0;
    uint32_t answerBits = 0;
    // Only the bits used in the last byte are passed on: 20 bits in 3 bytes give 4, and 24 give 0,
    // meaning that the last byte is full.
    const Status status = exchangeStatus(s.readerLib.transparent_exchange(
        frame, length, uint8_t(bits % 8), txCrc != 0, &answer, &answerLength, &answerBits, rxCrc != 0, parity != 0,
        *timeoutMs));
    if (status == OK) {
        // BIT_COUNT goes with the bytes because the answer, too, may end inside a byte.
        p.addToPacket(Tag::TPDU, answerLength, answer);
        p.addToPacket(Tag::BIT_COUNT, answerBits);
    }
    return status;
}

// ---- SAM slots -------------------------------------------------------------

Status isSamPresent(OperationState& s)
{
    RequestItems items(s);
    uint32_t slot = 0;
    uint32_t clock = 1;
    // An absent clock item counts as 1, while a present 0 is kept and reaches open() as false.
    if (!items.need(item::SAM_SLOT, &slot) || !items.optional(item::SAM_CLOCK, uint32_t(1), &clock))
        return items.status();
    // The clock is judged before the slot, so a request with clock 2 and a wrong slot answers
    // INVALID_ARGUMENT, not WRONG_SAM_SLOT. This order is why samSlot is not used here.
    if (clock > 1) {
        logError("Unsupported SAM_CLOCK_PARAMS value: 0x%04x.\n", clock);
        return INVALID_ARGUMENT;
    }
    CDevSam& sam = s.hardware.sam();
    if (!sam.isValidSlot(int(slot))) {
        logError("Wrong slot number: %d\n", int(slot));
        return WRONG_SAM_SLOT;
    }
    // A slot that is already active is not opened again; the request then only reads its stored
    // answer. Crypto1 is switched off just when a slot has to be opened.
    if (!sam.isActive(int(slot))) {
        s.readerLib.crypto1_off();
        const bool reset = sam.open(int(slot), clock == 1);
        logInfo("Slot #%d: Reset is %s", int(slot), reset ? "succeed" : "failed");
        uint32_t length = 0;
        // The ATR is asked for only after a successful reset, and record stays null otherwise.
        // This block serves the log and does not decide the status.
        if (const auto* record = reset ? sam.atr(int(slot), &length) : nullptr) {
            logInfo("ATR: ");
            logHexDump(reinterpret_cast<const uint8_t*>(record), sizeof *record);
        }
    }
    uint8_t historical[32];
    uint32_t length = 0;
    // A failed reset does not return earlier; this call decides between SAM_ABSENT and an answer,
    // for newly opened and already active slots alike.
    if (!sam.atrBytes(int(slot), historical, &length)) {
        logError("SAM is absent.\n");
        return SAM_ABSENT;
    }
    s.packet->addToPacket(Tag::ANSWER, uint16_t(length), historical);
    return OK;
}

Status samSendBytes(OperationState& s)
{
    RequestItems items(s);
    uint32_t slot = 0;
    if (!samSlot(s, items, &slot, "Wrong slot number.\n", false))
        return items.status();
    const uint8_t* tpdu = nullptr;
    uint16_t length = 0;
    // The minimum of 0 lets an empty TPDU item through; only an absent one is refused.
    if (!items.bytes(Tag::TPDU, &tpdu, &length, 0, INVALID_PARAMETER, "TPDU parameter is missing.\n"))
        return items.status();
    uint8_t answer[256];
    const uint16_t answerLength = s.hardware.sam().command(int(slot), tpdu, length, answer, sizeof answer);
    // A length of 0 is how command() reports failure, so an empty answer is never sent as a
    // success.
    if (!answerLength) {
        logError("SAM Exchange error.\n");
        return SAM_EXCHANGE_ERROR;
    }
    s.packet->addToPacket(Tag::TPDU, answerLength, answer);
    return OK;
}

Status hostAuthOnClearKey(OperationState& s)
{
    constexpr uint16_t KEY_SIZE = 16;
    RequestItems items(s);
    uint32_t slot = 0;
    if (!samSlot(s, items, &slot, "Wrong slot number.\n", false))
        return items.status();
    const uint8_t* key = nullptr;
    uint16_t length = 0;
    // A shorter key would be read beyond its item.
    if (!items.bytes(Tag::KEY_VALUE, &key, &length, KEY_SIZE, BAD_KEY_VALUE, "KEY_VALUE parameter is missing.\n"))
        return items.status();
    uint8_t keyNumber = 0;
    // An absent key number means entry 0. A present 256 is refused by its rule instead of being
    // cut to 0.
    if (!items.optional(item::SAM_KEY_NUMBER, uint8_t(0), &keyNumber))
        return items.status();
    const int result = s.readerLib.host_auth_on_clear_key(uint8_t(slot), keyNumber, key);
    if (result != RES_OK) {
        logError("rl_.host_auth_on_clear_key() failed\n");
        return toStatus(result);
    }
    return OK;
}

Status closeSam(OperationState& s)
{
    RequestItems items(s);
    uint32_t slot = 0;
    if (!samSlot(s, items, &slot, "Wrong slot number: %d\n", true))
        return items.status();
    // Crypto1 goes off before the slot is touched, the same order as in isSamPresent.
    s.readerLib.crypto1_off();
    s.hardware.sam().close(int(slot));
    return OK;
}

// ---- antenna register tables -------------------------------------------------

namespace {

// Pairs of item 37 followed by item 38, at most 32, each number within the
// 8 bits of a front-end register; false for an item 37 without its value,
// a number beyond 8 bits or no pair at all.
bool registerPairs(CProtocolExt& p, std::vector<CReaderLib::RegisterPair>* pairs)
{
    constexpr size_t MAX_PAIRS = 32;
    const uint8_t* position = nullptr;
    // Each round continues from where the previous value ended, so pairs are taken in packet
    // order. Reading stops after 32 pairs even if more follow.
    while (pairs->size() < MAX_PAIRS) {
        uint32_t reg = 0, value = 0;
        const uint8_t* next = nullptr;
        // No further address is the normal end of the list, so this leaves the loop, whereas an
        // address without a value fails the whole request.
        if (!p.loadFromPacketAt(Tag::REGISTER_ADDRESS, position, &reg, &next))
            break;
        if (!p.loadFromPacketAt(Tag::REGISTER_VALUE, next, &value, &position))
            return false;
        const auto address = withinRule<uint8_t>(reg, item::REGISTER_ADDRESS);
        const auto byte = withinRule<uint8_t>(value, item::REGISTER_VALUE);
        if (!address || !byte) {
            logError("Register 0x%x or its value 0x%x is beyond 8 bits.\n", unsigned(reg), unsigned(value));
            return false;
        }
        pairs->push_back({*address, *byte});
    }
    // An empty list fails here, so apply is not called with a count of 0.
    return !pairs->empty();
}

// Shared body of both setters; apply selects the type A or type B table. The whole list is
// collected and checked first, so a bad pair anywhere means that no register is written.
Status registers(OperationState& s, int (CReaderLib::*apply)(const CReaderLib::RegisterPair*, uint32_t))
{
    std::vector<CReaderLib::RegisterPair> pairs;
    if (!registerPairs(*s.packet, &pairs))
        return INVALID_PARAMETER;
    // Unlike toStatus, this mapping has no case for a chip failure, which therefore answers
    // INVALID_PARAMETER.
    switch ((s.readerLib.*apply)(pairs.data(), uint32_t(pairs.size()))) {
    case RES_OK:
        return OK;
    case RES_NOT_SUPPORTED:
        return NOT_SUPPORTED_BY_CHIP;
    default:
        return INVALID_PARAMETER;
    }
}

} // namespace

Status setTypeARegisters(OperationState& s)
{
    return registers(s, &CReaderLib::set_type_a_registers);
}

Status setTypeBRegisters(OperationState& s)
{
    return registers(s, &CReaderLib::set_type_b_registers);
}

} // namespace nfc::handlers
