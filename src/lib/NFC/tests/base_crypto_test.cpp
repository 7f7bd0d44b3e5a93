// Card cryptography against published vectors: NIST SP 800-38A (AES-CBC),
// RFC 4493 / SP 800-38B (AES-CMAC and its subkeys), SP 800-67 (TDEA) and the
// classic DES known answers; two-key 3DES values were computed with Python's
// cryptography package.
#include "Common/NFCCrypto.h"
#include "Common/TDes.h"
#include "CryptoVectors.h"
#include "Log.h"
#include "String.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
using NFC::Crypto;

Bytes hex(const std::string& text)
{
    return String::fromHex(text);
}

namespace v = testsupport::vectors;
const Bytes aesKey = hex(v::AES128_KEY);
const Bytes sp38aPlain = hex(v::SP38A_PLAIN);
const Bytes sp38aCipher = hex(v::SP38A_CBC128);
const Bytes sp38aIv = hex(v::SP38A_IV);

Bytes slice(const Bytes& b, size_t from, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// The object starts from a zero IV: folding the test IV into the first block
// gives the same chain as SP 800-38A F.2.1.
Bytes firstBlockWithIv()
{
    Bytes data = sp38aPlain;
    for (size_t i = 0; i < 16; ++i)
        data[i] ^= sp38aIv[i];
    return data;
}

TEST(CryptoAes, Sp80038aVectorAcrossCallsKeepsTheChain)
{
    const Bytes input = firstBlockWithIv();
    Crypto whole(Crypto::CBC_AES128, aesKey);
    EXPECT_EQ(whole.encrypt(input), sp38aCipher);
    EXPECT_EQ(whole.iv(), slice(sp38aCipher, 48, 16));

    Crypto split(Crypto::CBC_AES128, aesKey);
    EXPECT_EQ(split.encrypt(slice(input, 0, 16)), slice(sp38aCipher, 0, 16));
    EXPECT_EQ(split.encrypt(slice(input, 16, 48)), slice(sp38aCipher, 16, 48));

    Crypto dec(Crypto::CBC_AES128, aesKey);
    EXPECT_EQ(dec.decrypt(sp38aCipher), input);

    // init starts a new chain.
    split.init(Crypto::CBC_AES128, aesKey);
    EXPECT_EQ(split.iv(), Bytes(16, 0));
    EXPECT_EQ(split.encrypt(slice(input, 0, 16)), slice(sp38aCipher, 0, 16));
}

TEST(CryptoAes, LargerKeysSelectAes192And256)
{
    // SP 800-38A F.2.3 / F.2.5, first block.
    const Bytes key192 = hex(v::AES192_KEY);
    const Bytes key256 = hex(v::AES256_KEY);
    Crypto c192(Crypto::CBC_AES128, key192);
    EXPECT_EQ(c192.encrypt(slice(firstBlockWithIv(), 0, 16)), hex(v::SP38A_CBC192_FIRST));
    Crypto c256(Crypto::CBC_AES128, key256);
    EXPECT_EQ(c256.encrypt(slice(firstBlockWithIv(), 0, 16)), hex(v::SP38A_CBC256_FIRST));
}

TEST(CryptoAes, PaddingIsAddedOnlyToPartialBlocksAndRemovedOnDecrypt)
{
    Crypto enc(Crypto::CBC_AES128, aesKey);
    EXPECT_EQ(enc.encrypt(Bytes(16, 0x11)).size(), 16u);

    const Bytes seventeen(17, 0x22);
    enc.init(Crypto::CBC_AES128, aesKey);
    const Bytes cipher = enc.encrypt(seventeen);
    ASSERT_EQ(cipher.size(), 32u);
    Bytes padded = seventeen;
    padded.push_back(0x80);
    padded.resize(32, 0x00);
    Crypto raw(Crypto::CBC_AES128, aesKey);
    EXPECT_EQ(raw.decryptRaw(cipher), padded);
    Crypto dec(Crypto::CBC_AES128, aesKey);
    EXPECT_EQ(dec.decrypt(cipher), seventeen);
}

TEST(CryptoAes, DecryptStripsAPaddingLikeTailButDecryptRawKeepsIt)
{
    struct Case {
        Bytes plain;
        size_t afterDecrypt;
    };
    Bytes tail = hex("112233445566778899AABBCCDD800000");
    Bytes startsWithMarker(16, 0x00);
    startsWithMarker[0] = 0x80;
    const Case cases[] = {
        {tail, 13},
        {startsWithMarker, 16},
        {Bytes(16, 0x00), 16},
    };
    for (const auto& c : cases) {
        Crypto enc(Crypto::CBC_AES128, aesKey);
        const Bytes cipher = enc.encrypt(c.plain);
        Crypto dec(Crypto::CBC_AES128, aesKey);
        EXPECT_EQ(dec.decrypt(cipher), slice(c.plain, 0, c.afterDecrypt)) << String::toHex(c.plain);
        // An authentication challenge must come back whole whatever its last bytes.
        Crypto raw(Crypto::CBC_AES128, aesKey);
        EXPECT_EQ(raw.decryptRaw(cipher), c.plain) << String::toHex(c.plain);
        EXPECT_EQ(raw.iv(), cipher);
    }
}

TEST(CryptoAes, EmptyInputLeavesTheChainAlone)
{
    Crypto c(Crypto::CBC_AES128, aesKey);
    c.encrypt(Bytes(16, 1));
    const Bytes iv = c.iv();
    EXPECT_TRUE(c.encrypt({}).empty());
    EXPECT_TRUE(c.decrypt({}).empty());
    EXPECT_EQ(c.iv(), iv);
}

TEST(CryptoTdes, ModeChainsLikeCbcAndCutsTheIvToEightBytes)
{
    const Bytes key = hex("0123456789ABCDEF23456789ABCDEF01");
    const Bytes plain(reinterpret_cast<const uint8_t*>("The qufck brown fox jump"),
                      reinterpret_cast<const uint8_t*>("The qufck brown fox jump") + 24);
    Crypto c(Crypto::CBC_3DES, key);
    const Bytes first = c.encrypt(slice(plain, 0, 8));
    EXPECT_EQ(c.iv().size(), 8u);
    EXPECT_EQ(c.iv(), first);
    const Bytes rest = c.encrypt(slice(plain, 8, 16));
    Bytes all = first;
    all.insert(all.end(), rest.begin(), rest.end());
    Bytes reference;
    ASSERT_TRUE(TDES::encryptCBC(key, plain, reference));
    EXPECT_EQ(all, reference);

    // Zero-filled, never unpadded.
    Crypto z(Crypto::CBC_3DES, key);
    const Bytes five = z.encrypt(hex("0102030405"));
    ASSERT_EQ(five.size(), 8u);
    Crypto d(Crypto::CBC_3DES, key);
    EXPECT_EQ(d.decrypt(five), hex("0102030405000000"));

    Crypto badKey(Crypto::CBC_3DES, Bytes(8, 1));
    EXPECT_TRUE(badKey.encrypt(plain).empty());
}

TEST(CryptoDispatch, ModeWithoutCipherFailsWithAnErrorLine)
{
    ::Log::open("nfc-test", true, false);
    Crypto c(static_cast<Crypto::Mode>(0), aesKey);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(c.encrypt(Bytes(16, 1)).empty());
    EXPECT_TRUE(c.decrypt(Bytes(16, 1)).empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Crypto] Encryption not supported in this mode: 0"), std::string::npos) << err;
    EXPECT_NE(err.find("[Crypto] Decryption not supported in this mode: 0"), std::string::npos) << err;
    EXPECT_EQ(c.iv(), Bytes(16, 0));
}

TEST(CryptoCmac, Rfc4493AndSp80038bVectors)
{
    const Bytes m64 = sp38aPlain;
    EXPECT_EQ(Crypto::CMAC({}, aesKey), hex(v::CMAC128_EMPTY));
    EXPECT_EQ(Crypto::CMAC(slice(m64, 0, 16), aesKey), hex(v::CMAC128_16));
    EXPECT_EQ(Crypto::CMAC(slice(m64, 0, 40), aesKey), hex(v::CMAC128_40));
    EXPECT_EQ(Crypto::CMAC(m64, aesKey), hex(v::CMAC128_64));
    EXPECT_EQ(Crypto::CMAC({}, hex(v::AES192_KEY)), hex(v::CMAC192_EMPTY));
    EXPECT_EQ(Crypto::CMAC({}, hex(v::AES256_KEY)), hex(v::CMAC256_EMPTY));
    EXPECT_TRUE(Crypto::CMAC({}, Bytes(5, 1)).empty());
}

TEST(CryptoCmac, MacTakesTheOddBytes)
{
    const Bytes mac = Crypto::MACt(slice(sp38aPlain, 0, 16), aesKey);
    // 070a16b46b4d4144f79bdd9dd04a287c at positions 1, 3, ..., 15.
    EXPECT_EQ(mac, hex("0AB44D449B9D4A7C"));
}

TEST(CryptoCmac, SubkeyConstantDerivesK1AndK2)
{
    // SP 800-38B subkeys of the RFC 4493 key: L = AES(K, 0^128).
    Crypto c(Crypto::CBC_AES128, aesKey);
    const Bytes l = c.encrypt(Bytes(16, 0));
    auto shift = [](const Bytes& in) {
        Bytes out(16);
        for (size_t i = 0; i < 16; ++i)
            out[i] = static_cast<uint8_t>(in[i] << 1 | (i + 1 < 16 ? in[i + 1] >> 7 : 0));
        if (in[0] & 0x80)
            out = Crypto::XOR(out.data(), Crypto::const_Rb.data(), 16);
        return out;
    };
    const Bytes k1 = shift(l);
    EXPECT_EQ(k1, hex(v::CMAC128_K1));
    EXPECT_EQ(shift(k1), hex(v::CMAC128_K2));
}

TEST(CryptoBytes, PadAndUnpad)
{
    struct Case {
        const char* in;
        size_t block;
        const char* padded;
        const char* unpadded;
    };
    const Case cases[] = {
        {"0102030405060708", 8, "0102030405060708", "0102030405060708"},
        {"", 8, "", ""},
        {"0102030405", 8, "0102030405800000", "0102030405"},
        {"01020304050607", 8, "0102030405060780", "01020304050607"},
        {"8000000000000000", 8, "8000000000000000", "8000000000000000"},
        {"0000000000000000", 8, "0000000000000000", "0000000000000000"},
        {"0102030405060709", 8, "0102030405060709", "0102030405060709"},
        {"0180000000000000000000000000000000", 17, nullptr, "01"},
        {"01800000000000000000", 8, nullptr, "01800000000000000000"},
        // Padding longer than one block is removed as a whole.
        {"01800000000000000000000000000000", 8, nullptr, "01"},
    };
    for (const auto& c : cases) {
        if (c.padded) {
            EXPECT_EQ(Crypto::pad(hex(c.in), c.block), hex(c.padded)) << c.in;
        }
        // Unpadding the padded form gives the input back where it held no marker.
        EXPECT_EQ(Crypto::unpad(c.padded ? hex(c.padded) : hex(c.in), c.block), hex(c.unpadded)) << c.in;
    }
}

TEST(CryptoBytes, RotateConcatXorRandom)
{
    const Bytes b = hex("01020304");
    EXPECT_EQ(Crypto::rotateLeft(b, 1), hex("02030401"));
    EXPECT_EQ(Crypto::rotateRight(b, 1), hex("04010203"));
    EXPECT_EQ(Crypto::rotateRight(b, 2), hex("03040102"));
    for (size_t n : {size_t{0}, size_t{4}, size_t{9}}) {
        EXPECT_EQ(Crypto::rotateLeft(b, n), b);
        EXPECT_EQ(Crypto::rotateRight(b, n), b);
    }
    EXPECT_EQ(Crypto::concat(hex("0102"), hex("03")), hex("010203"));
    const Bytes x = hex("FF00F0");
    EXPECT_EQ(Crypto::XOR(b.data() + 1, x.data(), 3), hex("FD03F4"));
    EXPECT_TRUE(Crypto::XOR(b.data(), x.data(), 0).empty());

    EXPECT_EQ(Crypto::random(5).size(), 5u);
    EXPECT_EQ(Crypto::random(16).size(), 16u);
    EXPECT_TRUE(Crypto::random(0).empty());
    EXPECT_NE(Crypto::random(16), Crypto::random(16));
}

TEST(Tdes, EcbKnownAnswers)
{
    const Bytes k1 = hex(v::DES_K1);
    const Bytes k2 = hex(v::DES_K2);
    const Bytes k3 = hex(v::DES_K3);
    const std::string fox = v::TDEA_PLAIN_TEXT;
    struct Case {
        Bytes key;
        Bytes plain;
        Bytes cipher;
    };
    const Case cases[] = {
        // Single DES, and a key with wrong parity bits (all zero).
        {k1, hex(v::DES_PLAIN), hex(v::DES_CIPHER)},
        {Bytes(8, 0x00), Bytes(8, 0x00), hex(v::DES_ZERO_CIPHER)},
        // SP 800-67 three-key example.
        {Crypto::concat(Crypto::concat(k1, k2), k3), Bytes(fox.begin(), fox.end()),
         hex(v::TDEA3_ECB)},
        {Crypto::concat(k1, k2), Bytes(fox.begin(), fox.end()),
         hex(v::TDEA2_ECB)},
    };
    for (const auto& c : cases) {
        Bytes out;
        ASSERT_TRUE(TDES::encryptECB(c.key, c.plain, out));
        EXPECT_EQ(out, c.cipher) << String::toHex(c.key);
        Bytes back;
        ASSERT_TRUE(TDES::decryptECB(c.key, c.cipher, back));
        EXPECT_EQ(back, c.plain);
    }
    Bytes fromText;
    ASSERT_TRUE(TDES::encryptECB(Crypto::concat(k1, k2), fox, fromText));
    EXPECT_EQ(fromText, cases[3].cipher);
}

TEST(Tdes, EcbShortBlocksAndBadKeys)
{
    const Bytes key = hex("0123456789ABCDEF23456789ABCDEF01");
    Bytes out;
    ASSERT_TRUE(TDES::encryptECB(key, Bytes{'T', 'h', 'e', ' ', 'q', 'u', 'f', 'c', 'k', ' '}, out));
    EXPECT_EQ(out, hex("C44862F70CF2FBDCE9F6450164383E6F"));
    Bytes back;
    ASSERT_TRUE(TDES::decryptECB(key, Bytes(out.begin(), out.begin() + 10), back));
    EXPECT_EQ(back.size(), 10u);
    EXPECT_EQ(slice(back, 0, 8), Bytes({'T', 'h', 'e', ' ', 'q', 'u', 'f', 'c'}));

    out = Bytes{1};
    EXPECT_FALSE(TDES::encryptECB(Bytes(12, 1), Bytes(8, 0), out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(TDES::encryptECB(key, Bytes{}, out));
    EXPECT_TRUE(out.empty());
}

TEST(Tdes, EcbIntoText)
{
    const Bytes key = hex("0123456789ABCDEF23456789ABCDEF01");
    Bytes cipher;
    ASSERT_TRUE(TDES::encryptECB(key, std::string("AB"), cipher));
    std::string text = "old";
    ASSERT_TRUE(TDES::decryptECB(key, cipher, text));
    EXPECT_EQ(text, "AB");
    ASSERT_TRUE(TDES::encryptECB(key, Bytes(8, 0), cipher));
    ASSERT_TRUE(TDES::decryptECB(key, cipher, text));
    EXPECT_EQ(text, "");
    text = "kept";
    EXPECT_FALSE(TDES::decryptECB(Bytes(3, 0), cipher, text));
    EXPECT_EQ(text, "kept");
}

TEST(Tdes, CbcKnownAnswersAndIvHandling)
{
    const Bytes k1 = hex(v::DES_K1);
    const Bytes k2 = hex(v::DES_K2);
    const Bytes k3 = hex(v::DES_K3);
    const std::string foxText = v::TDEA_PLAIN_TEXT;
    const Bytes fox(foxText.begin(), foxText.end());
    struct Case {
        Bytes key;
        Bytes cipher;
    };
    const Case cases[] = {
        {Crypto::concat(k1, k2), hex(v::TDEA2_CBC)},
        {Crypto::concat(Crypto::concat(k1, k2), k3), hex(v::TDEA3_CBC)},
    };
    for (const auto& c : cases) {
        // A 16-byte IV is cut to its first 8 bytes.
        Bytes iv = hex("F0E1D2C3B4A59687AABBCCDDEEFF0011");
        Bytes out;
        ASSERT_TRUE(TDES::encryptCBC(c.key, fox, out, &iv));
        EXPECT_EQ(out, c.cipher);
        EXPECT_EQ(iv, slice(c.cipher, 16, 8));

        iv = hex("F0E1D2C3B4A59687");
        Bytes back;
        ASSERT_TRUE(TDES::decryptCBC(c.key, c.cipher, back, &iv));
        EXPECT_EQ(back, fox);
        EXPECT_EQ(iv, slice(c.cipher, 16, 8));
    }

    Bytes iv = hex("F0E1D2C3B4A59687AABBCCDDEEFF0011");
    Bytes out{1, 2};
    EXPECT_FALSE(TDES::encryptCBC(k1, fox, out, &iv));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(iv, hex("F0E1D2C3B4A59687"));

    // Without an IV the chain starts from zero.
    Bytes zeroIv(8, 0);
    Bytes a;
    Bytes b;
    ASSERT_TRUE(TDES::encryptCBC(cases[0].key, fox, a));
    ASSERT_TRUE(TDES::encryptCBC(cases[0].key, fox, b, &zeroIv));
    EXPECT_EQ(a, b);
}

TEST(Tdes, CbcShortLastChunk)
{
    const Bytes key = hex("0123456789ABCDEF23456789ABCDEF01");
    Bytes cipher;
    Bytes iv(8, 0);
    ASSERT_TRUE(TDES::encryptCBC(key, hex("0102030405060708090A"), cipher, &iv));
    ASSERT_EQ(cipher.size(), 16u);
    // Deciphering a 10-byte prefix gives 10 bytes; the chain ends on the
    // zero-filled short block.
    Bytes plain;
    Bytes div(8, 0);
    ASSERT_TRUE(TDES::decryptCBC(key, cipher, plain, &div));
    EXPECT_EQ(plain, hex("0102030405060708090A000000000000"));
    Bytes shortPlain;
    Bytes siv(8, 0);
    ASSERT_TRUE(TDES::decryptCBC(key, slice(cipher, 0, 10), shortPlain, &siv));
    EXPECT_EQ(shortPlain.size(), 10u);
    EXPECT_EQ(slice(shortPlain, 0, 8), hex("0102030405060708"));
    Bytes filled = slice(cipher, 8, 2);
    filled.resize(8, 0);
    EXPECT_EQ(siv, filled);
}

} // namespace
