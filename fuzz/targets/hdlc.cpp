// The IO board's link: bytes from the line through the HDLC deframer, each
// good frame through the message decoder, and a decoded message back
// through the encoder and framer, which must give the same frame again.
#include "FuzzInput.h"

#include "api/api_message.h"
#include "api/hdlc.h"

#include <cstring>
#include <vector>

namespace {

struct Link {
    HDLC_Context_t receiver{};
    HDLC_Context_t echo{};
    std::vector<uint8_t> line;        // what the echo framer wrote
    std::vector<uint8_t> echoedFrame; // what the echo deframer took from it
};

void keepByte(uint8_t byte, void* user)
{
    static_cast<Link*>(user)->line.push_back(byte);
}

void ignoreByte(uint8_t, void*) {}

void echoed(const uint8_t* frame, uint16_t length, void* user)
{
    static_cast<Link*>(user)->echoedFrame.assign(frame, frame + length);
}

void received(const uint8_t* frame, uint16_t length, void* user)
{
    auto* link = static_cast<Link*>(user);
    API_Message_t message;
    std::memset(&message, 0, sizeof message);
    const uint16_t used = API_message_deserialise(&message, frame, length);
    if (used == 0)
        return;
    if (used > length || message.Size > API_DATA_SIZE)
        fuzz::fail("a decoded message is larger than its frame");
    uint8_t buffer[7 + API_DATA_SIZE];
    const uint16_t written = API_message_serialise(&message, buffer);
    if (written != used || std::memcmp(buffer, frame, used) != 0)
        fuzz::fail("a message does not encode back to its bytes");
    // Framed and deframed again, the message comes out unchanged.
    link->line.clear();
    link->echoedFrame.clear();
    HDLC_transmit(&link->echo, buffer, written);
    for (uint8_t byte : link->line)
        HDLC_octetReceived(&link->echo, byte);
    if (link->echoedFrame != std::vector<uint8_t>(buffer, buffer + written))
        fuzz::fail("a framed message does not deframe to itself");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Link link;
    HDLC_init(&link.receiver, ignoreByte, received, &link);
    HDLC_init(&link.echo, keepByte, echoed, &link);
    for (size_t i = 0; i < size; ++i)
        HDLC_octetReceived(&link.receiver, data[i]);
    return 0;
}
