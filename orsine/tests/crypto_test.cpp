// Orsine's card cryptography against published vectors (FIPS-197, NIST SP
// 800-38A and 800-38B) and against the openssl command as an independent
// oracle for TDES CBC and CMAC on random data.
#include <fstream>

#include <gtest/gtest.h>

#include "Common/NFCCrypto.h"
#include "Common/TDes.h"
#include "LogCapture.h"
#include "Mosquitto.h"  // runCommand
#include "Random.h"
#include "String.h"
#include "TempDir.h"

using Bytes = std::vector<uint8_t>;
using NFC::Crypto;

namespace {

Bytes hex(const std::string& text)
{
    return String::fromHex(text);
}

// from + n must not exceed b.size(), since nothing here checks it. slice(sp38aPlain, 0, 40), for
// example, takes two whole AES blocks and half of the third.
Bytes slice(const Bytes& b, size_t from, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

const Bytes aesKey = hex("2b3f4c92420bce57e3989dce43c2c7c5");
const Bytes sp38aPlain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                             "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const Bytes sp38aCipher = hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                              "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
const Bytes sp38aIv = hex("000102030405060708090a0b0c0d0e0f");

// Runs "openssl <arguments> -in <input file> <tail>"; the output as hex text.
std::string openssl(const std::string& arguments, const Bytes& input, testsupport::TempDir& dir,
                    const std::string& tail = "")
{
    // The stream is a temporary, destroyed at the end of this statement, so the input is flushed
    // and closed before openssl opens it below.
    std::ofstream(dir.file("in"), std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                         static_cast<std::streamsize>(input.size()));
    // stderr joins the pipe, so an openssl error arrives as hex and fails the comparison. With 64
    // bytes to a line, the 16 and 24 byte results used here come back as one line, which is why
    // callers append a single newline to the expected text.
    return testsupport::runCommand("openssl " + arguments + " -in " + dir.file("in") + " " + tail +
                                   " 2>&1 | xxd -p -c 64");
}

} // namespace

TEST(OrsineCryptoAes, PlainFunctionsMatchFips197AndSp80038a)
{
    // FIPS-197 C.1.
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = hex("00112233445566778899aabbccddeeff");
    Bytes out(16);
    AES_ECB_encrypt(plain.data(), key.data(), out.data(), 16);
    EXPECT_EQ(out, hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    Bytes back(16);
    AES_ECB_decrypt(out.data(), key.data(), back.data(), 16);
    EXPECT_EQ(back, plain);

    // SP 800-38A F.2.1 in two calls: the second keeps key and IV position.
    Bytes input = sp38aPlain;
    Bytes cipher(64);
    // The output comes first here, while the ECB functions above take the input first. Work on
    // copies of the shared vectors, because the input is modified.
    AES_CBC_encrypt_buffer(cipher.data(), input.data(), 32, aesKey.data(), sp38aIv.data());
    // Bytes 32 to 63 match the vector only if their first block is chained on ciphertext bytes 16
    // to 31 of the previous call, so the two calls must stay in this order with no other CBC call
    // between them.
    AES_CBC_encrypt_buffer(cipher.data() + 32, input.data() + 32, 32, nullptr, nullptr);
    EXPECT_EQ(cipher, sp38aCipher);
    EXPECT_NE(input, sp38aPlain);  // the caller's blocks were XORed in place

    Bytes decrypted(64);
    Bytes source = sp38aCipher;
    AES_CBC_decrypt_buffer(decrypted.data(), source.data(), 64, aesKey.data(), sp38aIv.data());
    EXPECT_EQ(decrypted, sp38aPlain);
}

TEST(OrsineCryptoAes, ObjectChainsItsIvFromTheLastBlock)
{
    Bytes input = sp38aPlain;
    for (size_t i = 0; i < 16; ++i)
        input[i] ^= sp38aIv[i];  // from a zero IV this is the F.2.1 chain
    // CBC XORs the IV into the first block alone, so folding it into the first 16 bytes of
    // plaintext gives the published ciphertext for the whole chain without handing an IV to the
    // object.
    Crypto whole(Crypto::AES128_CBC, aesKey);
    EXPECT_EQ(whole.encrypt(slice(input, 0, 32)), slice(sp38aCipher, 0, 32));

    // The same 32 bytes as above go in as two calls. The second block matches only because the
    // object keeps its last ciphertext block as the next IV; resetIV() then makes the first block
    // come out as before.
    Crypto split(Crypto::AES128_CBC, aesKey);
    const Bytes first = split.encrypt(slice(input, 0, 16));
    EXPECT_EQ(first, slice(sp38aCipher, 0, 16));
    EXPECT_EQ(split.encrypt(slice(input, 16, 16)), slice(sp38aCipher, 16, 16));
    EXPECT_EQ(split.iv(), slice(sp38aCipher, 16, 16));
    split.resetIV();
    EXPECT_EQ(split.encrypt(slice(input, 0, 16)), first);

    Crypto dec(Crypto::AES128_CBC, aesKey);
    // The result is compared with input, not sp38aPlain, because the first block still holds the
    // folded IV. The text ends in 0x10, which is no padding mark, so all 64 bytes come back.
    EXPECT_EQ(dec.decrypt(sp38aCipher), input);

    // A short text is padded and comes back without its padding.
    Crypto a(Crypto::AES128_CBC, aesKey), b(Crypto::AES128_CBC, aesKey);
    // Two objects are needed: encrypting moves the IV of a on to its last ciphertext block, while
    // b still starts where a started.
    const Bytes text = {1, 2, 3, 4, 5};
    const Bytes enc = a.encrypt(text);
    EXPECT_EQ(enc.size(), 16u);
    EXPECT_EQ(b.decrypt(enc), text);
    Crypto c(Crypto::AES128_CBC, aesKey);
    EXPECT_EQ(Crypto().mode(), Crypto::AES128_CBC);
    EXPECT_EQ(Crypto().key(), Bytes(16, 0));
}

TEST(OrsineCryptoAes, UnsupportedModeLogsAndGivesNothing)
{
    testsupport::LogCapture capture;
    Crypto c(static_cast<Crypto::Mode>(3), aesKey);
    EXPECT_TRUE(c.encrypt(Bytes(16, 1)).empty());
    EXPECT_TRUE(c.decrypt(Bytes(16, 1)).empty());
    const auto lines = capture.messages();
    EXPECT_TRUE(capture.contains(lines, "[Crypto] Encryption not supported in this mode: 3"));
    EXPECT_TRUE(capture.contains(lines, "[Crypto] Decryption not supported in this mode: 3"));
}

TEST(OrsineCryptoCmac, Sp80038bVectorsAndSubkeys)
{
    // The lengths 0, 16, 40 and 64 cover both ways CMAC ends. 16 and 64 finish on a whole block
    // and use K1; 0 and 40 (two blocks and 8 bytes) need a padded last block and use K2.
    EXPECT_EQ(Crypto::CMAC({}, aesKey), hex("bbb1a6bd0a8d4994cbe59abaa47a0472"));
    EXPECT_EQ(Crypto::CMAC(slice(sp38aPlain, 0, 16), aesKey), hex("079c7f42f8a71f18b2e5183700f31457"));
    EXPECT_EQ(Crypto::CMAC(slice(sp38aPlain, 0, 40), aesKey), hex("dffce61ffb0a0f9cd20d87f3dabcd541"));
    EXPECT_EQ(Crypto::CMAC(sp38aPlain, aesKey), hex("51901437d588bec9ff5d7e26da1c3cf2"));

    Bytes k1, k2;
    Crypto::generateSubKey(aesKey, k1, k2);
    EXPECT_EQ(k1, hex("fbeed618357133667c85e08f7236a8de"));
    // K2 is K1 shifted left by one bit, with 0x87 XORed into the last byte because the top bit of
    // K1 is set: 0xde becomes 0xbc, and 0xbc ^ 0x87 is 0x3b.
    EXPECT_EQ(k2, hex("f7ddac306ae266ccf90bc11ee46d513b"));
    Bytes shifted;
    // The shift drops the top bit and does not fold it back in, so the 0x87 step has to happen
    // outside this helper.
    Crypto::leftShiftOneBit(hex("80000000000000000000000000000001"), shifted);
    EXPECT_EQ(shifted, hex("00000000000000000000000000000002"));
    Bytes x = {9};
    // Inputs of 20 and 16 bytes give 16, and the old content of x is replaced, not extended.
    Crypto::XOR(Bytes(20, 0x0F), Bytes(16, 0xF0), x);
    EXPECT_EQ(x, Bytes(16, 0xFF));
}

TEST(OrsineCryptoCmac, AgreesWithOpensslOnRandomMessages)
{
    testsupport::TempDir dir;
    // 1 and 15 are short blocks, 16 is a whole one, 33 leaves one byte over and 100 leaves four.
    for (size_t length : {1u, 15u, 16u, 33u, 100u}) {
        const Bytes key = Crypto::random(16);
        const Bytes message = Crypto::random(length);
        const std::string out =
            openssl("mac -binary -cipher AES-128-CBC -macopt hexkey:" + String::toHex(key), message, dir, "CMAC");
        EXPECT_EQ(out, String::toLower(String::toHex(Crypto::CMAC(message, key))) + "\n") << length;
    }
}

TEST(OrsineCryptoHelpers, PaddingRotationAndRandom)
{
    const Bytes fifteen(15, 0x41);
    // Fifteen bytes leave room for the 0x80 mark alone. Whole blocks and empty input get no
    // padding at all, as the next checks show.
    const Bytes padded = Crypto::pad(fifteen);
    ASSERT_EQ(padded.size(), 16u);
    EXPECT_EQ(padded.back(), 0x80);
    EXPECT_EQ(Crypto::pad(Bytes(16, 1)), Bytes(16, 1));
    EXPECT_TRUE(Crypto::pad({}).empty());

    // Unpadding drops the trailing zeros and then the 0x80 before them, leaving 13 bytes. Without
    // a mark the data stays as it is, and so does a block whose mark is its very first byte.
    Bytes tail(16, 0x41);
    tail[13] = 0x80;
    tail[14] = tail[15] = 0;
    EXPECT_EQ(Crypto::unpad(tail), Bytes(13, 0x41));
    EXPECT_EQ(Crypto::unpad(Bytes(16, 0x41)), Bytes(16, 0x41));
    Bytes all(16, 0);
    all[0] = 0x80;
    EXPECT_EQ(Crypto::unpad(all), all);

    EXPECT_EQ(Crypto::rotateLeft({1, 2, 3}, 1), (Bytes{2, 3, 1}));
    EXPECT_EQ(Crypto::rotateLeft({1, 2, 3}, 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(Crypto::rotateRight({1, 2, 3}, 1), (Bytes{3, 1, 2}));
    EXPECT_EQ(Crypto::concat({1}, {2, 3}), (Bytes{1, 2, 3}));

    EXPECT_EQ(Crypto::random(5).size(), 5u);
    // Straight generator bytes: over many draws some have even parity.
    bool evenParity = false;
    // An even number of one bits gives parity 0. A generator that forced odd parity, as DES keys
    // have it, would never get there, while unbiased draws miss it 64 times in a row with a chance
    // of 2^-64.
    for (int i = 0; i < 64 && !evenParity; ++i)
        evenParity = __builtin_parity(Crypto::random()) == 0;
    EXPECT_TRUE(evenParity);
    uint8_t eight[8] = {};
    Random::generate(eight);
}

TEST(OrsineTdes, RawKeyEcbAndTextCbcAgainstOpenssl)
{
    testsupport::TempDir dir;
    const Bytes key = hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
    Bytes out;
    TDES::encryptECB(key.data(), std::string("123456789"), out);
    ASSERT_EQ(out.size(), 16u);
    // openssl runs with -nopad and needs whole blocks, so the zero fill that encryptECB adds
    // itself is done by hand here.
    Bytes filled = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    filled.resize(16, 0);
    EXPECT_EQ(openssl("enc -des-ede3 -nopad -K " + String::toHex(key), filled, dir),
              String::toLower(String::toHex(out)) + "\n");
    std::string text;
    TDES::decryptECB(key.data(), out, text);
    // ECB decryption returns the seven fill bytes as part of the text; the caller has to know the
    // real length.
    EXPECT_EQ(text, std::string("123456789") + std::string(7, '\0'));

    // CBC of a text, with the IV handed back, against openssl.
    const std::string message = "Orsine's settings";
    Bytes iv = hex("0001020304050607");
    Bytes cbc;
    ASSERT_TRUE(TDES::encryptCBC(key, message, cbc, &iv));
    Bytes zeroFilled(message.begin(), message.end());
    // The message has 17 characters, so it fills three blocks of 8. The IV handed back is the last
    // of them, at offset 16.
    zeroFilled.resize(24, 0);
    EXPECT_EQ(openssl("enc -des-ede3-cbc -nopad -K " + String::toHex(key) + " -iv 0001020304050607", zeroFilled, dir),
              String::toLower(String::toHex(cbc)) + "\n");
    EXPECT_EQ(iv, slice(cbc, 16, 8));
    // A fresh IV is needed because encryptCBC has overwritten iv. Unlike ECB, CBC decryption gives
    // the text back without its zero fill.
    Bytes iv2 = hex("0001020304050607");
    std::string back;
    ASSERT_TRUE(TDES::decryptCBC(key, cbc, back, &iv2));
    EXPECT_EQ(back, message);
    EXPECT_FALSE(TDES::decryptCBC(Bytes(5, 1), cbc, back, nullptr));
}
