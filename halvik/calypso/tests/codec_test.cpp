// The record codec over hand-built records: every record kind and location
// variant decodes into its slots and encodes back to the same 29 bytes.
#include "calypso/Codec.h"

#include "calypso/Trace.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using Record = std::array<uint8_t, CalRecordSize>;

// Writes fields one after the other, most significant bit first, as the
// record tables lay them out.
class Bits {
public:
    Bits& put(uint32_t value, int width)
    {
        for (int i = width - 1; i >= 0; --i, ++m_position)
            if ((value >> i) & 1u)
                m_record[size_t(m_position / 8)] |= uint8_t(0x80 >> (m_position % 8));
        return *this;
    }
    Bits& at(int position)
    {
        m_position = position;
        return *this;
    }
    int position() const { return m_position; }
    Record record() const { return m_record; }

private:
    Record m_record{};
    int m_position = 0;
};

struct Decoded {
    int result;
    std::vector<int32_t> values;
    int end;
};

Decoded decode(const CalField* s, const CalLinkTable& table, const Record& r, size_t count, int start = 0,
               int32_t fill = 0)
{
    CalLinkTable links = table;
    Decoded d{0, std::vector<int32_t>(count, fill), 0};
    d.result = CalCodecWalk(s, d.values.data(), links, start, CalDirection::Decode, -1, r.data(), nullptr, &d.end);
    return d;
}

Record encode(const CalField* s, const CalLinkTable& table, std::vector<int32_t> values, const Record& source = {},
              int start = 0, int endBit = -1)
{
    CalLinkTable links = table;
    Record out{};
    EXPECT_EQ(CalCodecWalk(s, values.data(), links, start, CalDirection::Encode, endBit, source.data(), out.data(),
                           nullptr),
              0);
    return out;
}

// The head of a contract up to its validity bitmap (82 bits).
Bits contractHead(uint32_t validity, uint32_t startDate = 0x3FFF - 9000)
{
    Bits b;
    b.put(0, 3).put(startDate, 14).put(40, 8).put(0x141, 11).put(9000, 14).put(123, 12).put(7, 10).put(1, 1);
    b.put(validity, 9);
    return b;
}

Bits& authenticate(Bits& b, uint8_t authenticator)
{
    return b.at(224).put(authenticator, 8);
}

class HalvikCodec : public ::testing::Test {
protected:
    void SetUp() override { CscTraceSetFolder(trace.path()); }
    void TearDown() override { CscTraceSetFolder(""); }
    testsupport::TempDir trace;
};

TEST_F(HalvikCodec, EnvironmentAndHolderRoundTrip)
{
    Bits b;
    b.put(1, 3).put(0x376, 12).put(25, 8).put(123456, 26).put(9000, 14).put(12000, 14).put(2, 3);
    b.put(0x19850312, 32).put(77, 14).put(55555, 30).put(987654321, 30).put(5, 6).put(9100, 14).put(6, 6);
    b.put(9200, 14).put(1, 2).put(0, 4);
    ASSERT_EQ(b.position(), 232);
    const Record r = b.record();
    const Decoded env = decode(CalEnvStructure(), CalEnvLinks(), r, CalEnvValues);
    ASSERT_EQ(env.result, 0);
    EXPECT_EQ(env.end, 80);
    EXPECT_EQ(env.values, (std::vector<int32_t>{1, 25, 12000, 2, 0x376, 123456, 9000}));
    const Decoded holder = decode(CalHolderStructure(), CalHolderLinks(), r, CalHolderValues, 80);
    ASSERT_EQ(holder.result, 0);
    EXPECT_EQ(holder.values[0], 0x19850312);
    EXPECT_EQ(holder.values[1], 987654321);
    EXPECT_EQ(holder.values[8], 9200);

    Record both = encode(CalEnvStructure(), CalEnvLinks(), env.values, {}, 0, 80);
    both = encode(CalHolderStructure(), CalHolderLinks(), holder.values, both, 80);
    EXPECT_EQ(both, r);
}

