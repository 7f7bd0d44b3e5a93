#include "calypso/Codec.h"

#include "calypso/Trace.h"
#include "calypso/Utils.h"

#include <cstring>
#include <map>

#define TRC(...) CscTrace("morvask", "DFT", fn, 0, 0, __VA_ARGS__)

namespace {

using K = CalKind;
constexpr CalPresence A = CalPresence::Always;
constexpr CalPresence B = CalPresence::ByBitmap;
constexpr int32_t ListEndId = -2;

#define END {-1, -1, K::Unsigned, "Fin de la structure", A, nullptr, nullptr}

// --- environment and holder ---------------------------------------------------------------------

const CalField Env[] = {
    {1000, 3, K::Unsigned, "EnvApplicationVersionNumber", A, nullptr, nullptr},
    {1004, 12, K::Hex, "EnvCountryId", A, nullptr, nullptr},
    {1001, 8, K::Unsigned, "EnvApplicationIssuerId", A, nullptr, nullptr},
    {1005, 26, K::Unsigned, "EnvApplicationNumber", A, nullptr, nullptr},
    {1006, 14, K::Date, "EnvIssuingDate", A, nullptr, nullptr},
    {1002, 14, K::Date, "EnvApplicationValidityEndDate", A, nullptr, nullptr},
    {1003, 3, K::Unsigned, "EnvPayMethod", A, nullptr, nullptr},
    END,
};

const CalField Holder[] = {
    {2000, 32, K::PackedDate, "HolderBirthDate", A, nullptr, nullptr},
    {2003, 14, K::Unsigned, "HolderCompany", A, nullptr, nullptr},
    {2004, 30, K::Unsigned, "HolderCompanyId", A, nullptr, nullptr},
    {2001, 30, K::Unsigned, "HolderIdNumber", A, nullptr, nullptr},
    {2005, 6, K::Unsigned, "HolderProfileCode1", A, nullptr, nullptr},
    {2006, 14, K::Date, "HolderProfileDate1", A, nullptr, nullptr},
    {2007, 6, K::Unsigned, "HolderProfileCode2", A, nullptr, nullptr},
    {2008, 14, K::Date, "HolderProfileDate2", A, nullptr, nullptr},
    {2009, 2, K::Unsigned, "HolderLanguage", A, nullptr, nullptr},
    {2010, 4, K::Unsigned, "HolderRUF", A, nullptr, nullptr},
    END,
};

// --- contract ---------------------------------------------------------------------------------------

const CalField Validity[] = {
    {5012, 5, K::Unsigned, "ContractRestrictTimeCode", B, nullptr, nullptr},
    {5013, 5, K::Unsigned, "ContractRestrictCode", B, nullptr, nullptr},
    {5014, 6, K::Unsigned, "ContractRestrictDuration", B, nullptr, nullptr},
    {5004, 14, K::Date, "ContractValidityEndDate", B, nullptr, nullptr},
    {5008, 8, K::Unsigned, "ContractDataValidityDuration", B, nullptr, nullptr},
    {5015, 8, K::Unsigned, "ContractPeriodJourneys", B, nullptr, nullptr},
    {5016, 6, K::Unsigned, "ContractCustomerProfile", B, nullptr, nullptr},
    {5017, 5, K::Unsigned, "ContractPassengersNumber", B, nullptr, nullptr},
    {5005, 32, K::Unsigned, "ContractDataRUF", B, nullptr, nullptr},
    END,
};

uint8_t g_parkingData[64];

const CalField Loc0[] = {{5018, 10, K::Unsigned, "ContractSpatialRoutesSystem", A, nullptr, nullptr},
                         {5019, 12, K::Unsigned, "ContractSpatialZones", A, nullptr, nullptr},
                         END};
const CalField Loc1[] = {{5020, 10, K::Unsigned, "ContractSpatialRoutesSystem", A, nullptr, nullptr},
                         {5021, 8, K::Unsigned, "ContractSpatialFareCode", A, nullptr, nullptr},
                         END};
const CalField Loc2Line[] = {{5022, 16, K::Unsigned, "ContractSpatialLine", A, nullptr, nullptr}, END};
const CalField Loc2[] = {{5023, 4, K::ListCount, "ContractSpatialLinesNumber", A, Loc2Line, nullptr}, END};
const CalField Loc3[] = {{5024, 16, K::Unsigned, "ContractSpatialLine", A, nullptr, nullptr},
                         {5025, 8, K::Unsigned, "ContractSpatialStationOrigin", A, nullptr, nullptr},
                         {5026, 8, K::Unsigned, "ContractSpatialStationDestination", A, nullptr, nullptr},
                         END};
const CalField Loc4[] = {{5027, 16, K::Unsigned, "ContractSpatialLine", A, nullptr, nullptr},
                         {5028, 8, K::Unsigned, "ContractSpatialStationOrigin", A, nullptr, nullptr},
                         {5029, 8, K::Unsigned, "ContractSpatialStationDestination", A, nullptr, nullptr},
                         {5030, 4, K::Unsigned, "ContractSpatialRunType", A, nullptr, nullptr},
                         END};
const CalField Loc5[] = {{5031, 16, K::Unsigned, "ContractSpatialLine", A, nullptr, nullptr},
                         {5032, 8, K::Unsigned, "ContractSpatialStationOrigin", A, nullptr, nullptr},
                         {5033, 8, K::Unsigned, "ContractSpatialStationDestination", A, nullptr, nullptr},
                         {5034, 12, K::Unsigned, "ContractSpatialRunId", A, nullptr, nullptr},
                         END};
const CalField Loc6[] = {{5035, 16, K::Unsigned, "ContractSpatialLine", A, nullptr, nullptr},
                         {5036, 8, K::Unsigned, "ContractSpatialStationOrigin", A, nullptr, nullptr},
                         {5037, 8, K::Unsigned, "ContractSpatialStationDestination", A, nullptr, nullptr},
                         {5038, 12, K::Unsigned, "ContractSpatialRunId", A, nullptr, nullptr},
                         {5039, 4, K::Unsigned, "ContractSpatialVehicleCoach", A, nullptr, nullptr},
                         {5040, 7, K::Unsigned, "Field_ContractSpatialSeat", A, nullptr, nullptr},
                         END};
const CalField Loc7[] = {{5041, 10, K::Unsigned, "ContractSpatialRoutesSystemFrom", A, nullptr, nullptr},
                         {5042, 12, K::Unsigned, "ContractSpatialZonesFrom", A, nullptr, nullptr},
                         {5043, 10, K::Unsigned, "ContractSpatialRoutesSystemFrom", A, nullptr, nullptr},
                         {5044, 12, K::Unsigned, "ContractSpatialZonesFrom", A, nullptr, nullptr},
                         END};
const CalField Loc8[] = {{5045, 6, K::Size, "ContractSpatialParkingDataSize", A, nullptr, nullptr},
                         {5046, 12, K::SizedData, "ContractSpatialParkingData", A, nullptr, g_parkingData},
                         END};
const CalField Loc9[] = {{5047, 14, K::Unsigned, "ContractSpatialContractTypeId", A, nullptr, nullptr}, END};
const CalField Loc10Value[] = {{5049, 10, K::Unsigned, "ContractSpatialLine", A, nullptr, nullptr}, END};
const CalField Loc10[] = {{5048, 4, K::ListCount, "Field_ContractRouteSystemsNumber", A, Loc10Value, nullptr}, END};
const CalField Loc11[] = {{5050, 10, K::Unsigned, "ContractSpatialRoutesSystem", A, nullptr, nullptr},
                          {5051, 3, K::Unsigned, "ContractFarRestrictionCode", A, nullptr, nullptr},
                          {5052, 8, K::Unsigned, "ContractSpatialFarCode", A, nullptr, nullptr},
                          END};
const CalField LocNone[] = {END};
const CalField LocEnd[] = {{ListEndId, 0, K::ListEnd, "ContractValidityLocationListEnd", A, nullptr, nullptr}, END};

#define LOC(n, s) {5058, 0, K::Embedded, "ContractValidityLocationInfo" n, B, s, nullptr}
const CalField LocationVariants[] = {
    LOC("0", Loc0),    LOC("1", Loc1),    LOC("2", Loc2),    LOC("3", Loc3),  LOC("4", Loc4),    LOC("5", Loc5),
    LOC("6", Loc6),    LOC("7", Loc7),    LOC("8", Loc8),    LOC("9", Loc9),  LOC("A", Loc10),   LOC("B", Loc11),
    LOC("C", LocNone), LOC("D", LocNone), LOC("E", LocNone), LOC("F", LocEnd), END,
};
const CalField LocationEntry[] = {
    {5054, 4, K::Switch, "ContractValidityLocationType", A, LocationVariants, nullptr},
    END,
};

const CalField Contract[] = {
    {5009, 3, K::Unsigned, "ContractVersionNumber", A, nullptr, nullptr},
    {5003, 14, K::InvertedDate, "ContractValidityStartDate", A, nullptr, nullptr},
    {5000, 8, K::Unsigned, "ContractProvider", A, nullptr, nullptr},
    {5001, 11, K::Unsigned, "ContractTariff", A, nullptr, nullptr},
    {5006, 14, K::Date, "ContractDataSaleDate", A, nullptr, nullptr},
    {5007, 12, K::Unsigned, "ContractDataSaleDevice", A, nullptr, nullptr},
    {5010, 10, K::Unsigned, "ContractDataSaleNumberDaily", A, nullptr, nullptr},
    {5055, 1, K::Unsigned, "ContractJourneyInterchanges", A, nullptr, nullptr},
    {5002, 9, K::Bitmap, "ContractValidityInfo", A, Validity, nullptr},
    {5011, 0, K::ListStart, "ContractValidityLocationList", A, LocationEntry, nullptr},
    {5056, 8, K::Padding, "ContractPadding", A, nullptr, nullptr},
    {5057, 8, K::Unsigned, "ContractAuthenticator", A, nullptr, nullptr},
    END,
};

// --- events --------------------------------------------------------------------------------------------

const CalField EventLocation[] = {
    {3002, 16, K::Unsigned, "EventPlace", B, nullptr, nullptr},
    {3004, 16, K::Unsigned, "EventLine", B, nullptr, nullptr},
    {3029, 8, K::Unsigned, "EventRFU1", B, nullptr, nullptr},
    {3005, 12, K::Unsigned, "EventRunId", B, nullptr, nullptr},
    {3003, 14, K::Unsigned, "EventDevice", B, nullptr, nullptr},
    {3030, 4, K::Unsigned, "EventRFU2", B, nullptr, nullptr},
    {3028, 8, K::Unsigned, "EventInterchangeRights", B, nullptr, nullptr},
    END,
};
const CalField EventTicket[] = {
    {3008, 10, K::Unsigned, "EventTicketRoutesSystem", A, nullptr, nullptr},
    {3009, 8, K::Unsigned, "EventTicketAccumulatedFareCode", A, nullptr, nullptr},
    {3010, 16, K::Unsigned, "EventTicketDebitAmount", A, nullptr, nullptr},
    END,
};
const CalField EventExtension[] = {
    {3011, 0, K::Embedded, "EventTicket", B, EventTicket, nullptr},
    {3012, 5, K::Unsigned, "EventPassengersNumber", B, nullptr, nullptr},
    {3013, 0, K::Unsigned, "EventExtensionRFU TBD", B, nullptr, nullptr},
    END,
};

#define EVENT_HEAD                                                                        \
    {3014, 3, K::Unsigned, "EventVersionNumber", A, nullptr, nullptr},                   \
        {3001, 8, K::Unsigned, "EventServiceProvider", A, nullptr, nullptr},             \
        {3007, 4, K::Unsigned, "EventContractPointer", A, nullptr, nullptr},             \
        {3000, 8, K::Unsigned, "EventCode", A, nullptr, nullptr},                        \
        {3015, 30, K::DateTime, "EventDateTimeStamp", A, nullptr, nullptr},              \
        {3006, 1, K::Unsigned, "EventJourneyInterchanges", A, nullptr, nullptr},         \
        {3016, 30, K::DateTime, "EventDateTimeFirstStamp", A, nullptr, nullptr}
#define EVENT_TAIL                                                                        \
    {3025, 7, K::Bitmap, "EventLocation", A, EventLocation, nullptr},                    \
        {3026, 3, K::Bitmap, "EventExtension", A, EventExtension, nullptr},              \
        {3027, 0, K::Padding, "EventPadding", A, nullptr, nullptr}, END
#define PRIORITY(id, name) {id, 4, K::Unsigned, name, A, nullptr, nullptr}

const CalField Event[] = {
    EVENT_HEAD,
    PRIORITY(3017, "EventBestContractPriority1"),
    PRIORITY(3018, "EventBestContractPriority2"),
    PRIORITY(3019, "EventBestContractPriority3"),
    PRIORITY(3020, "EventBestContractPriority4"),
    PRIORITY(3021, "EventBestContractPriority5"),
    PRIORITY(3022, "EventBestContractPriority6"),
    PRIORITY(3023, "EventBestContractPriority7"),
    PRIORITY(3024, "EventBestContractPriority8"),
    EVENT_TAIL,
};
const CalField SpecialEvent[] = {
    EVENT_HEAD,
    PRIORITY(3031, "EventBestContractPriorityBkp1"),
    PRIORITY(3032, "EventBestContractPriorityBkp2"),
    PRIORITY(3033, "EventBestContractPriorityBkp3"),
    PRIORITY(3034, "EventBestContractPriorityBkp4"),
    PRIORITY(3035, "EventBestContractPriorityBkp5"),
    PRIORITY(3036, "EventBestContractPriorityBkp6"),
    PRIORITY(3037, "EventBestContractPriorityBkp7"),
    PRIORITY(3038, "EventBestContractPriorityBkp8"),
    EVENT_TAIL,
};

// --- counters -----------------------------------------------------------------------------------------

const CalField CounterValue[] = {{6001, 24, K::Unsigned, "CounterValue", A, nullptr, nullptr}, END};
const CalField CounterPeriod[] = {{7001, 14, K::InvertedDate, "CounterPeriodDate", A, nullptr, nullptr},
                                  {7002, 10, K::Unsigned, "CounterPeriodValue", A, nullptr, nullptr},
                                  END};

// --- link tables --------------------------------------------------------------------------------------

CalLink link(int32_t id, int32_t slot, int32_t occurrence = 0)
{
    return CalLink{id, occurrence, slot, -1};
}

// A field repeated n times, its slots `stride` apart.
void repeated(CalLinkTable& t, int32_t id, int32_t first, int count, int stride)
{
    for (int i = 0; i < count; ++i)
        t.push_back(link(id, first + i * stride, i));
}

CalLinkTable makeEventLinks(int32_t firstPriority, int32_t firstSlot)
{
    CalLinkTable t{link(3014, 8), link(3001, 1), link(3007, 7), link(3000, 0), link(3015, 9), link(3006, 6),
                   link(3016, 10)};
    for (int i = 0; i < 8; ++i)
        t.push_back(link(firstPriority + i, firstSlot + i));
    for (const CalLink& l : {link(3025, 19), link(3002, 2), link(3004, 4), link(3029, 29), link(3005, 5),
                             link(3003, 3), link(3030, 30), link(3028, 28), link(3026, 20), link(3011, 22),
                             link(3008, 25), link(3009, 26), link(3010, 27), link(3012, 23), link(3013, 24),
                             link(3027, 21)})
        t.push_back(l);
    return t;
}

// --- the walk -------------------------------------------------------------------------------------------

struct Frame {
    const CalField* first;
    const CalField* cur;
    uint32_t bitmap;
    int bit;
    bool repeating;
    int remaining;
    int passStart = -1; // bit position where the current repetition began
};

bool g_skip = false;

int overrun(int* end, int position)
{
    if (end)
        *end = position;
    return CalCodecOverrun;
}

bool isData(K kind)
{
    return kind != K::Embedded && kind != K::ListStart && kind != K::ListEnd;
}

CalLink* findLink(CalLinkTable& links, int32_t id, int32_t occurrence, size_t& from)
{
    const size_t n = links.size();
    for (size_t k = 0; k < n; ++k) {
        const size_t i = (from + k) % n;
        CalLink& l = links[i];
        if (l.id == id && (l.occurrence == occurrence || l.occurrence == CalAnyOccurrence)) {
            from = i + 1;
            return &l;
        }
    }
    return nullptr;
}

void resetCounts(std::map<int32_t, int>& counts, const CalField* sub)
{
    for (const CalField* d = sub; d && d->id != -1; ++d)
        counts[d->id] = 0;
}

const char* direction(CalDirection d)
{
    return d == CalDirection::Decode ? "GET" : "SET";
}

} // namespace

