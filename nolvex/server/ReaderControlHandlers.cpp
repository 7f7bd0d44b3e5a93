// Handlers of the reader-control operations: buzzer, LEDs, field, hardware
// check, Crypto1 key store, low-power detection and reboot.
#include <algorithm>

#include "Log.h"
#include "RequestItems.h"
#include "posman/CPosControl.h"

namespace nfc::handlers {

Status beep(OperationState& s)
{
    // One-way: a missing or out-of-range item only keeps the buzzer quiet.
    RequestItems items(s);
    uint16_t frequency = 0, duration = 0;
    // A frequency of 0 or a duration of 10001 fails its rule. The range error is logged, but the
    // status kept in items is not returned.
    if (items.need(item::BEEP_FREQUENCY, &frequency) && items.need(item::BEEP_DURATION, &duration))
        s.hardware.beep(frequency, duration);
    return NO_ANSWER;
}

Status highlightLeds(OperationState& s)
{
    RequestItems items(s);
    uint8_t mask = 0;
    // led() may be null, so a valid mask is then ignored. A mask of 0 is within the rule and is
    // passed on.
    if (items.need(item::LED_MASK, &mask) && s.hardware.led())
        s.hardware.led()->set(mask);
    return NO_ANSWER;
}

Status powerOnField(OperationState& s)
{
    return toStatus(s.readerLib.field_on());
}

Status powerOffField(OperationState& s)
{
    return toStatus(s.readerLib.field_off());
}

Status resetField(OperationState& s)
{
    return toStatus(s.readerLib.field_reset());
}

Status checkHardware(OperationState& s)
{
    CReaderBase* chip = s.hardware.activeChip();
    if (!chip)
        return CHIP_NOT_ANSWERING;
    // The chip is initialised again so that status() below reflects this attempt and not the one
    // at start-up. A running reader is therefore re-initialised by this check.
    chip->init();
    if (s.hardware.led())
        s.hardware.led()->init();
    switch (chip->status()) {
    case CReaderBase::INIT_DETECTED:
        return OK;
    case CReaderBase::INIT_NO_DEVICE:
        return CHIP_DEVICE_ERROR;
    default:
        return CHIP_NOT_ANSWERING;
    }
}

Status storeCrypto1Key(OperationState& s)
{
    constexpr uint16_t KEY_PAIR_SIZE = 12; // key A and key B
    RequestItems items(s);
    uint16_t number = 0;
    const uint8_t* key = nullptr;
    uint16_t length = 0;
    if (!items.need(item::EEPROM_KEY_NUMBER, &number))
        return items.status();
    // Read directly rather than through items.bytes(), because an absent key and a key of wrong
    // length answer different statuses.
    if (!s.packet->loadFromPacket(Tag::KEY_VALUE, &key, &length)) {
        logError("KEY_VALUE parameter is missing or invalid.\n");
        return BAD_KEY_VALUE;
    }
    // store_key() gets no length, so exactly 12 bytes are demanded here.
    if (length != KEY_PAIR_SIZE) {
        logError("KEY_VALID parameter has invalid length.\n");
        return INVALID_PARAMETER;
    }
    const int result = s.readerLib.store_key(number, key);
    if (result != RES_OK) {
        logError("rl_.store_key() failed.\n");
        return toStatus(result);
    }
    return OK;
}

Status lowPowerCardDetection(OperationState& s)
{
    uint32_t time = 500;
    // The item is optional and its load result is ignored, leaving 500 as the default. Values
    // outside 10 to 5000 are clamped, not refused: 3 becomes 10 and 60000 becomes 5000.
    s.packet->loadFromPacket(Tag::TIMEOUT, &time);
    time = std::clamp<uint32_t>(time, 10, 5000);
    // The field must be off before detection starts, so a failure here ends the operation.
    // FIELD_ERROR is only the fallback; a chip failure or an unsupported operation keeps its own
    // status.
    const int off = s.readerLib.field_off();
    if (off != RES_OK) {
        logError("Cannot power off field.\n");
        return toStatus(off, FIELD_ERROR);
    }
    const int result = s.readerLib.low_power_card_detection(time);
    // Failures without a status of their own are reported as NO_CARD.
    return result == RES_OK ? OK : toStatus(result, NO_CARD);
}

Status reboot(OperationState&)
{
    logInfo("Rebooting...");
    posman::CPosControl control;
    // OK is returned only once this call comes back.
    control.reboot();
    return OK;
}

} // namespace nfc::handlers