TEST_F(HalvikCodec, EventsRoundTrip)
{
    for (bool special : {false, true}) {
        Bits b;
        b.put(0, 3).put(40, 8).put(3, 4).put(23, 8).put(123456789, 30).put(1, 1).put(123450000, 30);
        for (uint32_t p : {4u, 0u, 14u, 0u, 14u, 14u, 14u, 14u})
            b.put(p, 4);
        b.put(0x53, 7).put(1234, 16).put(56, 16).put(8000, 14).put(6, 8); // place, line, device, rights
        b.put(0x3, 3).put(100, 10).put(12, 8).put(590, 16).put(2, 5);      // ticket, passengers
        const Record r = b.record();
        const CalField* s = special ? CalSpecialEventStructure() : CalEventStructure();
        const CalLinkTable& links = special ? CalSpecialEventLinks() : CalEventLinks();
        const Decoded d = decode(s, links, r, CalEventValues);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(d.values[0], 23);
        EXPECT_EQ(d.values[7], 3);
        EXPECT_EQ(d.values[9], 123456789);
        EXPECT_EQ(d.values[special ? 31 : 11], 4);
        EXPECT_EQ(d.values[special ? 33 : 13], 14);
        EXPECT_EQ(d.values[2], 1234);
        EXPECT_EQ(d.values[4], 56);
        EXPECT_EQ(d.values[3], 8000);
        EXPECT_EQ(d.values[28], 6);
        EXPECT_EQ(d.values[22], 0); // the ticket is there
        EXPECT_EQ(d.values[27], 590);
        EXPECT_EQ(d.values[23], 2);
        EXPECT_EQ(d.end, 232);
        EXPECT_EQ(encode(s, links, d.values), r);
    }
}

TEST_F(HalvikCodec, EveryLocationVariantRoundTrips)
{
    struct Variant {
        uint32_t type;
        std::vector<std::pair<uint32_t, int>> fields;
        int slot;
        int32_t value;
    };
    const Variant variants[] = {
        {0, {{100, 10}, {0xABC, 12}}, 43, 0xABC},
        {1, {{100, 10}, {77, 8}}, 51, 77},
        {2, {{2, 4}, {1001, 16}, {1002, 16}}, 60, 1002},
        {3, {{501, 16}, {1, 8}, {2, 8}}, 77, 2},
        {4, {{501, 16}, {1, 8}, {2, 8}, {9, 4}}, 81, 9},
        {5, {{501, 16}, {1, 8}, {2, 8}, {0xFED, 12}}, 85, 0xFED},
        {6, {{501, 16}, {1, 8}, {2, 8}, {0xFED, 12}, {3, 4}, {99, 7}}, 91, 99},
        {7, {{11, 10}, {22, 12}, {33, 10}, {44, 12}}, 95, 44},
        {8, {{4, 6}, {0xAB5, 12}, {0xC, 4}}, 96, 4},
        {9, {{(2u << 11) | 200u, 14}}, 98, (2 << 11) | 200},
        {10, {{3, 4}, {1, 10}, {2, 10}, {3, 10}}, 102, 3},
        {11, {{10, 10}, {5, 3}, {200, 8}}, 118, 200},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.type);
        Bits b = contractHead(0x08); // end date only
        b.put(9365, 14).put(v.type, 4);
        for (const auto& [value, width] : v.fields)
            b.put(value, width);
        b.put(15, 4);
        authenticate(b, 0x5C);
        const Record r = b.record();
        const Decoded d = decode(CalContractStructure(), CalContractLinks(), r, CalContractValues);
        ASSERT_EQ(d.result, 0);
        EXPECT_EQ(CalCodecSkip(), v.type >= 10); // types 10 to 14 are passed over
        EXPECT_EQ(d.values[25], int32_t(v.type));
        EXPECT_EQ(d.values[26], 15);
        EXPECT_EQ(d.values[v.slot], v.value);
        EXPECT_EQ(d.values[4], 9365);
        EXPECT_EQ(d.values[24], 0x5C);
        EXPECT_EQ(d.end, 232);
        EXPECT_EQ(encode(CalContractStructure(), CalContractLinks(), d.values), r);
    }
}