const CalField* CalEnvStructure() { return Env; }
const CalField* CalHolderStructure() { return Holder; }
const CalField* CalContractStructure() { return Contract; }
const CalField* CalEventStructure() { return Event; }
const CalField* CalSpecialEventStructure() { return SpecialEvent; }
const CalField* CalCounterValueStructure() { return CounterValue; }
const CalField* CalCounterPeriodStructure() { return CounterPeriod; }

const CalLinkTable& CalEnvLinks()
{
    static const CalLinkTable t{link(1000, 0), link(1004, 4), link(1001, 1), link(1005, 5),
                                link(1006, 6), link(1002, 2), link(1003, 3)};
    return t;
}

const CalLinkTable& CalHolderLinks()
{
    static const CalLinkTable t{link(2000, 0), link(2003, 3), link(2004, 4), link(2001, 1), link(2005, 5),
                                link(2006, 6), link(2007, 7), link(2008, 8), link(2009, 9), link(2010, 10)};
    return t;
}

const CalLinkTable& CalContractLinks()
{
    static const CalLinkTable t = [] {
        CalLinkTable t{link(5009, 12), link(5003, 3), link(5000, 0),  link(5001, 1),  link(5006, 8),
                       link(5007, 9),  link(5010, 20), link(5055, 21), link(5002, 2),  link(5012, 14),
                       link(5013, 15), link(5014, 16), link(5004, 4),  link(5008, 11), link(5015, 17),
                       link(5016, 18), link(5017, 19), link(5005, 10), link(5011, 22)};
        repeated(t, 5054, 25, 16, 1);
        t.push_back(link(5058, 41, CalAnyOccurrence));
        repeated(t, 5018, 42, 4, 2);
        repeated(t, 5019, 43, 4, 2);
        repeated(t, 5020, 50, 4, 2);
        repeated(t, 5021, 51, 4, 2);
        t.push_back(link(5023, 58));
        repeated(t, 5022, 59, 16, 1);
        for (int i = 0; i < 17; ++i) // rides (3 to 6) and ride zones (7)
            t.push_back(link(5024 + i, 75 + i));
        for (int i = 0; i < 4; ++i)
            t.push_back(link(5041 + i, 92 + i));
        for (const CalLink& l : {link(5045, 96), link(5046, 97), link(5047, 98), link(5048, 99)})
            t.push_back(l);
        repeated(t, 5049, 100, 16, 1);
        repeated(t, 5050, 116, 4, 3);
        repeated(t, 5051, 117, 4, 3);
        repeated(t, 5052, 118, 4, 3);
        t.push_back(link(5056, 23));
        t.push_back(link(5057, 24));
        return t;
    }();
    return t;
}

