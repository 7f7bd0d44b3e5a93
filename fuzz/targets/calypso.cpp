// The Calypso record codec: a 29-byte record decoded by one of the card
// profile's structures from a start bit, then encoded back over itself.
// Decoding must end (a record that hung the codec is among the
// regressions), stay inside the record and the value array, and encoding
// the values just decoded must succeed.
#include "FuzzInput.h"

#include "calypso/Codec.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

struct Structure {
    const CalField* (*fields)();
    const CalLinkTable& (*links)();
};

const std::array<Structure, 7> Structures = {{
    {CalEnvStructure, CalEnvLinks},
    {CalHolderStructure, CalHolderLinks},
    {CalContractStructure, CalContractLinks},
    {CalEventStructure, CalEventLinks},
    {CalSpecialEventStructure, CalSpecialEventLinks},
    {CalCounterValueStructure, CalCounterLinks},
    {CalCounterPeriodStructure, CalCounterLinks},
}};

// As many values as the links place: exactly, so that a write past them is
// one a memory checker sees.
size_t valueCount(const CalLinkTable& links)
{
    int32_t highest = -1;
    for (const CalLink& link : links)
        highest = std::max(highest, link.slot);
    return size_t(highest + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const Structure& structure = Structures[input.below(Structures.size())];
    const int start = int(input.below(CalRecordBits));
    std::vector<uint8_t> record = input.bytes(CalRecordSize);
    if (record.size() != CalRecordSize)
        return 0;

    CalLinkTable links = structure.links();
    CalCodecResetLinks(links);
    std::vector<int32_t> values(valueCount(links));
    int end = 0;
    const int decoded = CalCodecWalk(structure.fields(), values.data(), links, start, CalDirection::Decode, -1,
                                     record.data(), nullptr, &end);
    (void)CalCodecSkip();
    if (decoded != 0)
        return 0;
    if (end < start || end > CalRecordBits)
        fuzz::fail("a decode ends outside the record");

    std::vector<uint8_t> encoded(CalRecordSize);
    CalCodecResetLinks(links);
    int encodedEnd = 0;
    if (CalCodecWalk(structure.fields(), values.data(), links, start, CalDirection::Encode, end, record.data(),
                     encoded.data(), &encodedEnd) < 0)
        fuzz::fail("values just decoded do not encode");
    return 0;
}
