#pragma once
/* The IO-board link's message record and its wire form: ID, Type, Error,
 * SeqNo (big-endian), Size (big-endian), then Size data bytes. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define API_HEADER_SIZE 7
#define API_DATA_SIZE 252

typedef enum {
    API_TYPE_REQUEST = 0,
    API_TYPE_RESPONSE = 1,
    API_TYPE_INDICATION = 2,
} API_MessageType_t;

typedef enum {
    API_ERROR_NONE = 0,
    API_ERROR_MALFORMED = 2,
} API_MessageError_t;

/* Type and Error hold the API_MessageType_t and error codes as the bytes
 * they are on the line, so that any code the board sends survives intact. */
typedef struct {
    uint8_t ID;
    uint8_t Type;
    uint8_t Error;
    uint16_t SeqNo;
    uint16_t Size;
    uint8_t Data[API_DATA_SIZE];
} API_Message_t;

/* Writes 7 + Size bytes (Size must not exceed API_DATA_SIZE); returns that length. */
uint16_t API_message_serialise(const API_Message_t* msg, uint8_t* buffer);

/* Decodes `length` received bytes. Returns 7 + Size, or 0 (msg untouched)
 * when the bytes cannot hold a header or fewer data bytes follow it than
 * Size announces. Bytes beyond 7 + Size are ignored. */
uint16_t API_message_deserialise(API_Message_t* msg, const uint8_t* buffer, uint16_t length);

#ifdef __cplusplus
}
#endif
