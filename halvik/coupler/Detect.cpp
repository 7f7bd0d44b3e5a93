// Card detection and application selection: asks the coupler for a card,
// tells a new card from one still in the field, types it and selects its
// ticketing application.
#include "coupler/Coupler.h"
#include "coupler/DetectedCard.h"
#include "coupler/SamSlots.h"

#include "calypso/Trace.h"

#include <cstdio>
#include <cstring>

// The trace macro hands over the name of the calling function, so it has to stay a macro; inside a
// helper function __func__ would name the helper.
#define DFT(...) CscTrace("morvask", "DFT", __func__, 0, 1, __VA_ARGS__)

namespace {

// With both ids zero, the next card compares as new even if it is the same one, and the next -1
// from the reader counts as a loss at once.
void clearLast()
{
    CscIdClear(card().LastAtrId);
    CscIdClear(card().LastSerial);
}

// The three values are bases. For an Innovatron card typeInnovatron later ORs a key byte into each
// low byte; for an ISO B card they stay as set here.
void setTransportFiles(uint16_t a, uint16_t b, uint16_t c)
{
    card().SessionParam[0] = a;
    card().SessionParam[1] = b;
    card().SessionParam[2] = c;
}

void setStructure(uint8_t name, uint8_t contracts, uint8_t second)
{
    card().CardName = name;
    card().NbContracts = contracts;
    card().NbStructure2 = second;
}

// An Innovatron card typed by its detection answer; 1, or -1 on failure.
int typeInnovatron()
{
    DFT("CscCoupleurCardTypeInnovatron");
    CscCrdDetect& c = card();
    setTransportFiles(0x2100, 0x2700, 0x3000);
    const int start = c.StartIndex;
    // The furthest byte read below is Answer[start + 18], the status byte, so this one check
    // covers the whole typing.
    if (start + 18 >= CscAnswerAreaSize)
        return -1;
    c.CrdAppliType = c.Answer[start + 7];
    c.CrdStructure = c.Answer[start + 8];
    c.cardType = c.Answer[start + 9];
    c.cardStatus = 0;
    c.CardState = 1;
    const char* serial = CscIdToText(c.Serial);
    switch (c.CrdAppliType) {
    case 0x01:
    case 0x81:
        if (c.CrdStructure == 2) {
            DFT("-> CD97 struct2 %s", serial);
            setStructure(5, 8, 6);
        } else if (c.CrdStructure == 3) {
            DFT("-> CD97 struct3 %s", serial);
            setStructure(5, 5, 3);
        } else {
            DFT("--ERR CD97 Struture %d non reconnue", c.CrdStructure);
            return -1;
        }
        break;
    case 0x03:
        if (c.CrdStructure == 2)
            DFT("-> GTML Struct GTML2 %s", serial);
        else
            DFT("-> GTML %s", serial);
        setStructure(2, 4, 3);
        break;
    case 0x04: c.CardName = 3; break;
    case 0x06: setStructure(2, 4, 3); break;
    case 0x07: setStructure(13, 8, 6); break;
    default: return -1;
    }
    // Bit 0 set ends the typing early but still counts as success: the caller learns of it from
    // cardStatus 1 and CardState 2. No file is selected then, so SessionParam keeps its bare bases
    // and no SAM is chosen.
    const uint8_t mfStatus = c.Answer[start + 18];
    DFT("startAtr %d MFStatus %X", start, mfStatus);
    if (mfStatus & 0x01) {
        c.cardStatus = 1;
        c.CardState = 2;
        return 1;
    }
    uint8_t answer[64] = {};
    const int got = CscCoupleurInnoSelect(0x2000, 8, answer);
    if ((got & 0x7FFF) <= 18)
        return -1;
    // Three bytes of the transport file's answer complete its key references.
    c.SessionParam[0] |= answer[10];
    // The low byte of each base is zero, so the OR simply puts the key byte there: 0x2700 with
    // 0x7E gives 0x277E.
    c.SessionParam[1] |= answer[11];
    c.SessionParam[2] |= answer[12];
    // Finds the slot whose key table holds KIF 0x30 with this KVC and selects it ahead of the
    // diversifier call below. Without such a slot the card is refused.
    if (CscCoupleurSelectSamKif30(answer[12]) < 0) {
        DFT("No SAM Found  for kvc %x ", answer[12]);
        return -1;
    }
    CscCoupleurSamSelectDiversifier(c.Serial, 8);
    DFT("Status DF transport %X %04x,%04x,%04x", answer[7], c.SessionParam[0], c.SessionParam[1], c.SessionParam[2]);
    // A set bit 0 does not fail the typing: the function still returns 1, and CardState 2 with
    // cardStatus 2 tells the caller about the status.
    if (answer[7] & 0x01) {
        DFT("CARTE %s : Statut invalide", CscIdToText(c.Serial));
        c.CardState = 2;
        c.cardStatus = 2;
    }
    return 1;
}

} // namespace

