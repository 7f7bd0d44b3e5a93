/*
 * Pins down two helpers. Random::generate must append eight unbiased bytes to a vector, or throw
 * and leave the vector's size as it was. CRC::CRC32_update must give the common CRC-32, also when
 * the data comes in pieces and each result is passed on to the next call.
 */
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include "CRC.h"
#include "Random.h"

namespace {

std::vector<uint8_t> bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(RandomTest, AppendsEightBytes)
{
    std::vector<uint8_t> out;
    Random::generate(out);
    EXPECT_EQ(out.size(), 8u);

    // Existing content has to stay in front: 3 bytes plus 8 new ones make 11.
    std::vector<uint8_t> prefixed{1, 2, 3};
    Random::generate(prefixed);
    ASSERT_EQ(prefixed.size(), 11u);
    EXPECT_EQ(prefixed[0], 1);
    EXPECT_EQ(prefixed[1], 2);
    EXPECT_EQ(prefixed[2], 3);
}

TEST(RandomTest, BlocksDoNotRepeatAndUseAllBits)
{
    std::set<uint64_t> seen;
    int evenParity = 0;
    int lowBitsSet = 0;
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> block;
        Random::generate(block);
        ASSERT_EQ(block.size(), 8u);
        uint64_t packed = 0;
        for (uint8_t b : block) {
            // Eight shifts by 8 bits fill the 64-bit value exactly, so two equal values mean two
            // equal blocks.
            packed = packed << 8 | b;
            evenParity += __builtin_popcount(b) % 2 == 0;
            lowBitsSet += b & 1;
        }
        EXPECT_TRUE(seen.insert(packed).second) << "repeated block";
    }
    // Odd-parity adjustment (as for DES keys) would make both counts
    // lopsided; unbiased bytes give about half of 16000 each.
    EXPECT_GT(evenParity, 7000);
    // For 16000 fair bits the standard deviation is about 63, so a margin of 1000 either way
    // practically never fails by chance.
    EXPECT_LT(evenParity, 9000);
    EXPECT_GT(lowBitsSet, 7000);
    EXPECT_LT(lowBitsSet, 9000);
}

TEST(RandomTest, GeneratorFailureIsReported)
{
    // A generator that cannot be set up must not hand out bytes. It is broken
    // in a fresh copy of this program, so that the other tests keep theirs.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (RAND_set_DRBG_type(nullptr, "NO-SUCH-DRBG", nullptr, nullptr, nullptr) != 1)
                std::_Exit(2);  // the generator was already set up
            std::vector<uint8_t> out{1};
            try {
                // The first use of the generator sets it up, and here fails on the unknown name.
                Random::generate(out);
            } catch (const std::runtime_error&) {
                // Exit status 0 needs both the exception and an untouched size; 3 means bytes were
                // added before the throw, and 1 that nothing was thrown.
                std::_Exit(out.size() == 1 ? 0 : 3);
            }
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CRCTest, PublishedCheckValues)
{
    struct Case {
        const char* text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {"a", 0xE8B7BE43u},
        {"", 0u},
    };
    // A calculation starts from 0, and empty data leaves it at 0.
    for (const Case& c : cases)
        EXPECT_EQ(CRC::CRC32_update(0, bytes(c.text)), c.crc) << c.text;
}

TEST(CRCTest, ContinuesOverFurtherData)
{
    uint32_t part = CRC::CRC32_update(0, bytes("12345"));
    EXPECT_EQ(CRC::CRC32_update(part, bytes("6789")), 0xCBF43926u);
    // Empty data hands back the running value unchanged, whatever it is.
    EXPECT_EQ(CRC::CRC32_update(0x12345678u, {}), 0x12345678u);
    std::vector<uint8_t> large(100000);
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<uint8_t>(i * 7);
    uint32_t whole = CRC::CRC32_update(0, large);
    // Cutting at 333 gives parts of 333 and 99667 bytes, both odd, so neither is a whole number of
    // machine words.
    uint32_t split = CRC::CRC32_update(CRC::CRC32_update(0, {large.begin(), large.begin() + 333}),
                                       {large.begin() + 333, large.end()});
    EXPECT_EQ(whole, split);
}

} // namespace
