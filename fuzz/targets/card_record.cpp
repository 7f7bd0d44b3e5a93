// The card record codec and the card byte codec under it, both ways: card
// bytes decoded into card data by a record of every field kind, and card
// data (texts as a broker client sends them) encoded into a record. A value
// that cannot be stored is refused with std::invalid_argument; any other
// exception, or a write past the record, is a fault.
#include "FuzzInput.h"

#include "Cards/RecordCodec.h"

#include <stdexcept>

namespace {

using RFID::records::Field;
using RFID::records::Kind;

const RFID::records::Record Sample{{
    {"u8", Kind::U8},
    {"u16", Kind::U16},
    {"u32", Kind::U32},
    {"time", Kind::Timestamp},
    {"date", Kind::Date},
    {"flags", Kind::Flags},
    {"text", Kind::Text, 8},
    {"used", Kind::Bool},
    {"spare", Kind::Reserved, 2},
    {"hex", Kind::Hex, 4},
    {"id", Kind::InstanceId, 7},
}, {{0, "blocked"}, {3, "student"}, {7, "test"}}};

// The bytes the fields above take, in their order.
constexpr size_t SampleSize = 1 + 2 + 4 + 4 + 2 + 1 + 8 + 1 + 2 + 4 + 7;

void encodeRefusing(const RFID::records::Lookup& lookup)
{
    try {
        const RFID::records::Bytes bytes = RFID::records::encode(SampleSize, Sample, "r/", lookup);
        if (bytes.size() != SampleSize)
            fuzz::fail("an encoded record of another size");
    } catch (const std::invalid_argument&) {
        // refused, naming the key
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const bool fromCard = input.byte() & 1;
    if (fromCard) {
        // A record read from a card: exactly its size.
        RFID::records::Bytes record = input.bytes(SampleSize);
        if (record.size() != SampleSize)
            return 0;
        VariantMap decoded;
        RFID::records::decode(record, Sample, "r/", decoded);
        encodeRefusing(RFID::records::lenient(decoded));
        return 0;
    }
    // Card data from a client: one text a line, field by field.
    VariantMap given;
    for (const Field& field : Sample.fields) {
        if (input.left() == 0)
            break;
        given[std::string("r/") + field.key] = Variant(input.line());
    }
    for (const char* flag : {"blocked", "student", "test"})
        if (input.left() > 0)
            given[std::string("r/flags/") + flag] = Variant(input.line());
    encodeRefusing(RFID::records::lenient(given));
    return 0;
}
