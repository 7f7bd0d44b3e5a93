// One operation per SAM command of the card layers and the key store. Each
// assembles its APDU with samTransceive, in pieces where the data come from
// the caller, and checks the answer's length and status.
#include <cstring>

#include "HwSamInternal.h"

using namespace samhw;

namespace {

// Commands whose answer is expected with status 0x90AF: that status means
// the SAM waits for the second step.
uint16_t chaining(uint16_t s) { return s == MORE_DATA ? CHAINING : s; }

// A command of header, data and Le in one go.
uint16_t whole(HwSam* block, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint8_t length, bool le,
               uint8_t** answer, uint16_t* answerLength)
{
    const uint8_t header[5] = {0x80, ins, p1, p2, length};
    // Without data but with Le only four header bytes are placed, so Le takes the fifth position
    // and no Lc is sent: reading the version is 80 60 00 00 00. With data the fifth byte is Lc, as
    // in 80 1C 00 00 05.
    uint16_t s = samTransceive(block, SAM_FIRST, header, length || !le ? 5 : 4, nullptr, nullptr);
    if (!s && length)
        s = samTransceive(block, SAM_APPEND, data, length, nullptr, nullptr);
    if (s)
        return s;
    static const uint8_t zero = 0x00;
    return samTransceive(block, SAM_LAST, &zero, le ? 1 : 0, answer, answerLength);
}

// A whole command whose answer of at most `size` bytes is copied out; a
// longer one is `tooLong`.
uint16_t copied(HwSam* block, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint8_t length,
                uint16_t size, uint16_t tooLong, uint8_t* out, uint16_t* outLength)
{
    uint8_t* answer = nullptr;
    uint16_t n = 0;
    const uint16_t s = whole(block, ins, p1, p2, data, length, true, &answer, &n);
    if (s)
        return s;
    // The size is checked before the copy, so on a failure neither out nor outLength is written.
    if (n > size)
        return tooLong;
    std::memcpy(out, answer, n);
    *outLength = n;
    return 0;
}

// The same with a one-byte length.
uint16_t copied(HwSam* block, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, uint8_t length,
                uint8_t size, uint16_t tooLong, uint8_t* out, uint8_t* outLength)
{
    uint16_t n = 0;
    // The uint16_t pointer to n selects the overload above instead of calling this one again. n is
    // at most size here, so narrowing it to one byte loses nothing.
    const uint16_t s = copied(block, ins, p1, p2, data, length, uint16_t(size), tooLong, out, &n);
    if (!s)
        *outLength = uint8_t(n);
    return s;
}

// The first step of a two-step command: status 0x90AF with exactly
// `expected` answer bytes, copied out; then 0x0271.
uint16_t firstStep(HwSam* block, uint8_t ins, uint8_t p1, const uint8_t* data, uint8_t length, uint16_t expected,
                   uint8_t* out)
{
    uint8_t* answer = nullptr;
    uint16_t n = 0;
    const uint16_t s = whole(block, ins, p1, 0x00, data, length, true, &answer, &n);
    // A plain success also leaves here, as 0 with out unfilled, so callers can recognise a
    // completed first step only by CHAINING.
    if (s != MORE_DATA)
        return s;
    if (n != expected)
        return LENGTH;
    std::memcpy(out, answer, n);
    return CHAINING;
}

// The commands that carry data of any length across calls (0xED, 0xDD,
// 0x33, 0x34): the first call places the header with a provisional Lc, each
// call appends, and the sending call fixes Lc and adds Le.
uint16_t streamed(HwSam* block, uint16_t option, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* prefix,
                  uint8_t prefixLength, const uint8_t* bytes, uint16_t length, uint8_t** answer,
                  uint16_t* answerLength)
{
    uint16_t s = 0;
    // INS, P1 and P2 enter the buffer on the first call only. On later calls those arguments have
    // no effect, so options that shape them must be right from the start.
    if (!(option & SAM_LAST)) {
        const uint8_t header[5] = {0x80, ins, p1, p2, 0x00};
        if ((s = samTransceive(block, SAM_FIRST, header, 5, nullptr, nullptr)))
            return s;
    }
    if (prefixLength && (s = samTransceive(block, SAM_APPEND, prefix, prefixLength, nullptr, nullptr)))
        return s;
    if ((s = samTransceive(block, SAM_APPEND, bytes, length, nullptr, nullptr)))
        return s;
    if (option & SAM_FIRST)
        return 0;
    // Lc is fixed before Le is appended, because samSetLc counts everything behind the header. A
    // whole call with 16 bytes has 21 buffered here, gets Lc 16 and goes out with 22.
    if ((s = samSetLc(block)))
        return s;
    static const uint8_t zero = 0x00;
    return samTransceive(block, SAM_LAST, &zero, 1, answer, answerLength);
}

} // namespace