TEST_F(HalvikCodec, ContractLocationLists)
{
    // An empty list is a single type 15.
    Bits empty = contractHead(0);
    empty.put(15, 4);
    const Decoded none = decode(CalContractStructure(), CalContractLinks(), empty.record(), CalContractValues, 0, 0x7777);
    ASSERT_EQ(none.result, 0);
    EXPECT_EQ(none.values[25], 15);
    for (int slot = 26; slot <= 40; ++slot)
        EXPECT_EQ(none.values[slot], 0x7777) << slot;
    // Bitmap 0: the validity slots stay as they were.
    for (int slot : {14, 15, 16, 17, 18, 19, 4, 11, 10})
        EXPECT_EQ(none.values[slot], 0x7777) << slot;

    // Two zone entries fill the first two pairs; a fifth has no slot.
    Bits two = contractHead(0);
    two.put(0, 4).put(1, 10).put(2, 12).put(0, 4).put(3, 10).put(4, 12).put(15, 4);
    const Decoded d = decode(CalContractStructure(), CalContractLinks(), two.record(), CalContractValues);
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ((std::vector<int32_t>{d.values[42], d.values[43], d.values[44], d.values[45]}),
              (std::vector<int32_t>{1, 2, 3, 4}));
    Bits five = contractHead(0);
    for (int i = 0; i < 5; ++i)
        five.put(0, 4).put(1, 10).put(2, 12);
    five.put(15, 4);
    EXPECT_EQ(decode(CalContractStructure(), CalContractLinks(), five.record(), CalContractValues).result, -1);

    // Location types 10 to 14 mark the contract to be passed over, as does another version.
    Bits other = contractHead(0);
    other.put(12, 4).put(15, 4);
    decode(CalContractStructure(), CalContractLinks(), other.record(), CalContractValues);
    EXPECT_TRUE(CalCodecSkip());
}

TEST_F(HalvikCodec, StartDateIsStoredInvertedAndPaddingIsZeros)
{
    for (const auto& [stored, decoded] : {std::pair{0x3FFFu, 0}, std::pair{0u, 16383}}) {
        Bits b = contractHead(0, stored);
        b.put(15, 4);
        const Decoded d = decode(CalContractStructure(), CalContractLinks(), b.record(), CalContractValues);
        EXPECT_EQ(d.values[3], decoded);
    }
    // Encoding over a record full of ones: the gap up to the authenticator is cleared.
    Bits b = contractHead(0x01); // restrict time code only
    b.put(5, 5).put(15, 4);
    authenticate(b, 0xA5);
    const Decoded d = decode(CalContractStructure(), CalContractLinks(), b.record(), CalContractValues);
    Record ones;
    ones.fill(0xFF);
    EXPECT_EQ(encode(CalContractStructure(), CalContractLinks(), d.values, ones), b.record());
}

TEST_F(HalvikCodec, Counters)
{
    Bits b;
    b.put(0, 48).put(1234567, 24); // counter 3 at bits 48..71
    const Record r = b.record();
    const Decoded value = decode(CalCounterValueStructure(), CalCounterLinks(), r, CalContractValues, 48);
    EXPECT_EQ(value.values[5], 1234567);
    Bits p;
    p.put(0x3FFF - 9000, 14).put(12, 10);
    const Decoded period = decode(CalCounterPeriodStructure(), CalCounterLinks(), p.record(), CalContractValues);
    EXPECT_EQ(period.values[6], 9000);
    EXPECT_EQ(period.values[7], 12);
    EXPECT_EQ(encode(CalCounterPeriodStructure(), CalCounterLinks(), period.values, {}, 0, 24), p.record());
}

