#pragma once
// The Calypso command set of the card library: card commands (ISO 7816-4 and
// Calypso) and the secure session with the SAM around them. Inside a
// session every command to the card and every good answer is also handed to
// the SAM, which keeps the session digest; the session is opened with a SAM
// challenge and closed with the SAM's and the card's signatures.
#include <cstdint>

// Fills the library's half of the coupler table (sessions, records, binary
// reads, counters, select, invalidation, SAM diversifier).
void calInstallCommands();

// Revision-3 cards (application type 20h..7Fh) take class 00h for 94h.
bool calIsRevision3();

// Card exchange: bytes received including the status word, or negative.
int calIsoTransceive(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int length, int expected,
                     const uint8_t* data, uint8_t* sw, uint8_t* out);
// A SAM command, re-activating the SAM once on -2 or 69 85; the payload and
// the status word count (payload + 2), or negative.
int calSamExchange(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, int length, const uint8_t* data,
                   uint8_t* sw, uint8_t* out, int outSize);
// The status word of the last card or SAM exchange.
const uint8_t* calLastSw();

int calReadRecord(int sfi, int record, int length, uint8_t* out);
int calReadBinary(int sfi, unsigned offset, unsigned length, uint8_t* out);
int calUpdateRecord(int sfi, int record, int length, const uint8_t* data);
int calWriteRecord(int sfi, int record, int length, const uint8_t* data);
int calAppendRecord(int sfi, int length, const uint8_t* data);
// Counter lowered by value; extra (5 bytes) is optional. The new value (3 bytes) in out.
int calDecrease(int sfi, int counter, int value, const uint8_t* extra, uint8_t* out);
// Modes: 8 by identifier, 4 by name (class 00h), 9, other: path 3F 0F + identifier.
// The answer (data and status word) goes to out; its length, bit 15 set for
// an invalidated application.
int calSelectFile(int mode, int file, const uint8_t* name, int nameLength, uint8_t* out);

// Mode 1 invalidates with a SAM signature, 3 rehabilitates, others plain.
int CalypsoInvalidate(int keyReference, int mode);
int CalypsoOpenSecuredSession(int keyIndex, int record, int keyReference);
int calOpenSecuredSession(int keyIndex, int sfi, int record, int keyReference, uint8_t* answer = nullptr);
int CalypsoCloseSession();
int calCloseSecuredSession();
int calSamSelectDiversifier(const uint8_t* serial, int length);
