#pragma once
// Conventions shared by every layer of the reader library: component
// identifiers, the block header, the 16-bit status word (component in the
// high byte, code in the low byte), the exchange option word and the
// configuration option identifiers of the hardware layer.
#include <cstdint>

// Components.
constexpr uint8_t RL_COMP_BUS = 0x01;
constexpr uint8_t RL_COMP_HW = 0x02;
constexpr uint8_t RL_COMP_ISO3A = 0x03;
constexpr uint8_t RL_COMP_ISO3B = 0x04;
constexpr uint8_t RL_COMP_ISO4A = 0x05;
constexpr uint8_t RL_COMP_ISO4 = 0x06;
constexpr uint8_t RL_COMP_MIFARE = 0x07;
constexpr uint8_t RL_COMP_SRI = 0x0D;
constexpr uint8_t RL_COMP_CLASSIC = 0x10;
constexpr uint8_t RL_COMP_ULTRALIGHT = 0x11;
constexpr uint8_t RL_COMP_PLUS = 0x12;
constexpr uint8_t RL_COMP_CRYPTO = 0xE1;
constexpr uint8_t RL_COMP_KEYSTORE = 0xE2;
constexpr uint8_t RL_COMP_TOOLS = 0xE3;
constexpr uint8_t RL_COMP_RANDOM = 0xE4;

// Codes 0x00 to 0x7F, the same in every component.
constexpr uint8_t RL_OK = 0x00;
constexpr uint8_t RL_NO_RESPONSE = 0x01;
constexpr uint8_t RL_INTEGRITY = 0x02;
constexpr uint8_t RL_COLLISION = 0x03;
constexpr uint8_t RL_BUFFER_OVERFLOW = 0x04;
constexpr uint8_t RL_FRAMING = 0x05;
constexpr uint8_t RL_PROTOCOL = 0x06;
constexpr uint8_t RL_AUTH_FAILED = 0x07;
constexpr uint8_t RL_READ_WRITE = 0x08;
constexpr uint8_t RL_PROXIMITY = 0x0A;
constexpr uint8_t RL_INTERFACE = 0x0B;
constexpr uint8_t RL_LENGTH = 0x0C;
constexpr uint8_t RL_INVALID_BLOCK = 0x20;
constexpr uint8_t RL_INVALID_PARAMETER = 0x21;
constexpr uint8_t RL_PARAMETER_OVERFLOW = 0x22;
constexpr uint8_t RL_UNSUPPORTED_PARAMETER = 0x23;
constexpr uint8_t RL_UNSUPPORTED_COMMAND = 0x24;
constexpr uint8_t RL_USE_CONDITION = 0x25;
constexpr uint8_t RL_KEY = 0x26;
constexpr uint8_t RL_OK_CHAINING = 0x71;
constexpr uint8_t RL_OK_INCOMPLETE_BYTE = 0x72;
constexpr uint8_t RL_INTERNAL = 0x7F;

// A status raised by a component: 0 stays 0.
constexpr uint16_t rlStatus(uint8_t component, uint8_t code)
{
    return code == RL_OK ? 0 : uint16_t(component << 8 | code);
}
constexpr uint8_t rlCode(uint16_t status) { return uint8_t(status & 0xFF); }

// Exchange option word: buffering of the transmit data (top two bits).
constexpr uint16_t XCHG_DEFAULT = 0x0000;
constexpr uint16_t XCHG_BUFFER_FIRST = 0x8000;
constexpr uint16_t XCHG_BUFFER_CONT = 0xC000;
constexpr uint16_t XCHG_BUFFER_LAST = 0x4000;
constexpr uint16_t XCHG_BUFFER_MASK = 0xC000;
constexpr uint16_t XCHG_PLAIN = 0x0010;
constexpr uint16_t XCHG_ACK_EXPECTED = 0x0020;