// A record placed at the very end of a readable page: a read past its 29
// bytes faults instead of going unnoticed.
class GuardedRecord {
public:
    GuardedRecord()
    {
        m_page = size_t(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
        if (m_base)
            mprotect(m_base + m_page, m_page, PROT_NONE);
    }
    ~GuardedRecord()
    {
        if (m_base)
            munmap(m_base, 2 * m_page);
    }
    GuardedRecord(const GuardedRecord&) = delete;
    GuardedRecord& operator=(const GuardedRecord&) = delete;
    uint8_t* place(const Record& r)
    {
        uint8_t* at = m_base + m_page - CalRecordSize;
        std::memcpy(at, r.data(), r.size());
        return at;
    }
    bool ok() const { return m_base != nullptr; }

private:
    size_t m_page = 0;
    uint8_t* m_base = nullptr;
};

int decodeGuarded(GuardedRecord& g, const CalField* s, const CalLinkTable& table, const Record& r)
{
    CalLinkTable links = table;
    std::vector<int32_t> values(CalContractValues);
    int end = 0;
    return CalCodecWalk(s, values.data(), links, 0, CalDirection::Decode, -1, g.place(r), nullptr, &end);
}

TEST_F(HalvikCodec, RecordsThatDoNotFitTheirDescriptionAreRefused)
{
    // Two type-11 entries, five lines, three type-12 entries: the list
    // reaches bit 232 exactly without its end entry.
    Bits full = contractHead(0);
    full.put(11, 4).put(1, 10).put(2, 3).put(3, 8).put(11, 4).put(1, 10).put(2, 3).put(3, 8);
    full.put(2, 4).put(5, 4);
    for (int i = 0; i < 5; ++i)
        full.put(100 + i, 16);
    full.put(12, 4).put(12, 4).put(12, 4);
    ASSERT_EQ(full.position(), CalRecordBits);
    // Nine lines: the last one would end at bit 234.
    Bits straddling = contractHead(0);
    straddling.put(2, 4).put(9, 4);
    for (int i = 0; i < 9; ++i)
        straddling.put(0xFFFF, 16);
    // Parking data after three zone entries: 75 bits from bit 170.
    Bits parking = contractHead(0);
    for (int i = 0; i < 3; ++i)
        parking.put(0, 4).put(1, 10).put(2, 12);
    parking.put(8, 4).put(63, 6).put(0xFFFFFFFF, 32).put(0xFFFFFFFF, 30);
    const struct {
        const char* name;
        Record record;
    } cases[] = {{"list without end", full.record()},
                 {"field across the end", straddling.record()},
                 {"parking data across the end", parking.record()}};
    GuardedRecord guard;
    ASSERT_TRUE(guard.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeGuarded(guard, CalContractStructure(), CalContractLinks(), c.record), CalCodecOverrun);
    }

    // Encoding parking data that would pass the end writes nothing past it.
    Bits head = contractHead(0);
    for (int i = 0; i < 3; ++i)
        head.put(0, 4).put(1, 10).put(2, 12);
    head.put(8, 4).put(10, 6).put(0, 22).put(15, 4);
    const Decoded d = decode(CalContractStructure(), CalContractLinks(), head.record(), CalContractValues);
    ASSERT_EQ(d.result, 0);
    std::vector<int32_t> values = d.values;
    values[96] = 63; // the parking data size
    CalLinkTable links = CalContractLinks();
    const Record source = head.record();
    std::array<uint8_t, CalRecordSize + 16> out{};
    out.fill(0xEE);
    EXPECT_EQ(CalCodecWalk(CalContractStructure(), values.data(), links, 0, CalDirection::Encode, -1, source.data(),
                           out.data(), nullptr),
              CalCodecOverrun);
    for (size_t i = CalRecordSize; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE) << i;
}

TEST_F(HalvikCodec, AnyRecordDecodesWithinItsBytesAndEnds)
{
    // Damaged or forged records: every structure ends on each of them with a
    // result, reading nothing past the record's last byte.
    const struct {
        const CalField* structure;
        const CalLinkTable& links;
    } kinds[] = {{CalEnvStructure(), CalEnvLinks()},
                 {CalHolderStructure(), CalHolderLinks()},
                 {CalContractStructure(), CalContractLinks()},
                 {CalEventStructure(), CalEventLinks()},
                 {CalSpecialEventStructure(), CalSpecialEventLinks()}};
    std::mt19937 random(20261215);
    GuardedRecord guard;
    ASSERT_TRUE(guard.ok());
    for (int round = 0; round < 3000; ++round) {
        Record r;
        for (auto& byte : r)
            byte = uint8_t(random());
        // Half the rounds keep a plain contract head so the walk reaches the lists.
        if (round % 2) {
            const Record head = contractHead(0).record();
            std::memcpy(r.data(), head.data(), 10);
        }
        for (const auto& k : kinds) {
            const int result = decodeGuarded(guard, k.structure, k.links, r);
            EXPECT_TRUE(result == 0 || result == -1 || result == CalCodecOverrun) << result;
        }
    }
}

} // namespace