uint16_t samReadVersion(HwSam* block, uint8_t* version, uint8_t* length)
{
    return copied(block, 0x60, 0x00, 0x00, nullptr, 0, SAM_VERSION_MAX, LENGTH, version, length);
}

uint16_t samReadKeyEntry(HwSam* block, uint8_t entry, uint8_t* data, uint8_t* length)
{
    return copied(block, 0x64, entry, 0x00, nullptr, 0, SAM_KEY_ENTRY_MAX, status(RL_BUFFER_OVERFLOW), data, length);
}

uint16_t samWriteKeyEntry(HwSam* block, uint8_t option, uint8_t entry, uint8_t p2, const uint8_t* bytes,
                          uint8_t length)
{
    if (!valid(block))
        return INVALID_BLOCK;
    // The block is checked above and not left to samTransceive, because this flag is written
    // first. It covers one command and is cleared whatever the result, so later commands are not
    // taken for a plain write.
    block->plainKeyEntryWrite = block->generation == 1 && (option & 0x01);
    const uint16_t s = whole(block, 0xC1, entry, p2, bytes, length, false, nullptr, nullptr);
    block->plainKeyEntryWrite = 0;
    // Writing entry 0 can change its MAC setting, so the flag that samDetect reads from the SAM is
    // renewed from the bytes written. Index 56 needs at least 57 bytes; a shorter write leaves the
    // flag alone.
    if (!s && entry == 0 && block->generation == 1 && length > 56)
        block->entry0Mac = bytes[56] & 0x01;
    return s;
}

uint16_t samExportKey(HwSam* block, uint8_t p1, const uint8_t* two, const uint8_t* divInput, uint8_t divLength,
                      uint8_t* out, uint16_t outSize, uint16_t* outLength)
{
    uint8_t data[2 + 255];
    // Two leading bytes plus 253 make 255, the most Lc can express. Diversification input also
    // sets P1 bit 1: P1 0 with 4 such bytes is sent as P1 0x02 with Lc 6.
    if (divLength > 253)
        return INVALID_PARAMETER;
    std::memcpy(data, two, 2);
    if (divLength)
        std::memcpy(data + 2, divInput, divLength);
    return copied(block, 0xD6, uint8_t(p1 | (divLength ? 0x02 : 0)), 0x00, data, uint8_t(2 + divLength), outSize,
                  status(RL_BUFFER_OVERFLOW), out, outLength);
}

uint16_t samMfcKeyCommand(HwSam* block, uint8_t option, const uint8_t* three, const uint8_t* dataBlock,
                          const uint8_t* prefix, uint8_t byte, uint8_t* out, uint8_t* outLength)
{
    // Option 0x02 gives P1 2 and 3 + 4 + 5 = 12 data bytes; option 0x09 gives P1 0, P2 1 and just
    // the first 3. dataBlock is read only with bit 0 clear, prefix and byte only when P1 is not 0.
    const uint8_t p1 = uint8_t(((option & 0x02) ? 2 : 0) | ((option & 0x04) ? 4 : 0));
    const uint8_t p2 = (option & 0x01) && (option & 0x08) ? 1 : 0;
    uint8_t data[3 + 4 + 5];
    uint8_t length = 3;
    std::memcpy(data, three, 3);
    if (!(option & 0x01)) {
        std::memcpy(data + length, dataBlock, 4);
        length = uint8_t(length + 4);
    }
    if (p1) {
        std::memcpy(data + length, prefix, 4);
        data[length + 4] = byte;
        length = uint8_t(length + 5);
    }
    return copied(block, 0xC5, p1, p2, data, length, uint8_t(21), LENGTH, out, outLength);
}

uint16_t samDesAuthStep1(HwSam* block, uint8_t p1, uint8_t keyNumber, uint8_t keyVersion, const uint8_t* card,
                         uint8_t cardLength, const uint8_t* divInput, uint8_t divLength, uint8_t* out,
                         uint8_t* outLength)
{
    const uint8_t divUsed = (p1 & 0x01) ? divLength : 0;
    if (2 + cardLength + divUsed > 255)
        return INVALID_PARAMETER;
    uint8_t data[255] = {keyNumber, keyVersion};
    std::memcpy(data + 2, card, cardLength);
    if (divUsed)
        std::memcpy(data + 2 + cardLength, divInput, divUsed);
    uint8_t* answer = nullptr;
    uint16_t n = 0;
    const uint16_t s = whole(block, 0x0A, p1, 0x00, data, uint8_t(2 + cardLength + divUsed), true, &answer, &n);
    // Unlike firstStep, this accepts status 0 as well as 0x90AF. The answer length of 16 or 32
    // then decides, and out must have room for 32 bytes.
    if (s && s != MORE_DATA)
        return s;
    if (n != 16 && n != 32)
        return LENGTH;
    std::memcpy(out, answer, n);
    *outLength = uint8_t(n);
    return CHAINING;
}