const CalLinkTable& CalEventLinks()
{
    static const CalLinkTable t = makeEventLinks(3017, 11);
    return t;
}

const CalLinkTable& CalSpecialEventLinks()
{
    static const CalLinkTable t = makeEventLinks(3031, 31);
    return t;
}

const CalLinkTable& CalCounterLinks()
{
    static const CalLinkTable t{link(6001, 5), link(7001, 6), link(7002, 7)};
    return t;
}

bool CalCodecSkip()
{
    return g_skip;
}

void CalCodecResetLinks(CalLinkTable& links)
{
    for (CalLink& l : links)
        l.last = -1;
}

int CalCodecWalk(const CalField* structure, int32_t* values, CalLinkTable& links, int startBit,
                 CalDirection dir, int endBit, const uint8_t* source, uint8_t* destination, int* end)
{
    const char* fn = dir == CalDirection::Decode ? "GetField" : "SetField";
    TRC("ParseBuffer PosStart %d", startBit);
    g_skip = false;
    if (dir == CalDirection::Encode)
        std::memcpy(destination, source, CalRecordSize);
    std::vector<Frame> stack{{structure, structure, 0xFFFFFFFFu, 0, false, 1}};
    std::map<int32_t, int> counts;
    size_t from = 0;
    int position = startBit;
    int lastSize = 0;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.cur->id == -1) {
            // A list that must reach its end entry but has run out of record,
            // or whose repetition read nothing, would repeat for ever.
            if (f.repeating && (position >= CalRecordBits || position == f.passStart)) {
                TRC("List without its end entry at bit %d", position);
                return overrun(end, position);
            }
            if (f.repeating || f.remaining > 1) {
                f.passStart = position;
                if (!f.repeating) {
                    --f.remaining;
                    TRC("Element %d du tableau", f.remaining);
                }
                f.cur = f.first;
                f.bit = 0;
                continue;
            }
            stack.pop_back();
            continue;
        }
        const CalField& d = *f.cur++;
        bool present = true;
        if (d.presence == CalPresence::ByBitmap) {
            present = (f.bitmap >> f.bit) & 1u;
            if (f.bit < 30)
                ++f.bit;
        }
        if (d.kind == K::ListEnd) {
            for (auto it = stack.rbegin(); it != stack.rend(); ++it)
                if (it->repeating) {
                    it->repeating = false;
                    break;
                }
            continue;
        }
        const int occurrence = counts[d.id];
        CalLink* l = findLink(links, d.id, occurrence, from);
        if (!l) {
            TRC("!!!!! Absence du champ %d dans le tableau de lien !!!!!", d.id);
            if (end)
                *end = position;
            return -1;
        }
        int width = d.width;
        if (d.kind == K::Padding)
            width = std::max(0, CalRecordBits - position - d.width);
        else if (d.kind == K::SizedData)
            width = d.width + lastSize;
        if (present && isData(d.kind) && width > 0 && position >= CalRecordBits)
            present = false;
        // A field that starts inside the record must end inside it.
        if (present && isData(d.kind) && width > 0 && position + width > CalRecordBits) {
            TRC("Field %d of %d bits at bit %d passes the end of the record", d.id, width, position);
            return overrun(end, position);
        }
        const std::string bars(stack.size(), '|');
        if (!present) {
            if (d.kind == K::Embedded)
                values[l->slot] = -1;
            continue;
        }
        ++counts[d.id];
        uint32_t value = 0;
        const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
        const bool inverted = d.kind == K::InvertedDate || d.kind == K::InvertedUnsigned;
        if (d.kind == K::Padding) {
            if (dir == CalDirection::Encode)
                CalClearBits(destination, position, width);
            values[l->slot] = 0;
            TRC("%s%s EMPTY %d %s :", bars.c_str(), direction(dir), width, d.name);
        } else if (d.kind == K::SizedData) {
            const int bytes = width / 8;
            for (int i = 0; i < bytes && i < int(sizeof g_parkingData); ++i) {
                if (dir == CalDirection::Decode)
                    d.buffer[i] = uint8_t(CalGetBits(source, position + 8 * i, 8));
                else
                    CalSetBits(destination, d.buffer[i], position + 8 * i, 8);
            }
            values[l->slot] = bytes;
            l->last = reinterpret_cast<intptr_t>(d.buffer);
            TRC("%s%s DATA_SIZE %s, DUMP :", bars.c_str(), direction(dir), d.name);
        } else if (isData(d.kind)) {
            if (dir == CalDirection::Decode) {
                value = width > 0 && position + width <= CalRecordBits ? CalGetBits(source, position, width) : 0;
                if (inverted)
                    value ^= mask;
                values[l->slot] = int32_t(value);
                l->last = int32_t(value);
                TRC("GetVal in %d len %d value %x", position, width, value);
                if ((d.id == 5054 && value >= 10 && value <= 14) || (d.id == 5009 && value != 0)) {
                    g_skip = true;
                    TRC("can Skip_Isr_Contract!!!");
                }
            } else {
                value = uint32_t(values[l->slot]);
                if (d.kind == K::Bitmap || d.kind == K::Switch || d.kind == K::ListCount || d.kind == K::Size)
                    value &= mask;
                const uint32_t stored = (inverted ? value ^ mask : value) & mask;
                if (width > 0 && position + width <= CalRecordBits)
                    CalSetBits(destination, stored, position, width);
                TRC("SetVal buf %X in %d len %d value %x", 0u, position, width, stored);
            }
            TRC("%s%s %u %s %s", bars.c_str(), direction(dir), value, d.name, inverted ? "(Reverse)" : "");
        }
        position += width;
        switch (d.kind) {
        case K::Bitmap: stack.push_back({d.sub, d.sub, value, 0, false, 1}); break;
        case K::ListCount:
            resetCounts(counts, d.sub);
            if (value > 0)
                stack.push_back({d.sub, d.sub, 0xFFFFFFFFu, 0, false, int(value)});
            break;
        case K::Switch: stack.push_back({d.sub, d.sub, value < 32 ? 1u << value : 0u, 0, false, 1}); break;
        case K::Embedded:
            values[l->slot] = 0;
            TRC("%s%s SPECDATA %s", bars.c_str(), direction(dir), d.name);
            stack.push_back({d.sub, d.sub, 0xFFFFFFFFu, 0, false, 1});
            break;
        case K::ListStart:
            TRC("%s%s DEB LIST %s :", bars.c_str(), direction(dir), d.name);
            stack.push_back({d.sub, d.sub, 0xFFFFFFFFu, 0, true, 1, position});
            break;
        case K::Size: lastSize = int(value); break;
        default: break;
        }
    }
    if (dir == CalDirection::Encode) {
        const int last = endBit >= 0 ? endBit : CalRecordBits;
        if (last > position)
            CalClearBits(destination, position, last - position);
    }
    if (end)
        *end = position;
    return 0;
}