// Picks the driver operation by the CardType of the last detection. Types other than 2 and 5 are
// just traced, a missing operation is skipped, and the result is 0 in each case.
int CscCoupleurEndCard()
{
    DFT("CscCoupleur EndCard");
    switch (card().CardType) {
    case 2:
        if (cfgCoupleur.Ops.EndCardIsoB)
            cfgCoupleur.Ops.EndCardIsoB();
        break;
    case 5:
        if (cfgCoupleur.Ops.EndCardInno)
            cfgCoupleur.Ops.EndCardInno();
        break;
    default: DFT("default CscCoupleur EndCard UNKNOW CARD"); break;
    }
    return 0;
}

// Turns the driver's detection code into the coupler's own answer, testing -3, -1, -5, 0 and the
// other negatives in that order; a positive code goes on to the redetection test and the typing.
// LastAtrId, LastSerial and LostDetections carry over from call to call and decide whether a card
// is new, still there or lost.
int CscCoupleurCardIsPresent(int kind)
{
    if (!(cfgCoupleur.state & CscStateOpen)) {
        DFT("Coupleur not open");
        return CscDetectNotOpen;
    }
    if (cfgCoupleur.state & CscStateSearchStopped) {
        DFT("Stop search");
        return CscDetectStopped;
    }
    CscCrdDetect& c = card();
    c.DetectKind = uint8_t(kind);
    const int result = cfgCoupleur.Ops.Detect ? cfgCoupleur.Ops.Detect(&c, kind) : -3;
    if (result == -3)
        return CscDetectReaderFailed;
    if (result == -1) {
        ++cfgCoupleur.LostDetections;
        // Up to four misses in a row are tolerated while a last card is known: misses 1 to 4
        // answer CscDetectAgain, the fifth forgets the card and answers CscDetectLost. With no
        // last card the first miss is already a loss.
        if (cfgCoupleur.LostDetections > 4 || CscIdIsZero(c.LastAtrId)) {
            DFT("LOST %d", cfgCoupleur.LostDetections);
            CscIdClear(c.LastAtrId);
            CscIdClear(c.LastSerial);
            cfgCoupleur.LostDetections = 0;
            return CscDetectLost;
        }
        // The first text is copied out before CscIdToText runs again, so the trace shows both ids
        // even if that function reuses its buffer.
        char atr[24];
        std::snprintf(atr, sizeof atr, "%s", CscIdToText(c.LastAtrId));
        DFT("Redetect once %s || %s", atr, CscIdToText(c.Serial));
        CscIdCopy(c.LastSerial, c.Serial);
        CscSleepMs(10);
        return CscDetectAgain;
    }
    // Getting here means the reader answered something other than -3 or -1, which breaks the run
    // of misses.
    cfgCoupleur.LostDetections = 0;
    DFT("AtrId %s", CscIdToText(c.AtrId));
    DFT("LastAtrId %s", CscIdToText(c.LastAtrId));
    DFT("Serial %s", CscIdToText(c.Serial));
    DFT("LastSerial %s", CscIdToText(c.LastSerial));
    DFT("Type %d", c.CardType);
    DFT("Name %d", c.CardName);
    // Leaves before the ids are cleared further down, so the last card stays known after a -5.
    if (result == -5)
        return CscDetectOtherError;
    // The last ids stay as they are, so a card seen again after a 0 can still be recognised as the
    // same one.
    if (result == 0) {
        CscCoupleurSetLastError(0);
        return 0;
    }
    if (result < 0) {
        if (!CscIdIsZero(c.LastAtrId)) {
            DFT("Reset LastAtrId res=%x", unsigned(result));
            clearLast();
        }
        // Code -2 on a reader with capability bit 1 set means the SAMs must be activated again. A
        // slot that cannot be selected is marked and passed over so that the others still get
        // their turn; slot 3, for instance, sets bit 2, value 4.
        if (result == -2 && (cfgCoupleur.Ops.Capabilities & 2)) {
            DFT("Refaire l'activate du SAM si sam et coupleur sont sur la meme board");
            cfgCoupleur.state |= CscStateSamsOpened;
            for (int slot = 1; slot <= cfgCoupleur.NbSamSlots; ++slot) {
                if (CscCoupleurSelectSamSlot(slot) < 0) {
                    DFT("Error select SAM");
                    cfgCoupleur.SamFailed |= 1u << (slot - 1);
                    continue;
                }
                CscCoupleurActivateSam(slot);
            }
        }
        CscCoupleurSetLastError(0);
        return CscDetectOtherError;
    }
    DFT("EHP (detection)");
    // For kind 0 a matching AtrId or a matching serial is enough to call it the same card. Zero
    // ids are left out because two cleared ids would compare equal and a new card without a serial
    // would pass for the old one. Other kinds skip this test and take the card as new.
    if (kind == 0 && ((!CscIdIsZero(c.AtrId) && CscIdCompare(c.AtrId, c.LastAtrId) == 0) ||
                      (!CscIdIsZero(c.Serial) && CscIdCompare(c.Serial, c.LastSerial) == 0))) {
        DFT("Redetect %s", CscIdToText(c.Serial));
        CscCoupleurEndCard();
        CscSleepMs(50);
        return CscDetectAgain;
    }
    int answer;
    // ISO cards get just a neutral state here and are typed once their application is selected; an
    // Innovatron card is typed and has its transport file selected at once.
    switch (c.CardType) {
    case 1:
    case 2:
        DFT("CscCoupleurCardTypeISO");
        c.CardState = 1;
        c.cardStatus = 0;
        c.CardName = 0;
        if (cfgCoupleur.IsoDetectDelay > 0)
            CscSleepMs(cfgCoupleur.IsoDetectDelay);
        answer = 1;
        break;
    case 5:
        // A failed typing forgets the last ids, so the same card is tried afresh on the next call
        // instead of being reported as redetected.
        if (typeInnovatron() < 0) {
            clearLast();
            CscCoupleurSetLastError(0);
            return CscDetectBadInnovatron;
        }
        answer = 1;
        break;
    default: answer = -1; break;
    }
    // Stored after the typing and also for an unknown CardType, which answers -1: the next call
    // with kind 0 will then see that card as a redetection.
    CscIdCopy(c.LastAtrId, c.AtrId);
    CscIdCopy(c.LastSerial, c.Serial);
    DFT("AFter card type res ok");
    DFT("\tAtrId %s", CscIdToText(c.AtrId));
    DFT("\tSerial %s", CscIdToText(c.Serial));
    DFT("Type %d", c.CardType);
    CscCoupleurSetLastError(0);
    return answer;
}

