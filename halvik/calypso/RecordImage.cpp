#include "calypso/RecordImage.h"

#include "calypso/CardAccess.h"
#include "calypso/Rules.h"
#include "calypso/Sale.h"
#include "calypso/Trace.h"
#include "calypso/Utils.h"
#include "coupler/Coupler.h"

#include <cstring>

#define DFT(...) CscTrace("tessamir", "DFT", __func__, 0, 1, __VA_ARGS__)
#define DFTN(name, ...) CscTrace("tessamir", "DFT", name, 0, 1, __VA_ARGS__)

using namespace IsrSlot;

namespace {

constexpr int RecordSize = CalRecordSize;
constexpr int BlockSize = 2 + RecordSize;
constexpr int HeaderSize = 13;
constexpr int SavedSize = 2 * BlockSize;

uint8_t g_saved[SavedSize];

uint32_t cardInfo(int item)
{
    uint32_t value = 0;
    CscCoupleurGetInfo(item, &value);
    return value;
}

int transactionCode(int type)
{
    switch (type) {
    case 1:
    case 2:
    case 4:
    case 8: return 23;
    case CscImageSale: return 22;
    case CscImageCancelBefore: return 53;
    case CscImageCancel: return 52;
    default:
        DFTN("CreateRecordImage", "Type of transaction not treated");
        DFTN("CreateRecordImage", "-CODE A TERMINER l:%i %s", 109, "csc/recordimage");
        return 0;
    }
}

// Counter block value: after the debit for a listed contract, else as decoded.
int32_t counterValue(int pointer)
{
    if (pointer < 1 || pointer > 8)
        return 0;
    const int32_t* c = g_IsrCard.contracts[pointer];
    const int kind = (c[CtTariff] >> 6) & 7;
    if (kind < 1 || kind > 3)
        return 0;
    if (const CscValidItem* item = ContractsValidFind(pointer))
        return item->newCounterValue;
    return kind == 1 ? c[7] : c[CtCounterValue];
}

// --- name tables of the dump ---------------------------------------------------------------------

template <size_t N>
const char* named(const char* const (&table)[N], int value, const char* beyond)
{
    return value >= 0 && size_t(value) < N ? table[value] : beyond;
}

const char* const Transport[] = {"RFU", "TRANSPORT ONLY", "PARKING ONLY", "TRANSPORT AND PARKING", "UNSPECIFIED"};
const char* const Circumstance[] = {"UNSPECIFIED", "ENTRY", "EXIT", "PASSAGE", "CONTROL", "TEST",
                                    "INTERCHANGE ENTRY", "INTERCHANGE EXIT", "RFU", "CANCELLATION", "RFU", "RFU",
                                    "LOADING IMMEDIATE", "LOADING", "ISSUING", "INVALIDATION"};
const char* const CounterKind[] = {"NOT USED", "DATE/JOURNEY", "TOKENS", "MONETARY"};
const char* const ContractType[] = {"RESERVED", "ONE TIME/MULTI RIDE", "SEASON PASS", "TRANSFER TICKET",
                                    "FREE CERTIFICATE", "PARK/RIDE SEASON PASS", "STORED VALUE",
                                    "ONE TIME/MULTI RIDE"};
const char* const RestrictTime[] = {"NONE", "NOT EARLY MORNING", "NOT PEAK HOURS", "NOT WORK DAYS",
                                    "NOT WEEKEND/HOLIDAYS", "NOT SCHOOL DAYS"};
const char* const RestrictCode[] = {"NONE", "STATION AREA ONLY", "QUAYS ONLY", "NONE", "NONE", "NONE",
                                    "NONE", "NONE", "NONE", "NONE", "NONE", "NONE", "NONE", "NONE", "NONE", "NONE"};
const char* const Provider[] = {"UNDEFINED", "NATIONAL CLEARING HOUSE", "OPERATOR 02", "OPERATOR 03",
                                "OPERATOR 04", "OPERATOR 05", "OPERATOR 06", "OPERATOR 07", "OPERATOR 08",
                                "OPERATOR 09", "OPERATOR 10", "OPERATOR 11", "OPERATOR 12", "OPERATOR 13",
                                "OPERATOR 14", "OPERATOR 15", "OPERATOR 16", "OPERATOR 17", "OPERATOR 18",
                                "OPERATOR 19", "OPERATOR 20", "OPERATOR 21", "OPERATOR 22"};
const char* const Priority[] = {"%i: CURRENT SEASON PASS", "%i: NEXT SEASON PASS",
                                "%i: CURRENT RESTRICTED SEASON PASS", "%i: NEXT RESTRICTED SEASON PASS",
                                "%i: CURRENT TICKET", "%i: NEXT TICKET", nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, "%i: NOT FOR TRANSPORT", "%i: INVALID", "%i: ERASABLE"};

const char* profileName(int code)
{
    static const char* const Named[] = {
        "UNSPECIFIED", "ADULT", "CHILD, UNSPECIFIED", "STUDENT, UNSPECIFIED", "SENIOR CITIZEN",
        "DISABLED, UNSPECIFIED", "BLIND, UNSPECIFIED", "DEAF, UNSPECIFIED", "UNEMPLOYED", "STAFF, UNSPECIFIED",
        "MILITARY, UNSPECIFIED", "RESIDENT", "INDUSTRIAL OWNED HAULAGE", "BUS TRANSPORT COMPANY",
        "FAR DISTANCE TRANSPORT", "LOCAL TRANSPORT", "COMMUTER", "ANIMAL", "OBJECT", "SCHOLAR, UNSPECIFIED"};
    static const char* const Upper[] = {"CHILD, 5-10",
                                        "YOUTH, UNDER 18",
                                        "NATIONAL SERVICE OR YEAR OF SERVICE",
                                        "MILITARY SERVING WITHOUT PAY",
                                        "POLICE",
                                        "IPS PERSONNEL",
                                        "KNESSET MEMBER",
                                        "KNESSET GUARD",
                                        "NATIONAL INSURANCE ELIGIBLE",
                                        "IDF OR HOSTILITY DISABLED",
                                        "IMMIGRANT LIVING IN RUSTIC AREA"};
    if (code <= 19)
        return Named[code];
    if (code <= 31)
        return "RFU CEN";
    if (code <= 42)
        return Upper[code - 32];
    return "NATIONAL RFU";
}

// --- dump lines ------------------------------------------------------------------------------------

#define EXP(fn, ...) DFTN(fn, __VA_ARGS__)

struct Ymd {
    int day, month, year;
};

// A card day number as day, month and four-digit year.
Ymd ymd(int dayNumber)
{
    KDate d{};
    CalDayNumberToDate(dayNumber, &d);
    return {d.Day, d.Month, CalFullYear(d.Year)};
}

void printStamp(const char* fn, const char* label, uint32_t seconds)
{
    struct tm t{};
    CalCardSecondsToTm(seconds, &t);
    EXP(fn, "%s %2.2i-%2.2i-%4.4i %2.2iH%2.2i", label, t.tm_mday, t.tm_mon, CalFullYear(t.tm_year), t.tm_hour,
        t.tm_min);
}

void printEnvironment()
{
    const char* fn = "CscExpertEnv";
    const int32_t* e = g_IsrCard.env;
    EXP(fn, "---------------------------------------------");
    EXP(fn, " ----------- ENVIRONNEMENT --------------");
    EXP(fn, " ");
    EXP(fn, "Application Ver : %d", e[0]);
    EXP(fn, "ISSUER (%02d) : %s", e[1], named(Provider, e[1], "UNDEFINED"));
    EXP(fn, "COUNTRY CODE       : %06X", unsigned(e[4]));
    const Ymd issued = ymd(e[6]), end = ymd(e[2]);
    EXP(fn, "ISSUING DATE       : %2.2i-%2.2i-%4.4i", issued.day, issued.month, issued.year);
    EXP(fn, "END DATE       : %2.2i-%2.2i-%4.4i", end.day, end.month, end.year);
    EXP(fn, " COUNTRY_ID %i ", e[4]);
}

void printProfile(const char* fn, int code, int date, const char* plain, const char* withName)
{
    if (code > 51)
        EXP(fn, plain, code);
    else
        EXP(fn, withName, code, profileName(code));
    if (date != 0) {
        KDate d{};
        CalDayNumberToDate(date, &d);
        EXP(fn, "%02d-%02d-%04d", d.Day, d.Month, d.Year % 100 + 2000);
        EXP(fn, "PROFILE EXPIRY DATE");
    }
}

void printHolder()
{
    const char* fn = "CscExpertHolder";
    const int32_t* h = g_IsrCard.holder;
    EXP(fn, "---------------------------------------------");
    EXP(fn, " ----------- HOLDER  -------------------");
    EXP(fn, " ");
    const uint32_t b = uint32_t(h[0]);
    auto digit = [b](int i) { return int((b >> (28 - 4 * i)) & 0x0F); };
    const int year = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
    const int month = digit(4) * 10 + digit(5), day = digit(6) * 10 + digit(7);
    EXP(fn, "BIRTH DATE %02d-%02d-%04d", day, month, year);
    EXP(fn, "COMPANY %d", h[3]);
    EXP(fn, "COMPANY ID %d", h[4]);
    EXP(fn, "ID NUMBER %d", h[1]);
    EXP(fn, " ");
    printProfile(fn, h[5], h[6], "PROFILE %d", "PROFILE (%d): %s");
    printProfile(fn, h[7], h[8], "PROFILE 2 %d", "PROFILE 2 (%d): %s");
    EXP(fn, "CARD EXPIRATION DATE");
    KDate d{};
    CalDayNumberToDate(g_IsrCard.env[2], &d);
    EXP(fn, "%02d-%02d-%04d", d.Day, d.Month, d.Year % 100 + 2000);
    EXP(fn, " ");
}

void printContractList()
{
    const char* fn = "CscExpertBestContract";
    EXP(fn, "---------------------------------------------");
    EXP(fn, " -------- CONTRACTS LIST -------");
    EXP(fn, " ");
    for (int i = 0; i < g_IsrCard.bestCount; ++i) {
        const int priority = g_IsrCard.best[i].priority;
        const char* text = named(Priority, priority, nullptr);
        if (text)
            EXP(fn, text, i + 1);
    }
}

void printSpecialEvents()
{
    int32_t work[CalEventValues] = {}; // a record that cannot be read keeps the one before
    for (int n = 1; n <= 4; ++n) {
        int32_t read[CalEventValues];
        if (CscSpEvtRead(n, read) >= 0)
            std::memcpy(work, read, sizeof work);
        CscExpertEvent(work, n);
    }
}

void printLocations(const char* fn, const int32_t* c)
{
    EXP(fn, "LOCATION RESTRICTIONS :");
    int zones = 0, fares = 0;
    for (int i = 0; i < 16; ++i) {
        const int type = c[25 + i];
        switch (type) {
        case 0:
            EXP(fn, "RESTRICT ZONES %d :", zones + 1);
            EXP(fn, "RS %d BITMAP %X", c[42 + 2 * zones], unsigned(c[43 + 2 * zones]));
            zones = (zones + 1) % 4;
            break;
        case 1:
            EXP(fn, "RESTRICT FARE CODE %d :", fares + 1);
            EXP(fn, "RS %d FC %d", c[50 + 2 * fares], c[51 + 2 * fares]);
            fares = (fares + 1) % 4;
            break;
        case 2:
            EXP(fn, "RESTRICT LINES LIST :");
            EXP(fn, "NB : %d", c[58]);
            EXP(fn, "VALIDITY :");
            for (int l = 0; l < c[58] && l < 16; ++l)
                EXP(fn, "\t LINE %d", c[59 + l]);
            break;
        case 3:
            EXP(fn, "RESTRICT RIDE :");
            EXP(fn, "L %d O %d D %d", c[75], c[76], c[77]);
            break;
        case 4:
            EXP(fn, "RESTRICT RIDE AND RUN TYPE :");
            EXP(fn, "L %d O %d D %d T %d", c[78], c[79], c[80], c[81]);
            break;
        case 5:
            EXP(fn, "RESTRICT RIDE AND RUN ID :");
            EXP(fn, "L %d O %d D %d ID %d", c[82], c[83], c[84], c[85]);
            break;
        case 6:
            EXP(fn, "RESTRICT RIDE AND RUN SEAT :");
            EXP(fn, "L %d O %d D %d ID %d C %d S %d", c[86], c[87], c[88], c[89], c[90], c[91]);
            break;
        case 7:
            EXP(fn, "RESTRICT RIDE ZONES :");
            EXP(fn, "FROM RS %d Z %d TO RS %d Z %d", c[92], c[93], c[94], c[95]);
            break;
        case 8: EXP(fn, "-CODE A TERMINER l:%i %s", 744, "csc/cscexp"); break;
        case 9:
            EXP(fn, "RESTRICT_PREDEFINED_CONTRACT:");
            EXP(fn, "ETT %d SPECIAL CODE %d", (c[CtSpatialTypeId] >> 11) & 7, c[CtSpatialTypeId] & 0x7FF);
            break;
        default: return;
        }
    }
}

} // namespace

