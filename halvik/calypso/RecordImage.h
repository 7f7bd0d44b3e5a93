#pragma once
// What a transaction changed and what a card holds, for the back office and
// a technician: the record image (a compact byte image of the records that a
// transaction touched, at most 204 bytes of a 256-byte area) and the expert
// dump (a readable listing of the whole card, printed to the "tessamir"
// trace). Both work on the records and decoded values of the card being served.
#include <cstdint>

constexpr int CscRecordImageSize = 256;

struct CscRecordImage {
    uint32_t length = 0;
    uint8_t bytes[CscRecordImageSize] = {};
};

// The images of one command's result: a count, then room for two images.
struct CscImageList {
    uint32_t count = 0;
    CscRecordImage images[2];
};

// Transaction types of an image beside the validation actions 1, 2, 4 and 8.
enum : int { CscImageSale = 32, CscImageCancelBefore = 64, CscImageCancel = 128 };

// Builds the image of a contract and transaction type; always 0.
int CreateRecordImage(int contract, int type, uint8_t* image, int* length);
// Appends an image to a list that has room left (nothing without a list).
void CscImageAppend(CscImageList* list, int contract, int type);
// The saved-events buffer: event log records 1 and 2 at TEST LAST EVENT, the
// cancelled event after a cancellation inside WRITE VALIDATION.
void SaveEventsForRecordImage();
void SaveCancelEventForRecordImage();
const uint8_t* CscSavedEvents(); // 62 bytes

// READ ALL CONTENT: the full read (0, 10, 4 or a negative read result), then
// the dump when it gives 0.
int CscReadAllContent();
void CscExpertContenu();
void CscExpertEvent(const int32_t* event, int number);
void CscExpertContract(int pointer);
