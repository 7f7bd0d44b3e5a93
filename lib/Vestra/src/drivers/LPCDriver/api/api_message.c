/*
 * Converts between the message record and its wire bytes; the header fields are split and joined
 * byte by byte, so neither host byte order nor struct padding reaches the line.
 */
#include "api_message.h"

#include <string.h>

uint16_t API_message_serialise(const API_Message_t* msg, uint8_t* buffer)
{
    buffer[0] = msg->ID;
    buffer[1] = msg->Type;
    buffer[2] = msg->Error;
    buffer[3] = (uint8_t)(msg->SeqNo >> 8);
    buffer[4] = (uint8_t)msg->SeqNo;
    buffer[5] = (uint8_t)(msg->Size >> 8);
    buffer[6] = (uint8_t)msg->Size;
    memcpy(buffer + API_HEADER_SIZE, msg->Data, msg->Size);
    return (uint16_t)(API_HEADER_SIZE + msg->Size);
}

uint16_t API_message_deserialise(API_Message_t* msg, const uint8_t* buffer, uint16_t length)
{
    if (length < API_HEADER_SIZE)
        return 0;
    const uint16_t size = (uint16_t)(buffer[5] << 8 | buffer[6]);
    /* With length 11, a Size of 5 is refused, as 11 - 7 leaves 4 data bytes; the test bounds the
       copy below at both ends. */
    if (size > API_DATA_SIZE || size > length - API_HEADER_SIZE)
        return 0;
    msg->ID = buffer[0];
    msg->Type = buffer[1];
    msg->Error = buffer[2];
    msg->SeqNo = (uint16_t)(buffer[3] << 8 | buffer[4]);
    msg->Size = size;
    memcpy(msg->Data, buffer + API_HEADER_SIZE, size);
    return (uint16_t)(API_HEADER_SIZE + size);
}
