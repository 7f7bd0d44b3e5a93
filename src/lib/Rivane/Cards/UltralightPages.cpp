#include "Cards/UltralightPages.h"

#include "Common/NFCLog.h"
#include "String.h"

#include <optional>

namespace RFID::UltralightPages {

namespace {

Bytes pageAt(const Bytes& bytes, int index)
{
    Bytes page(4, 0);
    for (size_t i = 0; i < 4; ++i) {
        const size_t at = static_cast<size_t>(index) * 4 + i;
        if (at < bytes.size())
            page[i] = bytes[at];
    }
    return page;
}

} // namespace

void store(const CardReader& reader, Cache& cache, int start, int count, const Bytes& bytes)
{
    for (int i = 0; i < count; ++i) {
        const Bytes page = pageAt(bytes, i);
        cache[start + i] = page;
        reader.log(Log::Info, "[%04d] : %s", start + i, String::toHex(page).c_str());
    }
}

bool write(CardReader& reader, NFC::Ultralight& card, Cache& cache, int start, int count, const Bytes& bytes)
{
    for (int i = 0; i < count; ++i) {
        const int page = start + i;
        const Bytes data = pageAt(bytes, i);
        const auto cached = cache.find(page);
        if (cached != cache.end() && cached->second == data) {
            reader.log(Log::Info, "[%04d] : %s [SKIP]", page, String::toHex(data).c_str());
            continue;
        }
        const NFC::Ultralight::Error result = card.write(static_cast<uint8_t>(page), data);
        if (result != NFC::Ultralight::Error::None) {
            failedWrite(reader, cache, page, result);
            reader.setError("writePages", String::format("[%04d] : ERROR %s", page, NFC::Ultralight::errorToStr(result)));
            return false;
        }
        reader.log(Log::Info, "[%04d] : %s", page, String::toHex(data).c_str());
        reader.notePageWritten(page);
        cache[page] = data;
    }
    return true;
}

bool unanswered(NFC::Ultralight::Error result)
{
    using Error = NFC::Ultralight::Error;
    // A bad CRC may be the answer's: the card's verdict is not known.
    return result == Error::Timeout || result == Error::InvalidResponseSize || result == Error::InvalidCrc ||
           result == Error::Unknown;
}

void failedWrite(CardReader& reader, Cache& cache, int page, NFC::Ultralight::Error result)
{
    cache.erase(page);
    reader.noteChangeFailure(unanswered(result));
}

NFC::Ultralight::Error writePage(NFC::Ultralight& card, int page, const Bytes& data, bool secret)
{
    std::optional<NFC::Log::SecretScope> scope;
    if (secret)
        scope.emplace();
    return card.write(static_cast<uint8_t>(page), data);
}

} // namespace RFID::UltralightPages