uint16_t samDesAuthStep2(HwSam* block, const uint8_t* card, uint8_t cardLength)
{
    return whole(block, 0x0A, 0x00, 0x00, card, cardLength, false, nullptr, nullptr);
}

uint16_t samMfcAuthStep1(HwSam* block, uint8_t option, const uint8_t* uid, uint8_t keyNumber, uint8_t keyVersion,
                         uint8_t keyType, uint8_t blockNumber, const uint8_t* token, uint8_t divBlock, uint8_t* out)
{
    // Lc is known in advance: 4 UID bytes, 4 for key number, version, type and block number, and 5
    // of token make 13, plus divBlock with option bit 0. Le can therefore travel in the final
    // piece without samSetLc.
    const uint8_t header[5] = {0x80, 0x1C, 0x00, 0x00, uint8_t((option & 0x01) ? 14 : 13)};
    uint16_t s = samTransceive(block, SAM_FIRST, header, 5, nullptr, nullptr);
    if (!s)
        s = samTransceive(block, SAM_APPEND, uid, 4, nullptr, nullptr);
    if (s)
        return s;
    if (keyType != 0x0A && keyType != 0x0B)
        return INVALID_PARAMETER; // the buffered command is never sent
    uint8_t data[1 + 1 + 1 + 1 + 5 + 1 + 1] = {keyNumber, keyVersion, keyType, blockNumber};
    std::memcpy(data + 4, token, 5);
    uint8_t length = 9;
    if (option & 0x01)
        data[length++] = divBlock;
    data[length++] = 0x00; // Le
    uint8_t* answer = nullptr;
    uint16_t n = 0;
    s = samTransceive(block, SAM_LAST, data, length, &answer, &n);
    if (s != MORE_DATA)
        return s;
    if (n != 9)
        return LENGTH;
    std::memcpy(out, answer, 9);
    return CHAINING;
}

uint16_t samMfcAuthStep2(HwSam* block, const uint8_t* answer)
{
    return whole(block, 0x1C, 0x00, 0x00, answer, 5, false, nullptr, nullptr);
}

uint16_t samMfpAuthStep1(HwSam* block, uint8_t option, uint8_t keyNumber, uint8_t keyVersion, const uint8_t* card,
                         const uint8_t* caps, uint8_t capsLength, uint8_t* out, uint8_t* outLength)
{
    // P1 bit 0 announces caps, and bit 1 is set when option bit 0 is clear. Option 0x02 with 6
    // caps bytes gives P1 0x03, 22 card bytes, Lc 2 + 22 + 6 = 30 and an expected answer of 40
    // bytes.
    uint8_t p1 = capsLength ? 0x01 : 0x00;
    if (!(option & 0x01))
        p1 |= 0x02;
    if (option & 0x04)
        p1 |= 0x04;
    if (option & 0x08)
        p1 |= 0x0C;
    const uint8_t cardLength = (option & 0x02) ? 22 : 16;
    if (2 + cardLength + capsLength > 255)
        return INVALID_PARAMETER;
    uint8_t data[255] = {keyNumber, keyVersion};
    std::memcpy(data + 2, card, cardLength);
    if (capsLength)
        std::memcpy(data + 2 + cardLength, caps, capsLength);
    const uint8_t expected = (option & 0x02) ? 40 : 32;
    const uint16_t s = firstStep(block, 0xA3, p1, data, uint8_t(2 + cardLength + capsLength), expected, out);
    if (s == CHAINING)
        *outLength = expected;
    return s;
}

uint16_t samMfpAuthStep2(HwSam* block, const uint8_t* card, uint8_t cardLength, uint8_t* piccCaps, uint8_t* pcdCaps)
{
    uint8_t* answer = nullptr;
    uint16_t n = 0;
    const uint16_t s = whole(block, 0xA3, 0x00, 0x00, card, cardLength, true, &answer, &n);
    if (s)
        return s;
    // An empty answer is a success that leaves both caps buffers untouched, so callers must not
    // count on them being filled. Twelve bytes are accepted only after a 32-byte input.
    if (n == 0)
        return 0;
    if (n != 12 || cardLength != 32)
        return LENGTH;
    std::memcpy(piccCaps, answer, 6);
    std::memcpy(pcdCaps, answer + 6, 6);
    return 0;
}

