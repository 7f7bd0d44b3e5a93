#pragma once
// Page handling shared by the Ultralight reader bases: a cache of the bytes
// last read from or written to each page, and a page-range write that sends
// only the pages whose bytes differ from the cache.
#include "Protocols/Ultralight.h"
#include "RFIDCardReader.h"

#include <cstdint>
#include <map>
#include <vector>

namespace RFID::UltralightPages {

using Bytes = std::vector<uint8_t>;
using Cache = std::map<int32_t, Bytes>;

// Stores `count` pages from `start` on, 4 bytes a page from `bytes`, logging each.
void store(const CardReader& reader, Cache& cache, int start, int count, const Bytes& bytes);

// Writes `count` pages from `start` on; on a refused page reports
// "writePages" / "[%04d] : ERROR <text>" through the reader and stops. A
// buffer shorter than count * 4 bytes is completed with zero bytes.
// A page whose write failed leaves the cache (see failedWrite).
bool write(CardReader& reader, NFC::Ultralight& card, Cache& cache, int start, int count, const Bytes& bytes);

// A WRITE went out and no valid answer came back: the card may hold the
// new bytes.
bool unanswered(NFC::Ultralight::Error result);

// After a failed WRITE of a page: the cache no longer knows the page (the
// card may hold either bytes), and the reader learns whether the failure
// leaves the write's outcome unknown.
void failedWrite(CardReader& reader, Cache& cache, int page, NFC::Ultralight::Error result);

// One WRITE of a page outside the cache; a secret page (password, PACK,
// key) is masked in the frame log.
NFC::Ultralight::Error writePage(NFC::Ultralight& card, int page, const Bytes& data, bool secret);

} // namespace RFID::UltralightPages
