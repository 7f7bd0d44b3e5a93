#pragma once
// Link layer of the IO board: joins the framing, the message codec and the
// serial device. The caller owns the context and the device; nothing here
// allocates or starts threads.
#include "api_message.h"
#include "hdlc.h"

#include "Mutex.h"

class SerialPort;

// Largest Size the receiving end takes: a receiver keeps at most 255 bytes
// between the flags, the two check bytes included, so a message sent longer
// would be dropped on arrival. The transmit buffer would hold 249.
#define API_MAX_SEND_SIZE (HDLC_BUFFER_SIZE - 1 - 2 - API_HEADER_SIZE)
// A frame as it goes on the line at worst: both flags, and every byte of the
// transmit buffer and of the check escaped.
#define API_FRAME_SIZE (2 + 2 * (HDLC_BUFFER_SIZE + 2))

typedef void (*API_MessageHandler_t)(API_Message_t* message, void* user);

struct API_Context_t {
    HDLC_Context_t hdlc;  // first: the context doubles as framing state
    uint8_t txBuffer[HDLC_BUFFER_SIZE];
    API_Message_t rxMessage;
    API_MessageHandler_t handler;
    void* user;
    SerialPort* dev;
    // The frame being emitted: the framing's output fills it byte by byte
    // and the whole frame goes to the device in one write.
    uint8_t txFrame[API_FRAME_SIZE];
    uint16_t txFrameLength;
    // Held while a frame is serialised and transmitted: a send and the
    // receive thread's short-frame reply share the buffer and the line.
    Mutex txLock;
};

// 1 when the device opened, else 0 (the reason stays in the SerialPort).
int API_init(API_Context_t* ctx, SerialPort* dev, const char* deviceName, int baud, API_MessageHandler_t handler,
             void* user);
void API_uninit(API_Context_t* ctx);
// Reads and decodes bytes until a read comes back empty; always -1.
int API_tick(API_Context_t* ctx);
// Feeds bytes that the owner read itself.
void API_receive(API_Context_t* ctx, const uint8_t* data, uint16_t length);
// The serialised length, or 0 when the receiver could not take the message
// (Size > 246): nothing reaches the line.
uint16_t API_send(API_Context_t* ctx, const API_Message_t* msg);
