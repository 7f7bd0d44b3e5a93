/*
 * Wraps payloads into escaped frames between flags, and runs received octets through a small state
 * machine that hands checked frames to a callback. Sending leaves the receive state alone, so a
 * frame can go out while another is half received.
 */
#include "hdlc.h"

#include "crc16.h"

void HDLC_init(HDLC_Context_t* ctx, HDLC_PutChar_t putChar, HDLC_FrameReceived_t frameReceived, void* user)
{
    ctx->putChar = putChar;
    ctx->frameReceived = frameReceived;
    ctx->user = user;
    HDLC_reset(ctx);
}

void HDLC_reset(HDLC_Context_t* ctx)
{
    ctx->escape = 0;
    ctx->length = 0;
    /* With 0 instead of 0xFFFF, a frame body that arrives without its opening flag fails the
       check. */
    ctx->crc = 0;
}

void HDLC_octetReceived(HDLC_Context_t* ctx, uint8_t byte)
{
    if (byte == HDLC_FLAG) {
        if (ctx->escape) {
            ctx->escape = 0; /* an escape right before a flag aborts the frame */
        } else if (ctx->length >= 2 && ctx->crc == HDLC_GOOD_FCS && ctx->frameReceived) {
            ctx->frameReceived(ctx->buffer, (uint16_t)(ctx->length - 2), ctx->user);
        }
        /* One flag may close a frame and open the next; a second flag finds length 0 and delivers
           nothing. */
        ctx->length = 0;
        ctx->crc = 0xFFFF;
        return;
    }
    if (ctx->escape) {
        ctx->escape = 0;
        byte ^= HDLC_ESCAPE_BIT;
    } else if (byte == HDLC_ESCAPE) {
        ctx->escape = 1;
        return;
    }
    ctx->buffer[ctx->length] = byte;
    ctx->crc = CRC16_update(ctx->crc, &byte, 1);
    if (++ctx->length > HDLC_BUFFER_SIZE - 1) {
        /* Overlong: start over with a spoiled check so that the closing
         * flag drops the frame. */
        ctx->length = 0;
        ctx->crc = (uint16_t)~ctx->crc;
    }
}

static void putEscaped(HDLC_Context_t* ctx, uint8_t byte)
{
    /* 0x7E goes out as 7D 5E, 0x7D as 7D 5D. */
    if (byte == HDLC_FLAG || byte == HDLC_ESCAPE) {
        ctx->putChar(HDLC_ESCAPE, ctx->user);
        byte ^= HDLC_ESCAPE_BIT;
    }
    ctx->putChar(byte, ctx->user);
}

void HDLC_transmit(HDLC_Context_t* ctx, const uint8_t* data, uint16_t length)
{
    if (!ctx->putChar)
        return;
    ctx->putChar(HDLC_FLAG, ctx->user);
    uint16_t crc = 0xFFFF;
    for (uint16_t i = 0; i < length; ++i) {
        crc = CRC16_update(crc, &data[i], 1);
        putEscaped(ctx, data[i]);
    }
    /* Run over data and this complement, the receiver's check ends at HDLC_GOOD_FCS. */
    const uint16_t fcs = (uint16_t)~crc;
    putEscaped(ctx, (uint8_t)(fcs & 0xFF));
    putEscaped(ctx, (uint8_t)(fcs >> 8));
    ctx->putChar(HDLC_FLAG, ctx->user);
}