// --- record image ------------------------------------------------------------------------------------

int CreateRecordImage(int contract, int type, uint8_t* image, int* length)
{
    DFT("============= RecordImageSendStat =============");
    uint8_t area[CscRecordImageSize] = {};
    area[0] = 0x85;
    area[2] = 0x01;
    area[3] = uint8_t(transactionCode(type));
    const bool israeli = Csc_GetStandard() == CscStandardIsrael;
    area[4] = israeli ? 1 : 2;
    const uint32_t serial = cardInfo(2);
    for (int i = 0; i < 4; ++i)
        area[9 + i] = uint8_t(serial >> (24 - 8 * i));
    int at = HeaderSize;
    uint8_t record[RecordSize];
    auto block = [&](uint8_t first, uint8_t second, uint8_t flag) {
        area[at] = first;
        area[at + 1] = second;
        std::memcpy(area + at + 2, record, RecordSize);
        at += BlockSize;
        area[2] |= flag;
    };
    if (israeli) {
        if (Csc_GetBuf(CscFileSpecialEvent, 1, record) > 0)
            block(0, 1, 0x02);
        if (Csc_GetBuf(CscFileEnv, 1, record) > 0)
            block(0, 1, 0x04);
        if (Csc_GetBuf(CscFileContract, contract, record) > 0)
            block(uint8_t(contract >> 8), uint8_t(contract), 0x08);
        if (Csc_GetBuf(CscFileEvent, 1, record) > 0)
            block(0, 1, 0x10);
        for (int i = 0; i < 2; ++i) {
            if (g_saved[i * BlockSize + 1] == 0)
                continue;
            std::memcpy(area + at, g_saved + i * BlockSize, BlockSize);
            at += BlockSize;
            area[2] |= i == 0 ? 0x20 : 0x40;
        }
        const int32_t value = counterValue(contract);
        area[at] = uint8_t(contract >> 8);
        area[at + 1] = uint8_t(contract);
        area[at + 2] = uint8_t(value >> 16);
        area[at + 3] = uint8_t(value >> 8);
        area[at + 4] = uint8_t(value);
        at += 5;
        area[2] |= 0x80;
        DFT(">>>>>>>>>>>>>>>>>>>%08x, %08x", unsigned(value), 0u);
    } else if (Csc_GetBuf(0, 0, record) > 0) {
        // Another standard's access layer returns no record today: the header alone.
        area[1] = 0x01;
        block(0, 1, 0);
    }
    CscTraceHexText("tessamir", "DFT", __func__, area, at);
    DFT("BIN\n");
    CscTraceHex("tessamir", area, at);
    if (at > 255) {
        DFT("ASSERT FAILED :");
        DFT("Tcsc-RecordIm too big");
    }
    std::memcpy(image, area, size_t(at));
    *length = at;
    std::memset(g_saved, 0, sizeof g_saved);
    return 0;
}

