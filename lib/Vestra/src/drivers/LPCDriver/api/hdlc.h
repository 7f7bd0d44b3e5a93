#pragma once
/* Asynchronous HDLC-like byte framing: flag 0x7E, escape 0x7D (byte XOR
 * 0x20), FCS-16 low byte first. No heap, no threads; the receive buffer
 * lives in the context the caller owns. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HDLC_FLAG 0x7E
#define HDLC_ESCAPE 0x7D
#define HDLC_ESCAPE_BIT 0x20
#define HDLC_BUFFER_SIZE 256
#define HDLC_GOOD_FCS 0xF0B8

typedef void (*HDLC_PutChar_t)(uint8_t byte, void* user);
/* A good frame: its bytes without the two check bytes. */
typedef void (*HDLC_FrameReceived_t)(const uint8_t* frame, uint16_t length, void* user);

typedef struct {
    HDLC_PutChar_t putChar;
    HDLC_FrameReceived_t frameReceived;
    uint8_t escape;
    uint8_t buffer[HDLC_BUFFER_SIZE];
    uint16_t length;
    uint16_t crc;
    void* user;
} HDLC_Context_t;

void HDLC_init(HDLC_Context_t* ctx, HDLC_PutChar_t putChar, HDLC_FrameReceived_t frameReceived, void* user);
void HDLC_reset(HDLC_Context_t* ctx);
void HDLC_octetReceived(HDLC_Context_t* ctx, uint8_t byte);
void HDLC_transmit(HDLC_Context_t* ctx, const uint8_t* data, uint16_t length);

#ifdef __cplusplus
}
#endif
