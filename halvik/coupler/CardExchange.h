#pragma once
// The card side of the coupler layer: a card command becomes a frame for the
// registered coupler and the card's answer is awaited within the card's frame
// waiting time. For couplers that pass raw frames the host also runs the ISO
// 14443-4 block protocol or the Innovatron protocol, with their CRCs; the
// coupler's table (prologue size, second prologue size, CRC mode, host-side
// processing) says how much of this the host does.
#include <cstdint>

// Word 72 of the coupler table: writes the block prologue of a frame whose
// payload is dataLength bytes (CscHostProcessing is the library's own).
using CscProcessingFn = int (*)(uint8_t* prologue, int dataLength);
int CscHostProcessing(uint8_t* prologue, int dataLength);

// Command to the card (class, instruction, P1, P2, length, data): the coupler
// write result, -4 without a card route or write.
int CscCardSend(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int length, const uint8_t* data);
int CscCardResend();
// The card's answer: payload bytes (data and status word), or -1.
int CscCardReceive(uint8_t* sw, int* swLength, uint8_t* data, int* dataLength);

int piccSend(const uint8_t* frame, int length);
int piccResp(uint8_t* sw, int* swLength, uint8_t* data, int* dataLength);

// CRC of ISO/IEC 14443-3 by the coupler's CRC mode (1, 3: CRC_A; 2, 4:
// CRC_B), appended least significant byte first. Crc_Add gives the new
// length; Crc_Check 0 when the bytes at position match, -1 otherwise.
uint16_t CscCrc(int mode, const uint8_t* buffer, int length);
int Crc_Add(uint8_t* buffer, int length);
int Crc_Check(const uint8_t* buffer, int length, int position);

// 2: try again; anything else: give up.
int LowCard_Error(int count, int kind);

// --- ISO 14443-4 block protocol ----------------------------------------------------------
void isob_init(int cid);
// 0 or 3 go on, 1 fail, 2 wait again (multiplier out for a waiting-time extension).
int IsoProcessing(const uint8_t* answer, int* multiplier, int length);
int IsoProcessingError(int count, int kind);
int IsoChaining(const uint8_t* data, int length);

int isoBuildReqb(uint8_t* out);
int isoBuildRats(uint8_t* out);
int isoBuildAttrib(uint8_t* out, const uint8_t* pupi);
int isoBuildIBlock(uint8_t* out, const uint8_t* data, int length, bool more);
int isoBuildRAck(uint8_t* out);
int isoBuildRNak(uint8_t* out);
int isoBuildDeselect(uint8_t* out);

// --- Innovatron --------------------------------------------------------------------------------
int InnoProcessing(const uint8_t* answer, int length);
int InnoProcessingError(int count, int kind);
int innoBuildGenericCall(uint8_t* out);
int innoBuildAttribute(uint8_t* out, const uint8_t* id);
int innoBuildReceiveReady(uint8_t* out);
int innoBuildCommand(uint8_t* out, const uint8_t* data, int length);