void CscImageAppend(CscImageList* list, int contract, int type)
{
    if (!list || list->count >= 2)
        return;
    CscRecordImage& image = list->images[list->count++];
    int length = 0;
    CreateRecordImage(contract, type, image.bytes, &length);
    image.length = uint32_t(length);
}

void SaveEventsForRecordImage()
{
    std::memset(g_saved, 0, sizeof g_saved);
    int at = 0;
    uint8_t record[RecordSize];
    if (Csc_GetBuf(CscFileEvent, 1, record) > 0) {
        g_saved[1] = 2;
        std::memcpy(g_saved + 2, record, RecordSize);
        at = BlockSize;
    }
    if (Csc_GetBuf(CscFileEvent, 2, record) > 0) {
        g_saved[at + 1] = 3;
        std::memcpy(g_saved + at + 2, record, RecordSize);
        at += BlockSize;
    }
    DFT("eventsDump");
    CscTraceHexText("tessamir", "DFT", __func__, g_saved, at);
}

void SaveCancelEventForRecordImage()
{
    g_saved[1] = 3;
    std::memcpy(g_saved + BlockSize, g_saved, BlockSize);
    uint8_t record[RecordSize];
    int length = BlockSize;
    if (Csc_GetBuf(CscFileEvent, 1, record) > 0) {
        g_saved[0] = 0;
        g_saved[1] = 2;
        std::memcpy(g_saved + 2, record, RecordSize);
    }
    DFT("eventsDump after cancel");
    CscTraceHexText("tessamir", "DFT", __func__, g_saved, 2 * length);
}