uint16_t samMfpReadProtect(HwSam* block, uint16_t option, const uint8_t* bytes, uint16_t length, uint8_t** answer,
                           uint16_t* answerLength)
{
    // Option bit 2 wins when bit 3 is set too. Both matter only on the call that places the
    // header.
    const uint8_t p1 = (option & 0x04) ? 1 : (option & 0x08) ? 2 : 0;
    const uint8_t p2 = (option & 0x01) ? 0xAF : 0x00;
    return chaining(streamed(block, option, 0x33, p1, p2, nullptr, 0, bytes, length, answer, answerLength));
}

uint16_t samMfpWriteProtect(HwSam* block, uint16_t option, const uint8_t* bytes, uint16_t length, uint8_t** answer,
                            uint16_t* answerLength)
{
    const uint8_t p1 = (option & 0x04) ? 1 : 0;
    // The status is not passed through chaining here, so 0x90AF reaches the caller as MORE_DATA
    // and not as CHAINING.
    return streamed(block, option, 0x34, p1, 0x00, nullptr, 0, bytes, length, answer, answerLength);
}

uint16_t samMfpProximityStep1(HwSam* block, const uint8_t* three, const uint8_t* fourteen, const uint8_t* data,
                              uint8_t dataLength, uint8_t* out)
{
    if (17 + dataLength > 255)
        return INVALID_PARAMETER;
    uint8_t body[255];
    std::memcpy(body, three, 3);
    std::memcpy(body + 3, fourteen, 14);
    if (dataLength)
        std::memcpy(body + 17, data, dataLength);
    // The fixed part is 3 + 14 = 17 bytes, which leaves up to 238 for data; P1 tells the SAM
    // whether any follow.
    return firstStep(block, 0xFE, dataLength ? 1 : 0, body, uint8_t(17 + dataLength), 8, out);
}

uint16_t samMfpProximityStep2(HwSam* block, const uint8_t* eight)
{
    uint8_t* answer = nullptr;
    uint16_t n = 0;
    const uint16_t s = whole(block, 0xFE, 0x00, 0x00, eight, 8, false, &answer, &n);
    return s ? s : n ? LENGTH : 0;
}

uint16_t samGetRandom(HwSam* block, uint8_t count, uint8_t* out)
{
    // The fifth byte is Le, the number of bytes asked for, and not a data length. The answer must
    // have exactly that many, so out needs room for count bytes.
    const uint8_t command[5] = {0x80, 0x84, 0x00, 0x00, count};
    uint8_t* answer = nullptr;
    uint16_t n = 0;
    const uint16_t s = samTransceive(block, SAM_WHOLE, command, 5, &answer, &n);
    if (s)
        return s;
    if (n != count)
        return LENGTH;
    std::memcpy(out, answer, n);
    return 0;
}

uint16_t samMfcEncipher(HwSam* block, uint16_t option, const uint8_t* bytes, uint16_t length, uint8_t p2,
                        uint8_t** answer, uint16_t* answerLength)
{
    // Only a call that sends produces an answer, so both pointers may be null while pieces are
    // buffered. The check comes first, so a refused call leaves the buffer unchanged.
    if (!(option & SAM_FIRST) && (!answer || !answerLength))
        return INVALID_PARAMETER;
    const uint8_t p1 = (option & 0x01) ? 0xAF : 0x00;
    return chaining(streamed(block, option, 0xED, p1, p2, nullptr, 0, bytes, length, answer, answerLength));
}

uint16_t samMfcDecipher(HwSam* block, uint16_t option, const uint8_t* bytes, uint16_t length, const uint8_t* prefix,
                        uint8_t** answer, uint16_t* answerLength)
{
    if (!(option & SAM_FIRST) && (!answer || !answerLength))
        return INVALID_PARAMETER;
    const uint8_t p1 = (option & 0x01) ? 0xAF : 0x00;
    // The prefix goes in once, right behind the header; on later calls it would land in the middle
    // of the data. With 16 data bytes in one call Lc becomes 3 + 16 = 19.
    const bool withPrefix = (option & 0x04) && !(option & SAM_LAST);
    return chaining(streamed(block, option, 0xDD, p1, 0x00, withPrefix ? prefix : nullptr, withPrefix ? 3 : 0, bytes,
                             length, answer, answerLength));
}