namespace {

// The select answer lands in card().Answer and the raw result is returned. Its low 15 bits are the
// length and bit 15 is a status flag that selectIsoB reads: 0x8026 means 38 bytes with the flag
// set. A length of zero is a failure.
int selectByName(const uint8_t* name, int length)
{
    if (cfgCoupleur.AppliKind == 5)
        card().CrdAppliType = 9;
    const int got = CscCoupleurInnoSelectAppli(card().Answer, 4, card().Answer, name, length);
    if (got < 0 || (got & 0x7FFF) == 0) {
        DFT("Erreur Select appli  len_select %d", got);
        return -1;
    }
    return got;
}

// The selection is sent for each application kind, but the card is accepted for AppliKind 5 alone,
// where its AtrId also serves as its serial.
int selectIsoA(const uint8_t* name, int length)
{
    DFT("CscCoupleurSelectAppliIsoA");
    if (selectByName(name, length) < 0)
        return -1;
    if (cfgCoupleur.AppliKind != 5)
        return -1;
    CscIdCopy(card().Serial, card().AtrId);
    DFT("CscCoupleurLastSupport() %d", card().CardType);
    return 0;
}

// Position of the application serial number (tag C7, 8 bytes) in a select answer.
int serialNumberAt(const uint8_t* answer, int length)
{
    // The bound leaves room for tag, length byte and eight serial bytes: in an answer of 38 bytes
    // the last position tried is 28.
    for (int i = 0; i + 10 <= length; ++i)
        if (answer[i] == 0xC7 && answer[i + 1] == 0x08)
            return i + 2;
    return -1;
}

int selectIsoB(const uint8_t* name, int length)
{
    DFT("CscCoupleurSelectAppliIsoB");
    const int got = selectByName(name, length);
    if (got < 0)
        return -1;
    CscCrdDetect& c = card();
    if (cfgCoupleur.AppliKind == 5) {
        CscIdCopy(c.Serial, c.AtrId);
        return 0;
    }
    // Type fields are counted from the end of the answer: with 38 bytes they are Answer[31],
    // Answer[32] and Answer[35]. Fewer than 7 bytes would put the first index below zero.
    const int n = got & 0x7FFF;
    if (n < 7)
        return -1;
    c.CrdAppliType = c.Answer[n - 7];
    c.CrdStructure = c.Answer[n - 6];
    c.cardType = c.Answer[n - 3];
    const int at = serialNumberAt(c.Answer, n);
    // Takes the last four of the eight serial bytes. When the tag is absent, Serial keeps what it
    // held before.
    if (at >= 0)
        CscIdCopyRight(c.Serial, c.Answer + at + 4, 4);
    switch (cfgCoupleur.AppliKind) {
    case 2: setTransportFiles(0x4100, 0x4700, 0x5000); break;
    case 4: setTransportFiles(0, 0, 0); break;
    case 1:
    case 3: setTransportFiles(0x2100, 0x2700, 0x3000); break;
    default: DFT("Erreur application to select %d", cfgCoupleur.AppliKind); return -1;
    }
    CscCoupleurSamSelectDiversifier(c.Serial, 8);
    // Bit 15 of the select result marks the card's status but does not stop the selection; the
    // structure is still worked out below.
    if (got & 0x8000) {
        DFT("CARTE %s : Statut invalide", CscIdToText(c.Serial));
        c.CardState = 2;
        c.cardStatus = 2;
    }
    const char* serial = CscIdToText(c.Serial);
    switch (c.CrdAppliType) {
    case 0x01:
    case 0x11:
    case 0x13:
    case 0x81:
        DFT("Card->CrdStructure %x", c.CrdStructure);
        switch (c.CrdStructure) {
        case 0x02: DFT("-> CD97 struct2 %s", serial); setStructure(5, 8, 6); break;
        case 0x03: DFT("-> CD97 struct3 %s", serial); setStructure(5, 5, 3); break;
        case 0xC2: DFT("-> CD97 MPP %s", serial); setStructure(5, 1, 0); break;
        case 0xE1: DFT("-> CD97 MPP2 %s", serial); setStructure(5, 1, 0); break;
        default: DFT("Erreur card structure"); return -1;
        }
        break;
    case 0x07:
    case 0xFF:
        DFT("-> CD21 %s", serial);
        setStructure(13, 8, 6);
        break;
    default: DFT("Erreur Card->CrdAppliType %d", c.CrdAppliType); return -1;
    }
    DFT("CscCoupleurLastSupport() %d", c.CardType);
    std::fflush(stdout);
    return 0;
}

} // namespace

// Dispatches on the detected CardType. An Innovatron card, type 5, ends in the default branch with
// -1, its transport file having been selected during detection.
int CscCoupleurSelectApplication(const uint8_t* name, int length)
{
    DFT("support : %d : %d", card().CardType, cfgCoupleur.AppliKind);
    int result;
    switch (card().CardType) {
    case 1: result = selectIsoA(name, length); break;
    case 2: result = selectIsoB(name, length); break;
    default: DFT("====SELECT APPLI unknow"); result = -1; break;
    }
    DFT("====SELECT APPLI res %d", result);
    return result;
}