const uint8_t* CscSavedEvents()
{
    return g_saved;
}

// --- full read and expert dump ---------------------------------------------------------------------

int CscReadAllContent()
{
    if (Csc_DecomposeEnv() < 0 || Csc_DecomposeHolder() < 0)
        return CscErrUnreadable;
    int r = Csc_DecomposeEvent(1, g_IsrCard.lastEvent);
    if (r < 0)
        return r;
    std::memcpy(g_IsrCard.events[1], g_IsrCard.lastEvent, sizeof g_IsrCard.events[1]);
    for (int n = 1; n <= 4; ++n) {
        int32_t special[CalEventValues];
        r = CscSpEvtRead(n, special);
        if (r < 0)
            return r;
    }
    r = Csc_DecomposeBestContract(1);
    if (r < 0)
        return r;
    g_IsrCard.cursor = 0;
    int result = 0;
    for (int i = 0; i < 9; ++i) {
        int32_t id = 0;
        const int p = Csc_GetBestContract(1, 4, &id);
        if (p <= 0)
            break;
        result = CscDecomposeCoupon(p);
        if (result == CscErrUnreadable)
            return result;
    }
    return result;
}

void CscExpertEvent(const int32_t* e, int number)
{
    const char* fn = "CscExpertEvent";
    EXP(fn, " ");
    if (number == 1)
        EXP(fn, "--------- LAST EVENT ----------");
    else
        EXP(fn, "------ EVENT TRANSPORT %d ------", number);
    EXP(fn, " ");
    if (e[EvCode] == 0) {
        EXP(fn, "NO EVENT");
        return;
    }
    EXP(fn, "CODE %02XH", unsigned(e[EvCode]));
    EXP(fn, " -> TRANSPORT    : %s", named(Transport, (e[EvCode] >> 4) & 0x0F, "RFU"));
    EXP(fn, " -> CIRCUMSTANCE : %s", Circumstance[e[EvCode] & 0x0F]);
    if (e[EvTimeStamp] != 0) {
        if (e[EvFirstStamp] != 0 && e[EvFirstStamp] != e[EvTimeStamp]) {
            printStamp(fn, "FIRST STAMP:", uint32_t(e[EvFirstStamp]));
            printStamp(fn, "LAST STAMP :", uint32_t(e[EvTimeStamp]));
        } else {
            printStamp(fn, "STAMP      :", uint32_t(e[EvTimeStamp]));
        }
        EXP(fn, "STATION :%5i RUN ID: %i%03i", e[EvPlace], e[EvLine], e[5]);
    }
    if (e[EvProvider] != 0)
        EXP(fn, "PROVIDER :%4i %s", e[EvProvider], named(Provider, e[EvProvider], "UNDEFINED"));
    if (e[EvExtension] & 0x01) {
        if (e[EvFareCode] != 0) {
            EXP(fn, "FARE CODE : %i", e[EvFareCode]);
            EXP(fn, "ROUTE SYSTEM : %d", e[EvTicketRs]);
        }
        if (e[EvDebitAmount] != 0)
            EXP(fn, "DEBIT AMOUNT : %ld.%02ld NIS", long(e[EvDebitAmount] / 100), long(e[EvDebitAmount] % 100));
    }
    if (e[EvExtension] & 0x02) {
        if (e[EvPassengers] == 1)
            EXP(fn, "ONE PASSENGER");
        else
            EXP(fn, "%i PASSENGERS", e[EvPassengers]);
    }
    if (e[EvContractPointer] != 0)
        EXP(fn, "EVENT ON CONTRACT %i", e[EvContractPointer]);
}

