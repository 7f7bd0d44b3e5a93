#pragma once
// The card's 29-byte records are bit strings described by tables: one field
// descriptor per field (identifier, width, kind, presence, sub-structure),
// and per record kind a link table that says into which slot of the decoded
// array of 32-bit values each field (and each repetition of it) goes. One
// walk over the descriptors decodes a record into its array or encodes the
// array back into the record.
#include <cstdint>
#include <vector>

constexpr int CalRecordBits = 232;
constexpr int CalRecordSize = 29;

enum class CalKind : uint8_t {
    Unsigned,
    Date,             // card day number
    PackedDate,       // shown in hexadecimal (YYYYMMDD as digits)
    DateTime,         // card second number
    Hex,
    InvertedDate,     // stored bit-inverted
    InvertedUnsigned, // stored bit-inverted
    Bitmap,           // presence bitmap, then its sub-structure
    ListCount,        // count, then that many repetitions of the sub-structure
    Embedded,         // no bits; the sub-structure follows in place
    ListStart,        // no bits; the sub-structure repeats until a list end
    Switch,           // selects one entry of its sub-structure
    ListEnd,
    Size,             // extra length of the next sized-data field
    SizedData,        // bytes
    Padding,          // fills up so that what follows ends at bit 232
};

enum class CalPresence : uint8_t { Always, ByBitmap };

struct CalField {
    int32_t id;
    int32_t width;
    CalKind kind;
    const char* name;
    CalPresence presence;
    const CalField* sub;
    uint8_t* buffer;
};

constexpr int32_t CalAnyOccurrence = -1;

struct CalLink {
    int32_t id;
    int32_t occurrence; // CalAnyOccurrence: every repetition
    int32_t slot;
    intptr_t last;      // last value decoded (byte arrays: their buffer)
};
using CalLinkTable = std::vector<CalLink>;

enum class CalDirection { Decode, Encode };

// Decoded array sizes.
constexpr int CalEnvValues = 7;
constexpr int CalHolderValues = 11;
constexpr int CalEventValues = 39;
constexpr int CalContractValues = 132;

// --- the dictionary ------------------------------------------------------------------------
const CalField* CalEnvStructure();
const CalField* CalHolderStructure();
const CalField* CalContractStructure();
const CalField* CalEventStructure();
const CalField* CalSpecialEventStructure();
const CalField* CalCounterValueStructure();
const CalField* CalCounterPeriodStructure();

const CalLinkTable& CalEnvLinks();
const CalLinkTable& CalHolderLinks();
const CalLinkTable& CalContractLinks();
const CalLinkTable& CalEventLinks();
const CalLinkTable& CalSpecialEventLinks();
const CalLinkTable& CalCounterLinks();

// --- the walk ---------------------------------------------------------------------------------
// A record that does not fit its description: a field passing bit 232, or a
// list that runs out of record before its end entry.
constexpr int CalCodecOverrun = -2;

// Decodes source into values, or encodes values into destination (which first
// receives a copy of source; bits from the end of the walk up to endBit, or
// to the end of the record when endBit is negative, are cleared). 0, -1 when
// a field has no link entry, or CalCodecOverrun; nothing is read or written
// past the record. The end position goes to *end.
int CalCodecWalk(const CalField* structure, int32_t* values, CalLinkTable& links, int startBit,
                 CalDirection direction, int endBit, const uint8_t* source, uint8_t* destination, int* end);
// The last decode met a contract to pass over (another version, location types 10..14).
bool CalCodecSkip();
void CalCodecResetLinks(CalLinkTable& links);
