#include "api.h"

#include "api_serial.h"

#include <cassert>
#include <cstring>
#include <mutex>

namespace {

// The framing's output: collects the frame, which transmitLocked flushes.
void writechar(uint8_t byte, void* user)
{
    auto* ctx = static_cast<API_Context_t*>(user);
    if (ctx->txFrameLength < sizeof ctx->txFrame)
        ctx->txFrame[ctx->txFrameLength++] = byte;
}

// Caller holds txLock. One write per frame: a system call per byte cost the
// board service most of its time per request.
uint16_t transmitLocked(API_Context_t* ctx, const API_Message_t* msg)
{
    const uint16_t length = API_message_serialise(msg, ctx->txBuffer);
    ctx->txFrameLength = 0;
    HDLC_transmit(&ctx->hdlc, ctx->txBuffer, length);
    if (ctx->txFrameLength > 0 && ctx->dev)
        API_serial_writeBytes(ctx->dev, ctx->txFrame, ctx->txFrameLength);
    ctx->txFrameLength = 0;
    return length;
}

void frameReceived(const uint8_t* frame, uint16_t length, void* user)
{
    auto* ctx = static_cast<API_Context_t*>(user);
    if (length < API_HEADER_SIZE) {
        API_Message_t reply{};
        reply.ID = 0xFF;
        reply.Type = API_TYPE_RESPONSE;
        reply.Error = API_ERROR_MALFORMED;
        std::lock_guard<Mutex> lock(ctx->txLock);
        transmitLocked(ctx, &reply);
        return;
    }
    // A frame whose Size promises more bytes than it holds is dropped.
    if (API_message_deserialise(&ctx->rxMessage, frame, length) == 0)
        return;
    if (ctx->handler)
        ctx->handler(&ctx->rxMessage, ctx->user);
}

void clearBuffers(API_Context_t* ctx)
{
    std::memset(ctx->txBuffer, 0, sizeof ctx->txBuffer);
    std::memset(&ctx->rxMessage, 0, sizeof ctx->rxMessage);
    ctx->txFrameLength = 0;
}

} // namespace

int API_init(API_Context_t* ctx, SerialPort* dev, const char* deviceName, int baud, API_MessageHandler_t handler,
             void* user)
{
    assert(handler);
    assert(dev);
    std::lock_guard<Mutex> lock(ctx->txLock);
    ctx->dev = dev;
    ctx->handler = handler;
    ctx->user = user;
    clearBuffers(ctx);
    HDLC_init(&ctx->hdlc, writechar, frameReceived, ctx);
    return API_serial_open(dev, deviceName, baud, 8, 1, 0);
}

void API_uninit(API_Context_t* ctx)
{
    // Under the transmit lock, so that no frame is half written to a
    // descriptor that is being closed.
    std::lock_guard<Mutex> lock(ctx->txLock);
    if (ctx->dev)
        API_serial_close(ctx->dev);
    HDLC_reset(&ctx->hdlc);
    clearBuffers(ctx);
}

int API_tick(API_Context_t* ctx)
{
    for (int byte; (byte = API_serial_read(ctx->dev)) >= 0;)
        HDLC_octetReceived(&ctx->hdlc, uint8_t(byte));
    return -1;
}

void API_receive(API_Context_t* ctx, const uint8_t* data, uint16_t length)
{
    for (uint16_t i = 0; i < length; ++i)
        HDLC_octetReceived(&ctx->hdlc, data[i]);
}

uint16_t API_send(API_Context_t* ctx, const API_Message_t* msg)
{
    if (msg->Size > API_MAX_SEND_SIZE)
        return 0;
    std::lock_guard<Mutex> lock(ctx->txLock);
    return transmitLocked(ctx, msg);
}