void CscExpertContract(int p)
{
    const char* fn = "CscExpertContract";
    const int32_t* c = g_IsrCard.contracts[p];
    EXP(fn, "CONTRACT %5i - VERSION %d", p, c[CtVersion]);
    EXP(fn, "%4i %s", c[CtProvider], named(Provider, c[CtProvider], "UNDEFINED"));
    EXP(fn, "TARIFF   %4XH ", unsigned(c[CtTariff]));
    EXP(fn, " -> TYPE    %s", named(Transport, (c[CtTariff] >> 9) & 3, "RFU"));
    const int kind = (c[CtTariff] >> 6) & 7;
    EXP(fn, " -> COUNTER %s", named(CounterKind, kind, "NOT USED"));
    EXP(fn, " -> REF     %s", named(ContractType, c[CtTariff] & 0x3F, "RESERVED"));
    EXP(fn, " ");
    if (kind == 2) {
        EXP(fn, " TOKENS      :%i", c[CtCounterValue]);
    } else if (kind == 3) {
        EXP(fn, " VALUE (COUNTER) : %ld.%02ld NIS", long(c[CtCounterValue] / 100), long(c[CtCounterValue] % 100));
    } else if (kind == 1) {
        EXP(fn, " REMAINING TRIP:%i", c[CtPeriodValue]);
        const Ymd d = ymd(c[CtPeriodDate]);
        EXP(fn, " END PERIOD    :%2.2i-%2.2i-%4i", d.day, d.month, d.year);
    }
    if (c[CtStartDate] != 0) {
        const bool notStarted = c[CtStartDate] == 16383;
        const Ymd s = ymd(notStarted ? g_CalSnapshot.DayNumber : c[CtStartDate]);
        EXP(fn, "START VALIDITY    : %2.2i-%2.2i-%4.4i", s.day, s.month, s.year);
        int64_t end = 0;
        const int has = CscGetValidityEndDate(p, false, CscValidationContext{}, &end);
        if (has == 0) {
            EXP(fn, " END VALIDITY      : NONE ");
        } else if (has < 0) {
            EXP(fn, "END VALIDITY      : NONE");
        } else {
            const Ymd e = ymd(int(end / 86400));
            EXP(fn, "END VALIDITY      : %2.2i-%2.2i-%4.4i", e.day, e.month, e.year);
            if ((c[2] & 0x10) && ((c[CtDuration] >> 6) & 3) == 3)
                EXP(fn, "                    %2.2iH%2.2i", int(end % 86400 / 3600), int(end % 3600 / 60));
        }
    } else {
        EXP(fn, "START VALIDITY    : NONE");
        EXP(fn, "END VALIDITY      : NONE");
    }
    EXP(fn, "RESTRICT TIME (%02d): %s ", c[14], named(RestrictTime, c[14], "NONE"));
    EXP(fn, "RESTRICT CODE (%02d): %s ", c[CtRestrictCode], named(RestrictCode, c[CtRestrictCode], "OPERATOR DEFINED"));
    if (c[CtRestrictDuration] != 0)
        EXP(fn, "RESTRICT DURATION : %i", c[CtRestrictDuration]);
    if (c[CtPeriodJourneys] != 0)
        EXP(fn, "PERIOD JOURNEYS   : %i", c[CtPeriodJourneys]);
    if (c[CtCustomerProfile] != 0)
        EXP(fn, "CUSTOMER PROFILE  : %i", c[CtCustomerProfile]);
    if (c[19] != 0)
        EXP(fn, "PASSENGERS NUMBER : %i", c[19]);
    if (c[8] != 0) {
        const Ymd d = ymd(c[8]);
        EXP(fn, "SALE DATE         : %2.2i-%2.2i-%4.4i", d.day, d.month, d.year);
    }
    if (c[9] != 0)
        EXP(fn, "SALE DEVICE       : %i", c[9]);
    if (c[20] != 0)
        EXP(fn, "SALE NUMBER DAILY : %i", c[20]);
    if (c[CtJourneyInterchanges] != 0) {
        EXP(fn, "JOURNEY INTERCHANGES ALLOWED");
        EXP(fn, "   pCont->JourneyInterchanges: %i", c[CtJourneyInterchanges]);
    }
    printLocations(fn, c);
}

