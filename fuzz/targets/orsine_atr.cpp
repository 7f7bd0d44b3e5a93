// A contact card's Answer-To-Reset: decoded, printed with the meaning of
// every character, and encoded back; a whole ATR decodes to the same
// characters again.
#include "ATR.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    NFC::ATR atr(bytes);
    atr.print();
    (void)atr.levels();
    if (!atr.valid())
        return 0;
    const std::vector<uint8_t> encoded = atr.encode();
    NFC::ATR again(encoded);
    if (!again.valid() || again.encode() != encoded || again.TA != atr.TA || again.TB != atr.TB ||
        again.TC != atr.TC || again.TD != atr.TD || again.historical != atr.historical)
        fuzz::fail("a whole ATR does not decode to itself");
    return 0;
}
