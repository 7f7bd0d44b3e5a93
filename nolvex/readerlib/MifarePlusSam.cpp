// MIFARE Plus through the SAM (block 0x1202): the SAM holds the keys and
// does every cryptographic step; this layer carries bytes between the card
// and the SAM's MIFARE Plus commands.
#include <algorithm>
#include <cstring>

#include "HwSam.h"
#include "Iso14443p4.h"
#include "Mifare.h"
#include "MifarePlus.h"

namespace mfp {
namespace {

constexpr uint16_t status(uint8_t code) { return rlStatus(RL_COMP_PLUS, code); }
constexpr uint16_t INVALID = status(RL_INVALID_PARAMETER);
constexpr uint16_t PROTOCOL = status(RL_PROTOCOL);
constexpr uint16_t NO_DIVERSIFICATION = status(RL_UNSUPPORTED_COMMAND);
// Statuses carry their component, so "more to come" from the SAM and from layer 4 are different
// values and each result must be compared with its own constant.
constexpr uint16_t SAM_CHAINING = rlStatus(RL_COMP_HW, RL_OK_CHAINING);
constexpr uint16_t L4_CHAINING = rlStatus(RL_COMP_ISO4, RL_OK_CHAINING);
// Bounds the stack copies of one card answer part in samRead and of the SAM's output in
// samWriteCommand; both check the length before copying.
constexpr uint16_t PART_MAX = 512;

HwSam* samOf(MifarePlusSam* b) { return static_cast<HwSam*>(b->samHw); }
Mifare* mifareOf(MifarePlusSam* b) { return static_cast<Mifare*>(b->mifare); }

// An empty or null answer is mapped with 0 as its first byte, so the pointer is not read in that
// case.
uint16_t mapAnswer(const uint8_t* answer, uint16_t length, uint8_t layer4)
{
    return mfp_map_status(length, length && answer ? answer[0] : 0, layer4);
}

// Ends the SAM's card authentication after a failure, which is returned.
uint16_t resetAfter(MifarePlusSam* b, uint16_t failure)
{
    // The result of the reset is dropped so that the caller sees the failure that led to it.
    samResetAuthentication(samOf(b), 1);
    return failure;
}

} // namespace

// Relays a two-pass authentication: the card's first answer goes to SAM step 1, the resulting
// cryptogram to the card, and the card's second answer to SAM step 2, whose status is the result.
// Frames travel in one of three ways: on layer 4, in plain MIFARE framing, or enciphered by the
// SAM inside a Classic session.
uint16_t samAuthenticate(MifarePlusSam* b, uint8_t layer4, uint8_t first, uint8_t sl2, uint16_t keyAddress,
                         uint16_t keyNumber, uint16_t keyVersion, uint8_t divLength, const uint8_t*,
                         uint8_t capLength, const uint8_t* pcdCaps, uint8_t* pcdCapsOut, uint8_t* piccCapsOut)
{
    if (capLength > 6 || (capLength && !pcdCaps))
        return INVALID;
    if (divLength)
        return NO_DIVERSIFICATION; // the SAM's step 1 takes no diversification input here
    HwSam* sam = samOf(b);
    Mifare* mifare = mifareOf(b);
    uint16_t off = 1;
    if (const uint16_t s = hwGetConfig(sam, CFG_CRYPTO1_OFF, &off))
        return s;
    const bool encrypted = off == 0; // a Classic session: the SAM enciphers the frames
    // The key address goes low byte first: a first authentication with 0x9001 and no capabilities
    // sends 70 01 90 00. A following one drops the fourth byte, as it carries no capabilities.
    const uint8_t header[4] = {first ? uint8_t(0x70) : uint8_t(0x76), uint8_t(keyAddress), uint8_t(keyAddress >> 8),
                               uint8_t(layer4 ? capLength : 0)};
    const uint16_t headerLength = first ? 4 : 3;
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    uint8_t lastBits = 0;
    uint16_t s = 0;
    if (layer4) {
        s = mifare_exchange_l4(mifare, XCHG_BUFFER_FIRST, header, headerLength, nullptr, nullptr);
        if (!s)
            s = mifare_exchange_l4(mifare, XCHG_BUFFER_LAST, pcdCaps, first ? capLength : 0, &answer, &length);
    } else if (!encrypted) {
        s = mifare_exchange(mifare, XCHG_DEFAULT, header, headerLength, &answer, &length);
    } else {
        s = mifare_exchange_raw(mifare, XCHG_ACK_EXPECTED, header, headerLength, 0, &answer, &length, &lastBits);
        // A single answer of four bits is an acknowledge code rather than data, so it is turned
        // into a status here.
        if (!s && length == 1 && lastBits == 4)
            s = mapAnswer(answer, length, 0);
    }
    if (s)
        return s;
    uint8_t card[22];
    if (!encrypted || layer4) {
        if ((s = mapAnswer(answer, length, layer4)))
            return s;
        if (length != 17)
            return PROTOCOL;
        std::memcpy(card, answer + 1, 16);
    } else {
        // 21 full bytes and 3 bits make 171 bits, or 19 groups of nine: status, 16 data bytes and
        // two CRC bytes, each with its parity bit. The frame is still enciphered, so its status
        // byte can't be checked here and the SAM gets it whole.
        if (length != 22 || lastBits != 3)
            return PROTOCOL;
        std::memcpy(card, answer, 22);
    }
    // The base is 4 for level 2, 8 for layer 4 with a key address outside 0x8000 to 0x8FFF,
    // otherwise 0. Then 1 is added for a first authentication and 2 for enciphered frames. A first
    // authentication on layer 4 with key 0x9000 gives 9; an enciphered first one outside level 2
    // gives 3.
    uint8_t option = sl2 ? 4 : (layer4 && (keyAddress < 0x8000 || keyAddress > 0x8FFF)) ? 8 : 0;
    option = uint8_t(option + (first ? 1 : 0) + (encrypted && !layer4 ? 2 : 0));
    uint8_t cryptogram[40], cryptogramLength = 0;
    s = samMfpAuthStep1(sam, option, uint8_t(keyNumber), uint8_t(keyVersion), card, pcdCaps,
                        uint8_t(layer4 && first ? capLength : 0), cryptogram, &cryptogramLength);
    // Chaining is the expected status here, because the SAM still waits for the card's second
    // answer.
    if (s != SAM_CHAINING)
        return rlCode(s) == RL_LENGTH ? resetAfter(b, s) : s;
    if (cryptogramLength != (option & 2 ? 40 : 32))
        return PROTOCOL;
    const uint8_t part2 = 0x72;
    // The enciphered cryptogram is a complete frame, so 0x72 is not sent separately. Its 39 bytes
    // and 3 bits are 315 bits, or 35 groups of nine: 0x72, 32 bytes and two CRC bytes with parity.
    if (option & 2) {
        s = mifare_exchange_raw(mifare, XCHG_PLAIN | XCHG_ACK_EXPECTED, cryptogram, 40, 3, &answer, &length, &lastBits);
        if (!s && length == 1 && lastBits == 4)
            s = mapAnswer(answer, length, 0);
    } else {
        s = send(mifare, layer4, XCHG_BUFFER_FIRST, &part2, 1, nullptr, nullptr);
        if (!s)
            s = send(mifare, layer4, XCHG_BUFFER_LAST, cryptogram, 32, &answer, &length);
    }
    // The SAM is halfway through an authentication from here on, so a failed card exchange also
    // resets it.
    if (s)
        return resetAfter(b, s);
    const uint8_t* cardAnswer = answer;
    if (!(option & 2)) {
        if ((s = mapAnswer(answer, length, layer4)))
            return resetAfter(b, s);
        ++cardAnswer;
        --length;
    }
    uint8_t part[40], picc[6] = {}, pcd[6] = {};
    // Longer answers are cut to the 40 bytes that part can hold.
    const uint16_t kept = std::min<uint16_t>(length, sizeof part);
    std::memcpy(part, cardAnswer, kept);
    s = samMfpAuthStep2(sam, part, uint8_t(kept), picc, pcd);
    if (!s && first) {
        if (piccCapsOut)
            std::memcpy(piccCapsOut, picc, 6);
        if (pcdCapsOut)
            std::memcpy(pcdCapsOut, pcd, 6);
    }
    return s;
}

// Tells the SAM the command, sends it to the card, then passes the answer through the SAM part by
// part as layer 4 delivers it. Plain data reach the output before the SAM has checked the last
// part, so the caller may use data only when the result is 0.
uint16_t samRead(MifarePlusSam* b, uint8_t encrypted, uint8_t macOnResponse, uint8_t macOnCommand,
                 uint16_t blockNumber, uint8_t blocks, uint8_t* data)
{
    HwSam* sam = samOf(b);
    Mifare* mifare = mifareOf(b);
    const uint8_t frame[4] = {readCommand(encrypted, macOnResponse, macOnCommand), uint8_t(blockNumber),
                              uint8_t(blockNumber >> 8), blocks};
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    uint16_t s = 0;
    uint16_t option = 0;
    if (macOnCommand) {
        uint8_t* samAnswer = nullptr;
        uint16_t samLength = 0;
        uint8_t commandMac[8];
        if ((s = mifare_exchange_l4(mifare, XCHG_BUFFER_FIRST, frame, 4, nullptr, nullptr)) ||
            (s = samMfpReadProtect(sam, 0, frame, 4, &samAnswer, &samLength)))
            return s;
        if (samLength != 8)
            return PROTOCOL;
        std::memcpy(commandMac, samAnswer, 8);
        s = mifare_exchange_l4(mifare, XCHG_BUFFER_LAST, commandMac, 8, &answer, &length);
        option = 4;
    } else {
        // Even without a command MAC the SAM must see the command before the answer; it just
        // returns nothing to append.
        if ((s = samMfpReadProtect(sam, 0x8008, frame, 4, nullptr, nullptr)))
            return s;
        s = mifare_exchange_l4(mifare, XCHG_DEFAULT, frame, 4, &answer, &length);
        option = 0x4000;
    }
    // Layer-4 chaining is no failure: it says that this is the first of several parts.
    if (s && s != L4_CHAINING)
        return s;
    if (const uint16_t mapped = mapAnswer(answer, length, 1))
        return mapped;
    const uint32_t dataLength = 16u * blocks;
    uint32_t received = 0, written = 0; // data bytes seen, output bytes written
    bool firstPart = true;
    uint8_t part[PART_MAX];
    for (bool more = s == L4_CHAINING;;) {
        if (length > PART_MAX)
            return resetAfter(b, PROTOCOL);
        std::memcpy(part, answer, length);
        // Plain data go to the output as they come, the MAC bytes stay out.
        for (uint16_t i = firstPart ? 1 : 0; i < length; ++i, ++received) {
            // The count runs over all parts and excludes the status byte. Two blocks with a MAC
            // allow 32 + 8 = 40 bytes, so a 41st is refused before it can be stored.
            if (received >= dataLength + (macOnResponse ? 8 : 0))
                return resetAfter(b, PROTOCOL);
            if (!encrypted && received < dataLength)
                data[written++] = part[i];
        }
        if (!more && macOnResponse && received != dataLength + 8)
            return resetAfter(b, PROTOCOL);
        // The low bit tells the SAM that more parts follow. The higher bits apply to the first
        // part only; option is cleared afterwards, leaving 1 or 0.
        const uint16_t partOption = uint16_t(option | (more ? 1 : 0));
        if (partOption == 0x4001)
            if ((s = samSetP2(sam, 0xAF)))
                return s;
        uint8_t* samAnswer = nullptr;
        uint16_t samLength = 0;
        s = samMfpReadProtect(sam, partOption, part, length, &samAnswer, &samLength);
        // The SAM must stay in step with the card: chaining while parts remain, 0 on the last. A 0
        // that comes too early is reported as a protocol error.
        if (s != (more ? SAM_CHAINING : 0))
            return s ? s : PROTOCOL;
        // Deciphered output may differ in length from the part that went in, so written advances
        // separately from received and is checked against the buffer.
        if (encrypted && samLength) {
            if (written + samLength > dataLength)
                return PROTOCOL;
            std::memcpy(data + written, samAnswer, samLength);
            written += samLength;
        }
        if (!more)
            break;
        option = 0;
        firstPart = false;
        s = mifare_exchange_l4(mifare, ISO4_RX_CHAINING, nullptr, 0, &answer, &length);
        if (s && s != L4_CHAINING)
            return resetAfter(b, s);
        more = s == L4_CHAINING;
    }
    // Catches an answer that ended early, which would leave the tail of data unfilled.
    return written == dataLength ? 0 : PROTOCOL;
}

// Shared path for commands that change the card: the SAM turns the data into the protected bytes
// that follow the header, and then checks the card's answer. Success therefore needs both the
// card's status and the SAM's agreement.
uint16_t samWriteCommand(MifarePlusSam* b, uint8_t command, uint16_t blockNumber, uint16_t second,
                         const uint8_t* data, uint16_t length)
{
    HwSam* sam = samOf(b);
    Mifare* mifare = mifareOf(b);
    uint8_t header[5] = {command, uint8_t(blockNumber), uint8_t(blockNumber >> 8), uint8_t(second),
                         uint8_t(second >> 8)};
    // Commands 0xB6 to 0xB9 carry two block numbers: 0xB6 with 4 and 8 sends B6 04 00 08 00. For
    // others second is ignored.
    const uint16_t headerLength = command >= 0xB6 && command <= 0xB9 ? 5 : 3;
    uint8_t* samAnswer = nullptr;
    uint16_t samLength = 0;
    uint16_t s = mifare_exchange_l4(mifare, XCHG_BUFFER_FIRST, header, headerLength, nullptr, nullptr);
    if (!s)
        s = samMfpWriteProtect(sam, 0x8000, header, headerLength, nullptr, nullptr);
    if (!s)
        s = samMfpWriteProtect(sam, 0x4000, data, length, &samAnswer, &samLength);
    if (s)
        return s;
    uint8_t protectedData[PART_MAX];
    if (samLength > PART_MAX)
        return PROTOCOL;
    std::memcpy(protectedData, samAnswer, samLength);
    uint8_t* answer = nullptr;
    uint16_t answerLength = 0;
    if ((s = mifare_exchange_l4(mifare, XCHG_BUFFER_LAST, protectedData, samLength, &answer, &answerLength)) ||
        (s = mapAnswer(answer, answerLength, 1)))
        return s;
    // Room for the status byte and an eight-byte MAC.
    uint8_t cardAnswer[9];
    if (answerLength > sizeof cardAnswer)
        return PROTOCOL;
    std::memcpy(cardAnswer, answer, answerLength);
    return samMfpWriteProtect(sam, 4, cardAnswer, answerLength, &samAnswer, &samLength);
}

uint16_t samProximityCheck(MifarePlusSam* b, uint8_t generate, const uint8_t* rndC, uint8_t pps1, uint8_t rounds,
                           uint8_t* out)
{
    if (!generate && !rndC)
        return status(RL_INTERNAL);
    HwSam* sam = samOf(b);
    Mifare* mifare = mifareOf(b);
    if (const uint16_t s = prepareProximityCheck(mifare))
        return s;
    // Declared outside the branch because rndC may point to it until the final copy.
    uint8_t drawn[7];
    if (generate) {
        if (const uint16_t s = samGetRandom(sam, 7, drawn))
            return s;
        rndC = drawn;
    }
    uint8_t rndRC[14];
    if (const uint16_t s = mfp_pc_rounds(mifare, rounds, rndC, rndRC))
        return s;
    const uint8_t three[3] = {0xFF, 0xFF, pps1};
    uint8_t readerMac[8];
    uint16_t s = samMfpProximityStep1(sam, three, rndRC, nullptr, 0, readerMac);
    // Step 1 must leave the SAM waiting for the card's MAC, which step 2 checks.
    if (s != SAM_CHAINING)
        return s;
    uint8_t verify[9] = {0xFD};
    std::memcpy(verify + 1, readerMac, 8);
    uint8_t* answer = nullptr;
    uint16_t length = 0;
    if ((s = mifare_exchange_l4(mifare, XCHG_DEFAULT, verify, 9, &answer, &length)) ||
        (s = mapAnswer(answer, length, 1)))
        return resetAfter(b, s);
    if (length != 9)
        return resetAfter(b, PROTOCOL);
    uint8_t cardMac[8];
    std::memcpy(cardMac, answer + 1, 8);
    s = samMfpProximityStep2(sam, cardMac);
    // Code 0x89 from the SAM becomes this component's 0x80; other failures pass through unchanged.
    if (s && rlCode(s) == 0x89)
        return status(0x80);
    if (!s && out)
        std::memcpy(out, rndC, 7);
    return s;
}

} // namespace mfp