void CscExpertContenu()
{
    const char* fn = "CscExpertContenu";
    printSpecialEvents();
    EXP(fn, " ----------- LECTURE --------------");
    EXP(fn, " ");
    if (cardInfo(8) != 0) {
        EXP(fn, " --CARD INVALIDATED---");
        return;
    }
    EXP(fn, " SERRIAL %x ", cardInfo(2));
    printEnvironment();
    printHolder();
    printContractList();
    EXP(fn, "---------------------------------------------");
    EXP(fn, " ----------- EVENTS  --------------------");
    EXP(fn, "---------------------------------------------");
    CscExpertEvent(g_IsrCard.lastEvent, 1);
    EXP(fn, "---------------------------------------------");
    EXP(fn, " ----------- SPECIAL EVENTS  ------------");
    EXP(fn, "---------------------------------------------");
    printSpecialEvents();
    g_IsrCard.cursor = 0;
    EXP(fn, " ");
    EXP(fn, "---------------------------------------------");
    EXP(fn, " ----------- CONTRACTS  --------------------");
    EXP(fn, "---------------------------------------------");
    for (int i = 0; i < 9; ++i) {
        int32_t id = 0;
        const int p = Csc_GetBestContract(1, 4, &id);
        if (p <= 0)
            break;
        CscExpertContract(p);
        EXP(fn, "---------------------------------------------");
    }
    EXP(fn, "RES: ");
}
