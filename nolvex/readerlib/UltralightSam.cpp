// Ultralight C authentication with the SAM holding the key: the SAM answers
// the card's part 1 with the bytes of part 2 and checks the card's last answer.
#include <cstring>

#include "HwSam.h"
#include "Mifare.h"
#include "Ultralight.h"

namespace {
constexpr uint16_t PROTOCOL = rlStatus(RL_COMP_ULTRALIGHT, RL_PROTOCOL);
constexpr uint16_t SAM_CHAINING = rlStatus(RL_COMP_HW, RL_OK_CHAINING);
} // namespace

uint16_t ultralight_authenticate_sam(UltralightSam* block, uint16_t keyNumber, uint16_t keyVersion)
{
    auto* mifare = static_cast<Mifare*>(block->mifare);
    auto* sam = static_cast<HwSam*>(block->samHw);
    const uint8_t part1[2] = {0x1A, 0x00};
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    if (const uint16_t s = mifare_exchange(mifare, XCHG_DEFAULT, part1, 2, &answer, &length))
        return s;
    if (length != 9 || answer[0] != 0xAF)
        return PROTOCOL;
    uint8_t card[8], reply[32], replyLength = 0;
    std::memcpy(card, answer + 1, 8);
    const uint16_t s = samDesAuthStep1(sam, 0, uint8_t(keyNumber), uint8_t(keyVersion), card, 8, nullptr, 0, reply,
                                       &replyLength);
    if (s && s != SAM_CHAINING)
        return s;
    const uint8_t part2 = 0xAF;
    if (const uint16_t b = mifare_exchange(mifare, XCHG_BUFFER_FIRST, &part2, 1, nullptr, nullptr))
        return b;
    if (const uint16_t e = mifare_exchange(mifare, XCHG_BUFFER_LAST, reply, replyLength, &answer, &length))
        return e;
    if (length != 9 || answer[0] != 0x00)
        return PROTOCOL;
    std::memcpy(card, answer + 1, 8);
    return samDesAuthStep2(sam, card, 8);
}
