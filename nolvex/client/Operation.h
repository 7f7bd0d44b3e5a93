#pragma once
// Operation codes of the requests (item 1), shared by the client classes
// and the operation server.
#include <cstdint>

namespace nfc::Op {
enum : uint8_t {
    FW_VERSION = 0,
    WAIT_CARD = 1,
    DEACTIVATE_CARD = 2,
    BEEP = 3,
    HIGHLIGHT_LEDS = 4,
    GET_STATISTICS = 5,
    POWER_ON_FIELD = 6,
    POWER_OFF_FIELD = 7,
    RESET_FIELD = 8,
    INVOKE_ISP = 38,
    CHECK_HARDWARE = 39,
    STORE_CRYPTO1_KEY = 40,
    LOW_POWER_CARD_DETECTION = 41,
    WAIT_CARDS = 43,
    ACTIVATE_CARD = 44,
    DEACTIVATE_LAST_CARD = 45,
    ACTIVATE_LAYER4 = 48,
    CANCEL = 49,
    FW_CHECKSUM = 50,
    REBOOT = 54,
    LAST = 59,
};
} // namespace nfc::Op