// Configuration options of the hardware layer.
constexpr uint16_t CFG_PARITY = 0x0000;
constexpr uint16_t CFG_TX_CRC = 0x0001;
constexpr uint16_t CFG_RX_CRC = 0x0002;
constexpr uint16_t CFG_TX_LAST_BITS = 0x0003;
constexpr uint16_t CFG_RX_LAST_BITS = 0x0004;
constexpr uint16_t CFG_RX_ALIGN = 0x0005;
constexpr uint16_t CFG_RX_WAIT = 0x0006;
constexpr uint16_t CFG_TX_WAIT_US = 0x0007;
constexpr uint16_t CFG_CLEAR_AFTER_COLLISION = 0x0008;
constexpr uint16_t CFG_TX_RATE = 0x0009;
constexpr uint16_t CFG_RX_RATE = 0x000A;
constexpr uint16_t CFG_MOD_INDEX = 0x000B;
constexpr uint16_t CFG_ASK100 = 0x000C;
constexpr uint16_t CFG_TIMEOUT_US = 0x000D;
constexpr uint16_t CFG_TIMEOUT_MS = 0x000E;
constexpr uint16_t CFG_SUBCARRIER = 0x000F;
constexpr uint16_t CFG_TIMING_MODE = 0x0010;
constexpr uint16_t CFG_TIMING_US = 0x0011;
constexpr uint16_t CFG_TIMING_MS = 0x0012;
constexpr uint16_t CFG_FIELD_OFF_TIME = 0x0013;
constexpr uint16_t CFG_FIELD_RECOVERY_TIME = 0x0014;
constexpr uint16_t CFG_START_SYMBOL = 0x0015;
constexpr uint16_t CFG_END_SYMBOL = 0x0016;
constexpr uint16_t CFG_CRYPTO1_OFF = 0x002E;
constexpr uint16_t CFG_TXBUF_OFFSET = 0x002F;
constexpr uint16_t CFG_RXBUF_START = 0x0030;
constexpr uint16_t CFG_RXBUF_SIZE = 0x0031;
constexpr uint16_t CFG_TXBUF_SIZE = 0x0032;
constexpr uint16_t CFG_TXBUF_LENGTH = 0x0033;
constexpr uint16_t CFG_TXBUF_BYTE = 0x0034;
constexpr uint16_t CFG_MAX_PRECACHED = 0x0035;
constexpr uint16_t CFG_BUS_MODE = 0x0040;
constexpr uint16_t CFG_SERIAL_SPEED = 0x0041;
constexpr uint16_t CFG_FLAG_50 = 0x0050;
constexpr uint16_t CFG_IMPL_MODE = 0xE000;
constexpr uint16_t CFG_LOAD_REG_MODE = 0xE001;
constexpr uint16_t CFG_LAYER4_FRAME = 0xE002;

// Card types of hwApplyProtocolSettings.
constexpr uint8_t CARD_TYPE_CURRENT = 0;
constexpr uint8_t CARD_TYPE_ISO14443A = 1;
constexpr uint8_t CARD_TYPE_ISO14443B = 2;
constexpr uint8_t CARD_TYPE_FELICA = 3;
constexpr uint8_t CARD_TYPE_ISO15693 = 4;
constexpr uint8_t CARD_TYPE_EPC_UID = 5;
constexpr uint8_t CARD_TYPE_ISO18000P3M3 = 6;
constexpr uint8_t CARD_TYPE_ISO18092_PASSIVE = 7;

// Time units of hwWait.
constexpr uint8_t HW_UNIT_US = 0;
constexpr uint8_t HW_UNIT_MS = 1;

// Every block begins with its identifier: component high, implementation low.
constexpr uint16_t rlBlockId(uint8_t component, uint8_t implementation)
{
    return uint16_t(component << 8 | implementation);
}
inline uint16_t rlBlockIdOf(const void* block)
{
    return block ? *static_cast<const uint16_t*>(block) : 0;
}
