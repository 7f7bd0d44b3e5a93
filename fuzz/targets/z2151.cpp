// The Z2151 serial protocol: a byte stream through the frame scanner, taken
// in the group sizes the input chooses, and every payload through the
// message decoder, whose items must encode back to the same payload.
#include "FuzzInput.h"

#include "Z2151/Message.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    const unsigned group = input.below(64) + 1;
    const std::vector<uint8_t> stream = input.rest();

    Z2151::FrameScanner scanner;
    size_t at = 0;
    while (at < stream.size()) {
        const size_t wanted = scanner.wanted();
        if (wanted == 0)
            fuzz::fail("the scanner wants no byte");
        const size_t take = std::min({wanted, size_t(group), stream.size() - at});
        const auto event = scanner.feed(stream.data() + at, take);
        at += take;
        if (event != Z2151::FrameScanner::Event::Frame)
            continue;
        const Z2151::Bytes& payload = scanner.payload();
        if (payload.size() > Z2151::Frame::MAX_PAYLOAD)
            fuzz::fail("a payload longer than the length field allows");
        Z2151::Message message;
        // The items survive encoding (the length fields may take their
        // shortest form, so compare after one round).
        if (message.deserialize(payload)) {
            const Z2151::Bytes encoded = message.serialize();
            Z2151::Message again;
            if (!again.deserialize(encoded) || again.serialize() != encoded)
                fuzz::fail("a message's items do not survive encoding");
        }
        for (int tag : message.tags()) {
            message.popInt(tag);
            message.popStr(tag);
        }
    }
    // The same bytes as one payload.
    Z2151::Message direct(stream);
    (void)direct.valid();
    return 0;
}
