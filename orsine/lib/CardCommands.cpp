// Orsine's additions to the card command sets: DESFire commands through
// TDX4, Ultralight and Classic frames with their CRC_A through TDX3.
#include "Protocols/Classic.h"
#include "Protocols/DESFire.h"
#include "Protocols/MifareSAM.h"
#include "Protocols/Ultralight.h"

#include <utility>

namespace NFC {

namespace {

using Bytes = std::vector<uint8_t>;
using Error = Ultralight::Error;

// One frame and its answer: the data without CRC in `data` on success.
// Classic looks at the low four bits of an acknowledgement.
Error exchange3(ISO14443* iso, Bytes frame, size_t expected, Bytes* data = nullptr, bool lowNibble = false)
{
    // CRC_A goes out low byte first, and it is computed before the first push_back so that it
    // covers the command bytes alone.
    const uint16_t crc = Ultralight::crcA(frame);
    frame.push_back(uint8_t(crc));
    frame.push_back(uint8_t(crc >> 8));
    Bytes answer;
    if (!iso || !iso->TDX3(frame, answer))
        return Error::Timeout;
    if (answer.empty())
        return Error::InvalidResponseSize;
    // A one-byte answer is an acknowledgement and carries no CRC, so it is sorted out before the
    // length and CRC checks. It can mean success even where data was expected: 0x0A gives
    // Error::None with `data` untouched, which is why callers look at the size again.
    if (answer.size() == 1)
        return Ultralight::acknowledgement(lowNibble ? answer[0] & 0x0F : answer[0]);
    // Data must come at exactly the expected length plus two CRC bytes, for example 18 bytes for a
    // 16-byte block.
    if (answer.size() != expected + 2)
        return Error::InvalidResponseSize;
    // CRC_A run over the data and its own CRC, low byte first, leaves 0 when they agree, so the
    // received CRC needs no separate comparison.
    if (Ultralight::crcA(answer) != 0)
        return Error::InvalidCrc;
    if (data)
        data->assign(answer.begin(), answer.end() - 2);
    return Error::None;
}

// Cuts longer data and fills shorter data with zeros: with size 16, 20 bytes lose the last 4 and 5
// bytes gain 11 zeros. The min keeps the end iterator within data.
Bytes fitted(const Bytes& data, size_t size)
{
    Bytes out(data.begin(), data.begin() + static_cast<long>(std::min(size, data.size())));
    out.resize(size, 0x00);
    return out;
}

// Appends the lowest byte first and drops what lies above the requested bytes: 0x010203 in 3 bytes
// becomes 03 02 01.
void putLE(Bytes& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// Walks from the highest byte down, so 03 02 01 gives 0x010203. The caller must have made sure
// that at + bytes does not exceed the size.
uint32_t readLE(const Bytes& in, size_t at, int bytes)
{
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | in[at + size_t(i)];
    return value;
}

} // namespace

// --- Ultralight -------------------------------------------------------------

std::shared_ptr<Ultralight> Ultralight::make(std::shared_ptr<ISO14443> iso14443, const Bytes& uid, const Bytes& ats)
{
    return std::make_shared<Ultralight>(std::move(iso14443), uid, ats);
}

// Only 0x0A means success. Several refusals share one error, so the card's code cannot be told
// from the result, and codes outside the table, 0x03 for instance, become Error::Unknown.
Error Ultralight::acknowledgement(uint8_t answer)
{
    switch (answer) {
    case 0x0A: return Error::None;
    case 0x00: return Error::InvalidArgument;
    case 0x01: return Error::InvalidCrc;
    case 0x02: return Error::EEPROMWriteError;
    case 0x04: return Error::CounterOverflow;
    case 0x05: return Error::EEPROMWriteError;
    case 0x06: return Error::OtherError;
    case 0x07: return Error::EEPROMWriteError;
    case 0x09: return Error::OtherError;
    default: return Error::Unknown;
    }
}

Error Ultralight::incrCounter(uint8_t counter, uint32_t amount)
{
    // The amount takes three bytes on the wire and a fixed 0x00 fills the fourth: 5 on counter 1
    // is sent as A5 01 05 00 00 00. Bits above 0xFFFFFF are not sent.
    Bytes frame{0xA5, counter};
    putLE(frame, amount, 3);
    frame.push_back(0x00);
    return exchange3(m_iso14443.get(), frame, 0);
}

Error Ultralight::readCounter(uint8_t counter, uint32_t& value)
{
    Bytes data;
    const Error rc = exchange3(m_iso14443.get(), {0x39, counter}, 3, &data);
    // A bare 0x0A also returns Error::None but leaves data empty; the size check keeps readLE
    // within bounds, and value then keeps its old content.
    if (rc == Error::None && data.size() == 3)
        value = readLE(data, 0, 3);
    return rc;
}

Error Ultralight::checkTearingEvent(uint8_t counter, uint8_t& flag)
{
    Bytes data;
    const Error rc = exchange3(m_iso14443.get(), {0x3E, counter}, 1, &data);
    if (rc == Error::None && data.size() == 1)
        flag = data[0];
    return rc;
}

Error Ultralight::readSignature(Bytes& signature)
{
    // The 32 bytes go straight into the caller's vector, which keeps its former content when the
    // exchange fails.
    return exchange3(m_iso14443.get(), {0x3C, 0x00}, 32, &signature);
}

Error Ultralight::authenticatePass(const Bytes& password, Bytes& acknowledgement)
{
    // The password is sent at the length given. Success brings back two bytes that are not
    // compared here, so judging them is left to the caller.
    Bytes frame{0x1B};
    frame.insert(frame.end(), password.begin(), password.end());
    return exchange3(m_iso14443.get(), frame, 2, &acknowledgement);
}

Error Ultralight::compWrite(uint8_t page, const Bytes& data)
{
    // The page command must be acknowledged before the data frame goes out; a refusal ends the
    // write with no data sent.
    if (const Error rc = exchange3(m_iso14443.get(), {0xA0, page}, 0); rc != Error::None)
        return rc;
    return exchange3(m_iso14443.get(), fitted(data, 16), 0);
}

Error Ultralight::vcsl(const Bytes& installationId, uint32_t capabilities, uint8_t& id)
{
    Bytes frame{0x4B};
    // Fixing the identifier at 16 bytes keeps the capabilities at a constant place: 1 + 16 + 4
    // gives 21 bytes before the CRC.
    const Bytes fill = fitted(installationId, 16);
    frame.insert(frame.end(), fill.begin(), fill.end());
    putLE(frame, capabilities, 4);
    Bytes data;
    const Error rc = exchange3(m_iso14443.get(), frame, 1, &data);
    if (rc == Error::None && data.size() == 1)
        id = data[0];
    return rc;
}

// An authentication that cannot run is not reported as done.
Error Ultralight::authenticate(const Bytes&)
{
    return Error::Unknown;
}

Error Ultralight::authenticateSAM(int, uint8_t, const Bytes&)
{
    return Error::Unknown;
}

// --- Classic ----------------------------------------------------------------

namespace {

// A value operation: the command with its acknowledgement, then the operand
// frame, whose answer is not examined.
Error valueOperation(ISO14443* iso, uint8_t command, uint8_t block, const Bytes& operand)
{
    if (const Error rc = exchange3(iso, {command, block}, 0, nullptr, true); rc != Error::None)
        return rc;
    // A Classic card stays silent when it accepts the operand, so exchange3 normally reports
    // Timeout here; passing that on would turn a good operation into a failure.
    exchange3(iso, operand, 0, nullptr, true);
    return Error::None;
}

Bytes amountBytes(uint32_t amount)
{
    Bytes out;
    putLE(out, amount, 4);
    return out;
}

} // namespace

// Works on the card's transfer buffer only; the new value reaches a block through a following
// transferValueBlock.
Error Classic::incrementValueBlock(uint8_t block, uint32_t amount)
{
    return valueOperation(m_iso14443.get(), 0xC1, block, amountBytes(amount));
}

Error Classic::decrementValueBlock(uint8_t block, uint32_t amount)
{
    return valueOperation(m_iso14443.get(), 0xC0, block, amountBytes(amount));
}

Error Classic::restoreValueBlock(uint8_t block)
{
    // Restore has no amount, but the card still waits for an operand frame, so four zero bytes are
    // sent.
    return valueOperation(m_iso14443.get(), 0xC2, block, Bytes(4, 0x00));
}

Error Classic::transferValueBlock(uint8_t block)
{
    return exchange3(m_iso14443.get(), {0xB0, block}, 0, nullptr, true);
}

Error Classic::copyValueBlock(uint8_t from, uint8_t to)
{
    // Restore loads the source block into the transfer buffer and transfer writes that buffer to
    // the target, so no other value operation may come between the two.
    if (const Error rc = restoreValueBlock(from); rc != Error::None)
        return rc;
    return transferValueBlock(to);
}

Error Classic::readDataBlock(uint8_t block, Bytes& data)
{
    return exchange3(m_iso14443.get(), {0x30, block}, 16, &data, true);
}

Error Classic::writeDataBlock(uint8_t block, const Bytes& data)
{
    // As in compWrite, the 16 data bytes follow only an acknowledged command; here the
    // acknowledgement is judged by its low four bits.
    if (const Error rc = exchange3(m_iso14443.get(), {0xA0, block}, 0, nullptr, true); rc != Error::None)
        return rc;
    return exchange3(m_iso14443.get(), fitted(data, 16), 0, nullptr, true);
}

Error Classic::login(const Bytes&, uint8_t, uint8_t)
{
    return Error::Unknown;
}

Error Classic::readValueBlock(uint8_t, int32_t&)
{
    return Error::Unknown;
}

Error Classic::writeValueBlock(uint8_t, int32_t)
{
    return Error::Unknown;
}

// --- DESFire ----------------------------------------------------------------

std::shared_ptr<DESFire> DESFire::make(std::shared_ptr<ISO14443> iso14443, const Bytes& uid, const Bytes& ats)
{
    return std::make_shared<DESFire>(std::move(iso14443), uid, ats);
}

namespace {

// One command; the answer checked against its minimum length.
DESFire::Error desfireCommand(ISO14443* iso, const Bytes& command, size_t minimum, Bytes& answer)
{
    // A null ISO14443 pointer and a failed exchange both end as Timeout, before an answer is
    // examined.
    if (!iso || !iso->TDX4(command, answer))
        return DESFire::Timeout;
    return DESFire::checkResponse(answer, minimum);
}

} // namespace

DESFire::Error DESFire::freeMem(uint32_t& size)
{
    Bytes answer;
    // Byte 0 of a DESFire answer is the status, so 4 stands for the status and a three-byte size,
    // read from index 1.
    const Error rc = desfireCommand(m_iso14443.get(), {0x6E}, 4, answer);
    if (rc == None && answer.size() >= 4)
        size = readLE(answer, 1, 3);
    return rc;
}

DESFire::Error DESFire::getKeySettings(KeySettings1& settings1, KeySettings2& settings2)
{
    Bytes answer;
    const Error rc = desfireCommand(m_iso14443.get(), {0x45}, 3, answer);
    if (rc == None && answer.size() >= 3) {
        const uint8_t s = answer[1];
        // The low four bits become flags in the order KeySettings1 declares its fields, and the
        // high nibble becomes a number: 0x1F gives true four times and 1. Reordering those fields
        // would change their meaning here.
        settings1 = {(s & 0x01) != 0, (s & 0x02) != 0, (s & 0x04) != 0, (s & 0x08) != 0, uint8_t(s >> 4)};
        settings2.numberOfKeys = answer[2];
    }
    return rc;
}

DESFire::Error DESFire::deleteApplication(uint32_t aid)
{
    Bytes command{0xDA};
    // The identifier goes out as its low three bytes: 0x123456 makes the command DA 56 34 12.
    putLE(command, aid, 3);
    Bytes answer;
    return desfireCommand(m_iso14443.get(), command, 1, answer);
}

DESFire::Error DESFire::getCardUID(Bytes& uid)
{
    Bytes answer;
    const Error rc = desfireCommand(m_iso14443.get(), {0x51}, 5, answer);
    // Everything after the status is handed over as received, with no deciphering.
    if (rc == None)
        uid.assign(answer.begin() + 1, answer.end());
    return rc;
}

DESFire::Error DESFire::getFileIDs(Bytes& ids)
{
    Bytes answer;
    const Error rc = desfireCommand(m_iso14443.get(), {0x6F}, 1, answer);
    // An answer holding just the status leaves ids empty. Starting at begin() + 1 relies on
    // checkResponse giving None only when the minimum of one byte is present.
    if (rc == None)
        ids.assign(answer.begin() + 1, answer.end());
    return rc;
}

DESFire::Error DESFire::getVersion(Version& version)
{
    // Skips the status at a[0] and reads up to a[7], so it may be used only on parts that passed
    // the 8-byte check in the loop.
    auto info = [](const Bytes& a) {
        return Version::Info{a[1], a[2], a[3], a[4], a[5], a[6], a[7]};
    };
    Bytes hardware, software, last;
    // The first two frames must announce more (AF); a 00 there is no version.
    for (Bytes* part : {&hardware, &software}) {
        // 0x60 starts the command and 0xAF asks for the next part, so the exchanges must keep this
        // order with no other command in between.
        const Error rc = desfireCommand(m_iso14443.get(), {uint8_t(part == &hardware ? 0x60 : 0xAF)}, 8, *part);
        if (rc == None)
            return InvalidResponseSize;
        if (rc != AdditionalFrame)
            return rc;
        if (part->size() < 8)
            return InvalidResponseSize;
    }
    // The 15 bytes are the status, 7 of UID, 5 of batch, then week and year.
    const Error rc = desfireCommand(m_iso14443.get(), {0xAF}, 15, last);
    if (rc != None)
        return rc;
    if (last.size() < 15)
        return InvalidResponseSize;
    // The caller's object is first touched once all three frames have passed, so a failure leaves
    // it as it was.
    version.hardware = info(hardware);
    version.software = info(software);
    version.uid.assign(last.begin() + 1, last.begin() + 8);
    version.batch.assign(last.begin() + 8, last.begin() + 13);
    version.productionWeek = last[13];
    version.productionYear = last[14];
    return None;
}

DESFire::Error DESFire::changeKey(uint8_t keyNo, const Bytes& key)
{
    Bytes command;
    command.reserve(2 + key.size());
    command.push_back(0xC4);
    command.push_back(keyNo);
    // The key bytes go out as given, without enciphering, so the caller must supply them in the
    // form the card expects.
    command.insert(command.end(), key.begin(), key.end());
    Bytes answer;
    return desfireCommand(m_iso14443.get(), command, 1, answer);
}

// The SAM forwarders: without a SAM nothing was checked, which is a failure.
DESFire::Error DESFire::encipherData(Bytes& data, int offset)
{
    if (!m_sam)
        return samFailure(MifareSAM::NoSAM);
    // The SAM writes to a separate buffer, so data keeps its content on failure and is replaced
    // only on success.
    Bytes cipher;
    if (const int rc = m_sam->encipherData(data, cipher, offset); rc != MifareSAM::Success)
        return samFailure(rc);
    data = std::move(cipher);
    return None;
}

DESFire::Error DESFire::generateMAC(const Bytes& data, Bytes& mac)
{
    if (!m_sam)
        return samFailure(MifareSAM::NoSAM);
    if (const int rc = m_sam->generateMAC(data, mac); rc != MifareSAM::Success)
        return samFailure(rc);
    return None;
}

DESFire::Error DESFire::verifyMAC(const Bytes& data)
{
    if (!m_sam)
        return samFailure(MifareSAM::NoSAM);
    if (const int rc = m_sam->verifyMAC(data); rc != MifareSAM::Success)
        return samFailure(rc);
    return None;
}

} // namespace NFC
