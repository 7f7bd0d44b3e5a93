// MIFARE SAM AV2 client: the operations the SAM performs for a card (offline
// keys, PICC authentication, MACs, enciphering and deciphering, key changes).
// Reference values come from sam_vectors.py and NXP AN10922.
#include "sam_fixture.h"

#include "cards/UltralightCard.h"

#include <memory>
#include <openssl/evp.h>

using namespace samtest;
using NFC::MifareSAM;

namespace {

// The diversified keys, tokens and MACs written as literals below were computed from these two
// values, so a change to either one means computing those again.
const Bytes uid = hex("04A1B2C3D4E5F6");
const Bytes master2k = hex("00112233445566778899AABBCCDDEEFF");
// AN10922 2TDEA diversification of master2k with the UID.
const Bytes diversified2k = hex("DE0A90A18EB4EC25500634EFE29A8EF1");

// Two-key 3DES on the test side, to check what the SAM computed.
class Des3 {
public:
    // The key must be 16 bytes: OpenSSL reads that many from the pointer and is given no length to
    // check against.
    explicit Des3(Bytes key) : m_key(std::move(key)) {}

    // The input length must be a multiple of 8, because padding is off and no final call follows
    // to flush a partial block.
    Bytes ecb(const Bytes& in, bool encrypt) const {
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
        // The bool becomes OpenSSL's enc argument, 1 to encipher and 0 to decipher.
        EVP_CipherInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, m_key.data(), nullptr, encrypt);
        // With padding left on, deciphering would hold back the last block until a final call, and
        // out would end in zeros.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        Bytes out(in.size());
        int len = 0;
        EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size()));
        return out;
    }
    // CBC from a zero IV: as the card enciphers. sendMode: y = D(x ^ y'), as
    // the reader enciphers for a DESFire card in native mode.
    Bytes chain(const Bytes& data, bool sendMode) const {
        // y is the chaining value and starts as the zero IV; after each round it holds the block
        // just produced, in both modes.
        Bytes out, y(8, 0);
        // A length that is not a multiple of 8 would make the last slice read past the end of
        // data, so callers go through zeroPadded first or pass whole blocks.
        for (size_t i = 0; i < data.size(); i += 8) {
            Bytes x(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + 8));
            for (size_t j = 0; j < 8; ++j)
                x[j] ^= y[j];
            // The mode picks the cipher direction only: false gives y = E(x ^ y'), ordinary CBC
            // enciphering, and true runs the block through deciphering while the chaining stays
            // the same.
            y = ecb(x, !sendMode);
            out.insert(out.end(), y.begin(), y.end());
        }
        return out;
    }

private:
    Bytes m_key;
};

// The CRC goes on low byte first, the order ISO 14443-3 type A uses on the wire: a CRC of 0x1234
// is appended as 34 12.
Bytes withCrc16(Bytes data) {
    const uint16_t crc = sim::UltralightCard::crcA(data);
    data.push_back(static_cast<uint8_t>(crc));
    data.push_back(static_cast<uint8_t>(crc >> 8));
    return data;
}

// Rounds the length up to the next multiple of 8 and adds nothing to whole blocks: 255 bytes
// become 256, while 600 stay 600 and an empty input stays empty.
Bytes zeroPadded(Bytes data) {
    data.resize((data.size() + 7) / 8 * 8, 0);
    return data;
}

// Gives 1, 8, 15 and so on modulo 256. As 7 is odd, the values repeat only after 256 bytes, so a
// dropped, doubled or swapped frame changes the result.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

// There is no bounds check; from + count must not exceed the size of b.
Bytes range(const Bytes& b, size_t from, size_t count) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + count));
}

// Expected frame header of a chained command: data length, P1, P2, Le.
struct Expect {
    // Counts the data field alone, without the APDU header, Lc or Le.
    size_t length;
    uint8_t p1, p2;
    bool hasLe;
};

// A failed assertion in here returns from this helper only; the calling test goes on with its next
// statement.
void expectFrames(const std::vector<Frame>& frames, uint8_t ins, const std::vector<Expect>& expected) {
    // Must stay fatal, since the loop indexes expected by the position in frames.
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(frames[i].ins, ins);
        EXPECT_EQ(frames[i].data.size(), expected[i].length);
        EXPECT_EQ(frames[i].p1, expected[i].p1);
        EXPECT_EQ(frames[i].p2, expected[i].p2);
        EXPECT_EQ(frames[i].hasLe, expected[i].hasLe);
    }
}

} // namespace

// --- Offline keys ---------------------------------------------------------

struct OfflineCase {
    const char* name;
    KeyType type;
    // The length has to fit the type, 16 bytes for AES128 and 24 for AES192.
    Bytes master;
    Bytes cipherOfCounting; // E(diversified key, 00 01 .. 0F)
};

// GoogleTest finds this through argument-dependent lookup and prints the case name in place of a
// dump of the struct's bytes.
void PrintTo(const OfflineCase& c, std::ostream* os) { *os << c.name; }

class MifareSamOffline : public SamFixture, public ::testing::WithParamInterface<OfflineCase> {};

// AN10922's worked example: UID 04782E21801D80, AID 3042F5, system "NXP Abu";
// with the AES-128 master key it gives A8DD63A3B89D54B37CA802473FDA9175.
TEST_P(MifareSamOffline, DiversifiedKeyAsInAN10922) {
    const OfflineCase& c = GetParam();
    unlock();
    setKey(20, c.type, c.master);
    // The diversification input is UID, AID and system identifier joined together: 7 + 3 + 7 = 17
    // bytes.
    const Bytes m = hex("04782E21801D803042F54E585020416275");
    ASSERT_EQ(sam->activateOfflineKey(20, 0, m), 0);
    const Frame activation = frames().at(0);
    // P1 is 0x01 because a diversification input is sent; without one it is 0x00, as the padding
    // test below shows.
    EXPECT_EQ(activation.p1, 0x01);
    // 0x14 is key entry 20 and 00 the key version, with the diversification input following
    // directly.
    EXPECT_EQ(activation.data, Bytes(hex("1400")) + m);
    EXPECT_FALSE(activation.hasLe);

    const Bytes counting = hex("000102030405060708090A0B0C0D0E0F");
    Bytes cipher, plain;
    // The input is exactly one block and the expected cipher text is too, so this also shows that
    // whole blocks get no extra padding.
    ASSERT_EQ(sam->encipherOfflineData(counting, cipher), 0);
    EXPECT_EQ(cipher, c.cipherOfCounting);
    ASSERT_EQ(sam->decipherOfflineData(cipher, plain), 0);
    EXPECT_EQ(plain, counting);
}

INSTANTIATE_TEST_SUITE_P(
    Aes, MifareSamOffline,
    ::testing::Values(OfflineCase{"AES128", KeyType::AES128, hex("00112233445566778899AABBCCDDEEFF"),
                                  hex("8ABBFC10001B0411944C3288C32F60BC")},
                      OfflineCase{"AES192", KeyType::AES192, hex("00112233445566778899AABBCCDDEEFF0102030405060708"),
                                  hex("FB5736043C42E6F43801C685A05E8386")}),
    [](const auto& info) { return std::string(info.param.name); });

using MifareSamCard = SamFixture;

TEST_F(MifareSamCard, OfflineDataArePaddedToBlocks) {
    unlock();
    setKey(20, KeyType::AES128, master2k);
    ASSERT_EQ(sam->activateOfflineKey(20, 0, {}), 0);
    EXPECT_EQ(frames().at(0).p1, 0x00);
    EXPECT_EQ(frames().at(0).data, hex("1400"));

    const Bytes twenty = pattern(20);
    // The 0xEE has to be gone at the end: decipherOfflineData replaces its output, while
    // encipherData and decipherData append to theirs.
    Bytes cipher, plain{0xEE};
    ASSERT_EQ(sam->encipherOfflineData(twenty, cipher), 0);
    // The client pads with 0x80 and then zeros: 20 bytes, one 0x80 and 11 zeros make 32.
    // Deciphering strips this tail again, so plain comes back with 20 bytes.
    Bytes sent = twenty;
    sent.push_back(0x80);
    sent.resize(32, 0);
    EXPECT_EQ(frames().at(1).data, sent);
    EXPECT_EQ(cipher.size(), 32u);
    ASSERT_EQ(sam->decipherOfflineData(cipher, plain), 0);
    EXPECT_EQ(plain, twenty);
}

TEST_F(MifareSamCard, LoadedInitVectorStartsTheChain) {
    unlock();
    setKey(20, KeyType::AES128, master2k);
    ASSERT_EQ(sam->activateOfflineKey(20, 0, uid), 0);
    const Bytes block = pattern(16), iv = hex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
    Bytes fromZero, fromIv;
    ASSERT_EQ(sam->encipherOfflineData(block, fromZero), 0);
    // The vector is loaded only after the first enciphering, so that fromZero really starts from a
    // zero IV.
    ASSERT_EQ(sam->loadInitVector(iv), 0);
    // Masking the block with the IV cancels the XOR that CBC applies: E((P ^ IV) ^ IV) = E(P). The
    // two cipher texts agree only if the SAM used the loaded vector.
    Bytes masked = block;
    for (size_t i = 0; i < 16; ++i)
        masked[i] ^= iv[i];
    ASSERT_EQ(sam->encipherOfflineData(masked, fromIv), 0);
    EXPECT_EQ(fromIv, fromZero);
}

TEST_F(MifareSamCard, OfflineOperationsNeedAnActiveKey) {
    unlock();
    // The three bytes are there to show that a refused command leaves the caller's buffer as it
    // was.
    Bytes out{1, 2, 3};
    EXPECT_EQ(sam->encipherOfflineData(pattern(16), out), 0x6985);
    EXPECT_EQ(sam->decipherOfflineData(pattern(16), out), 0x6985);
    EXPECT_EQ(out, hex("010203"));
    // No key of version 5 was set in entry 20. The SAM answers 0x6A82 here, so a missing key can
    // be told from the missing activation above, which gives 0x6985.
    EXPECT_EQ(sam->activateOfflineKey(20, 5, {}), 0x6A82);
}

// --- PICC authentication --------------------------------------------------

// An Ultralight C holding the AN10922 key diversified from the SAM's master
// key with its UID authenticates against the SAM.
TEST_F(MifareSamCard, UltralightCWithDiversifiedKey) {
    unlock();
    setKey(21, KeyType::ISO3DES, master2k);
    sim::UltralightCCard ulc(uid);
    ulc.setKey(diversified2k);
    // Plays the reader between card and SAM: it adds the CRC to each command and takes it off the
    // answer. Answers under 3 bytes, such as a one-byte NAK, carry no CRC and are returned whole;
    // no answer becomes an empty vector.
    auto exchange = [&](Bytes frame) {
        auto answer = ulc.transceive(withCrc16(frame));
        if (!answer || answer->size() < 3)
            return answer.value_or(Bytes{});
        answer->resize(answer->size() - 2);
        return *answer;
    };

    // 1A 00 starts the Ultralight C authentication. The card answers 0xAF and its 8-byte
    // enciphered random number, 9 bytes in all, and only those 8 go to the SAM.
    Bytes challenge = exchange({0x1A, 0x00});
    ASSERT_EQ(challenge.size(), 9u);
    ASSERT_EQ(challenge[0], 0xAF);
    Bytes token;
    // Mode 0x11 makes the SAM diversify the key with the UID; the card holds the result of that
    // diversification, so both sides end up with the same key.
    ASSERT_EQ(sam->authenticatePICCPart1(21, 0x11, range(challenge, 1, 8), uid, token), 0);
    ASSERT_EQ(token.size(), 16u);
    // The token is two 8-byte blocks, and the 0xAF in front marks it as the second step for the
    // card.
    Bytes response = exchange(Bytes{0xAF} + token);
    ASSERT_EQ(response.size(), 9u);
    ASSERT_EQ(response[0], 0x00);
    EXPECT_EQ(sam->authenticatePICCPart2(range(response, 1, 8)), 0);
    EXPECT_TRUE(ulc.authenticated());

    // Diversified with another UID the card refuses the token; eight zero
    // bytes close the SAM's pending authentication.
    ulc.reset();
    // The earlier challenge was used up, so the card has to issue a new one before the SAM can
    // build another token.
    challenge = exchange({0x1A, 0x00});
    ASSERT_EQ(sam->authenticatePICCPart1(21, 0x11, range(challenge, 1, 8), hex("04000000000000"), token), 0);
    EXPECT_EQ(exchange(Bytes{0xAF} + token).size(), 1u); // NAK
    EXPECT_EQ(sam->authenticatePICCPart2(Bytes(8, 0)), 0x901E);
}

TEST_F(MifareSamCard, AuthenticationModeWithoutDiversificationSendsNoInput) {
    unlock();
    setKey(5, KeyType::DESFireNative, master2k);
    Bytes out;
    // The UID is passed in although mode 0x10 asks for no diversification, to show that the client
    // drops it.
    ASSERT_EQ(sam->authenticatePICCPart1(5, 0x10, hex("0102030405060708"), uid, out), 0);
    const Frame f = frames().at(0);
    EXPECT_EQ(f.ins, 0x0A);
    EXPECT_EQ(f.p1, 0x10);
    // Key entry 5, version 0 and the 8-byte challenge, 10 bytes in all with no trace of the UID.
    EXPECT_EQ(f.data, hex("05000102030405060708"));
    EXPECT_TRUE(f.hasLe);
}

// DESFire native authentication with a diversified key and known random
// numbers, then the session's MACs and cipher data, checked against 3DES on
// the test side.
class NativeSession : public SamFixture {
protected:
    void SetUp() override {
        // The base set-up has to run first, because it creates the client and powers the simulated
        // card that the calls below use.
        SamFixture::SetUp();
        unlock();
        setKey(5, KeyType::DESFireNative, master2k);
        // Queued before part 1, since the SAM draws RndA while it builds the token. With RndA
        // fixed, the token and the session key are known in advance.
        card->queueRandom(hex("A0A1A2A3A4A5A6A7")); // RndA
        Bytes token;
        ASSERT_EQ(sam->authenticatePICCPart1(5, 0x11, hex("ED1283EA594DA0EC"), uid, token), 0);
        ASSERT_EQ(token, hex("828969046098335154B34C7C2AB65275"));
        ASSERT_EQ(sam->authenticatePICCPart2(hex("DE895A187EFF23EE")), 0);
        // Drops the authentication frames, so that frames().at(0) in a test is that test's own
        // first command.
        card->clearLog();
    }
    // RndA[0-3] RndB[0-3] RndA[4-7] RndB[4-7], RndB = 01 02 03 04 05 06 07 80.
    const Des3 session{hex("A0A1A2A301020304A4A5A6A705060780")};
};

TEST_F(NativeSession, ChainedMacFrames) {
    struct Case {
        size_t size;
        std::vector<Expect> generate;
    };
    // A frame holds at most 255 data bytes, so 600 split into 255 + 255 + 90. P1 is 0xAF while
    // more frames follow and 0x00 on the last, and only the last carries the MAC length in P2 and
    // an Le, because only it returns a MAC.
    const std::vector<Case> cases{
        {255, {{255, 0x00, 4, true}}},
        {256, {{255, 0xAF, 0, false}, {1, 0x00, 4, true}}},
        {600, {{255, 0xAF, 0, false}, {255, 0xAF, 0, false}, {90, 0x00, 4, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes data = pattern(c.size);
        Bytes mac;
        card->clearLog();
        ASSERT_EQ(sam->generateMAC(data, mac, 4), 0);
        expectFrames(frames(), 0x7C, c.generate);
        // The MAC is the start of the last CBC block. For 255 bytes the padded length is 256, so
        // the four bytes come from offset 248; for 600 they come from offset 592.
        const Bytes lastBlock = session.chain(zeroPadded(data), false);
        EXPECT_EQ(mac, range(lastBlock, lastBlock.size() - 8, 4));

        card->clearLog();
        ASSERT_EQ(sam->verifyMAC(data + mac, 4), 0);
        auto verify = frames();
        // The division rounds up over data and MAC together: 255 + 4 bytes already need two
        // frames, although generating the MAC took one, and 600 + 4 need three.
        ASSERT_EQ(verify.size(), (c.size + 4 + 254) / 255);
        // Verification returns nothing but a status word, so no frame asks for data.
        for (const Frame& f : verify)
            EXPECT_FALSE(f.hasLe);
        // One flipped bit in the MAC, with the data unchanged, must be enough for a refusal.
        mac[0] ^= 0x01;
        EXPECT_EQ(sam->verifyMAC(data + mac, 4), 0x901E);
    }
}

TEST_F(NativeSession, ChainedEncipherFrames) {
    struct Case {
        size_t size;
        // The low four bits give the number of leading bytes to leave out of the enciphering: 0x13
        // means 3, which is also what P2 carries.
        int offset;
        std::vector<Expect> frames;
    };
    // Plain data go out in pieces of at most 246 bytes, so 600 become 246 + 246 + 108. Unlike the
    // MAC frames each of these has an Le, since cipher text can come back from any of them.
    const std::vector<Case> cases{
        {246, 0, {{246, 0x00, 0, true}}},
        {247, 0x13, {{246, 0xAF, 3, true}, {1, 0x00, 3, true}}},
        {600, 0, {{246, 0xAF, 0, true}, {246, 0xAF, 0, true}, {108, 0x00, 0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes data = pattern(c.size);
        // The marker byte shows that encipherData appends to the output and keeps what was there.
        Bytes cipher{0xEE};
        card->clearLog();
        ASSERT_EQ(sam->encipherData(data, cipher, c.offset), 0);
        expectFrames(frames(), 0xED, c.frames);
        // The offset's bytes are neither enciphered nor in the CRC.
        const Bytes enciphered = range(data, c.offset & 0x0F, c.size - (c.offset & 0x0F));
        // The order matters: CRC first, then zero padding, then the chain. With 247 bytes and
        // offset 3, 244 bytes plus 2 of CRC make 246, padded to 248. The three skipped bytes do
        // not appear in the output.
        EXPECT_EQ(cipher, Bytes{0xEE} + session.chain(zeroPadded(withCrc16(enciphered)), true));
    }
}

TEST_F(NativeSession, ChainedDecipherFrames) {
    struct Case {
        size_t plainSize;
        std::vector<Expect> frames;
    };
    // The first frame has 3 length bytes ahead of the cipher text. 10 bytes plus CRC pad to 16,
    // giving 19; 590 plus CRC are 592, sent as 3 + 248, then 248, then 96.
    const std::vector<Case> cases{
        {10, {{19, 0x00, 0, true}}},
        {590, {{251, 0xAF, 0, true}, {248, 0xAF, 0, true}, {96, 0x00, 0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plainSize);
        const Bytes plain = pattern(c.plainSize);
        // The test takes the card's part here, hence plain CBC enciphering and not send mode.
        const Bytes cipher = session.chain(zeroPadded(withCrc16(plain)), false);
        Bytes out{0xEE};
        card->clearLog();
        ASSERT_EQ(sam->decipherData(cipher, out, static_cast<unsigned>(c.plainSize)), 0);
        expectFrames(frames(), 0xDD, c.frames);
        // The plain length goes low byte first in three bytes: 590 is 0x024E and is sent as 4E 02
        // 00. With it the SAM can tell data from CRC and padding, which do not reach the caller.
        const Bytes length{static_cast<uint8_t>(c.plainSize), static_cast<uint8_t>(c.plainSize >> 8), 0};
        EXPECT_EQ(range(frames().at(0).data, 0, 3), length);
        EXPECT_EQ(out, Bytes{0xEE} + plain);
    }
}

TEST_F(NativeSession, CorruptedCipherDataAreRefused) {
    Bytes cipher = session.chain(zeroPadded(withCrc16(pattern(30))), false);
    // In CBC one changed cipher bit garbles its own block and flips the same bit of the next, so
    // the CRC no longer fits.
    cipher[3] ^= 0x40;
    Bytes out;
    EXPECT_EQ(sam->decipherData(cipher, out, 30), 0x6982);
    EXPECT_TRUE(out.empty());
}

// An empty input counts as success without an exchange, so a result of 0 does not mean that a MAC
// or cipher text was produced.
TEST_F(NativeSession, EmptyInputsSendNothing) {
    Bytes out;
    EXPECT_EQ(sam->generateMAC({}, out, 4), 0);
    EXPECT_EQ(sam->verifyMAC({}, 4), 0);
    EXPECT_EQ(sam->encipherData({}, out, 0), 0);
    EXPECT_EQ(sam->decipherData({}, out, 0), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(card->log().empty());
}

TEST_F(NativeSession, ExchangeFailureMidChainKeepsEarlierFrames) {
    Bytes cipher;
    // The first frame goes through and the second exchange fails.
    driver->dropExchange(2);
    EXPECT_EQ(sam->encipherData(pattern(600), cipher, 0), MifareSAM::TransmitFailed);
    // The first frame brought 246 bytes, but only 30 whole blocks, 240 bytes, can be enciphered at
    // once; the other 6 wait for the next frame. The caller must therefore expect partial output
    // next to an error code.
    EXPECT_EQ(cipher, range(session.chain(pattern(240), true), 0, 240));
}

TEST_F(NativeSession, ChangeKeyCryptogram) {
    const Bytes newKey = hex("F0E0D0C0B0A090807060504030201000");
    // The new key is stored under version 3, so that the version bytes in the command differ from
    // the current key's version 0.
    setKey(6, KeyType::DESFireNative, newKey, 3);
    Bytes cryptogram;
    ASSERT_EQ(sam->changeKeyPICC(0x00, 2, true, 5, 0, 6, 3, {}, cryptogram), 0);
    const Frame f = frames().at(0);
    EXPECT_EQ(f.ins, 0xC4);
    EXPECT_EQ(f.p1, 0x00);
    EXPECT_EQ(f.p2, 0x12);
    // Entry and version of the current key, 05 00, come before those of the new key, 06 03.
    EXPECT_EQ(f.data, hex("05000603"));
    EXPECT_TRUE(f.hasLe);

    // For a key other than the one used to authenticate, DESFire expects the new key XORed with
    // the old one, so that the card can undo it with the key it holds.
    Bytes x(16);
    for (size_t i = 0; i < 16; ++i)
        x[i] = newKey[i] ^ master2k[i];
    const uint16_t crcNew = sim::UltralightCard::crcA(newKey);
    // The first CRC covers the XORed key and the second the new key alone: 16 + 2 + 2 = 20 bytes,
    // zero padded to 24.
    Bytes plain = withCrc16(x);
    plain.push_back(static_cast<uint8_t>(crcNew));
    plain.push_back(static_cast<uint8_t>(crcNew >> 8));
    EXPECT_EQ(cryptogram, session.chain(zeroPadded(plain), true));
}

TEST_F(MifareSamCard, CardOperationsNeedASession) {
    // Unlocking alone opens no card session, so the three commands below are still refused and
    // append nothing.
    unlock();
    Bytes out;
    EXPECT_EQ(sam->generateMAC(pattern(8), out, 8), 0x6985);
    EXPECT_EQ(sam->encipherData(pattern(8), out, 0), 0x6985);
    EXPECT_EQ(sam->decipherData(pattern(8), out, 4), 0x6985);
    EXPECT_TRUE(out.empty());
}

// DESFire AES authentication with a diversified key and known random numbers;
// the session's CMAC chain carries from MAC to MAC and into the encipherment.
TEST_F(MifareSamCard, DesfireAesSessionMatchesReference) {
    unlock();
    setKey(7, KeyType::AES128, master2k);
    // AES takes a 16-byte RndA where the native 3DES session above took 8, and the token grows to
    // 32 bytes.
    card->queueRandom(hex("303132333435363738393A3B3C3D3E3F")); // RndA
    Bytes token;
    ASSERT_EQ(sam->authenticatePICCPart1(7, 0x11, hex("1196B834CA43A8DD0DA0682020232CAB"), uid, token), 0);
    EXPECT_EQ(token, hex("254E219FD2E0A32E3DDD5B78EFBA84E234D4866E067423D26743B60E09B441A9"));
    ASSERT_EQ(sam->authenticatePICCPart2(hex("4A3355E9B3AC6F364B0DCEC00C3D8714")), 0);

    Bytes mac, cipher;
    // The calls must keep this order and number, as each one moves the chain on. The buffer is
    // reused because generateMAC replaces its output.
    ASSERT_EQ(sam->generateMAC(hex("BD01000000200000"), mac, 8), 0);
    EXPECT_EQ(mac, hex("E74901F3EC5C1996"));
    ASSERT_EQ(sam->generateMAC(hex("0011223344"), mac, 8), 0);
    EXPECT_EQ(mac, hex("319D45E549FCD435"));
    ASSERT_EQ(sam->encipherData(hex("0102030405060708090A"), cipher, 0), 0);
    EXPECT_EQ(cipher, hex("3DE29289D19E3CADC13D2EE0BCD135E5"));
}

// A deciphered challenge that ends like padding loses its tail through
// decipherOfflineData; authentication steps take the raw form, which keeps it.
TEST_F(MifareSamCard, RawOfflineDecipherKeepsAPaddingLikeTail) {
    unlock();
    setKey(20, KeyType::AES128, master2k);
    ASSERT_EQ(sam->activateOfflineKey(20, 0, uid), 0);
    // 48 bytes, whole blocks, so enciphering adds no padding and the closing 0x80 belongs to the
    // data.
    const Bytes challenge = hex("0102030405060708090A0B0C0D800000") + pattern(16) +
                            hex("1112131415161718191A1B1C1D1E1F80");
    Bytes cipher, plain, raw;
    ASSERT_EQ(sam->encipherOfflineData(challenge, cipher), 0);
    ASSERT_EQ(sam->decipherOfflineData(cipher, plain), 0);
    // The normal form takes the final 0x80 for padding and returns 47 bytes.
    EXPECT_EQ(plain.size(), challenge.size() - 1);
    ASSERT_EQ(sam->decipherOfflineDataRaw(cipher, raw), 0);
    EXPECT_EQ(raw, challenge);
    // The first block ends in 80 00 00, which padding removal would cut by three bytes. That it
    // deciphers correctly also shows that the chain starts again from a zero IV on each call.
    ASSERT_EQ(sam->decipherOfflineDataRaw(range(cipher, 0, 16), raw), 0);
    EXPECT_EQ(raw, range(challenge, 0, 16));
}

// Without a card session the SAM's 16-byte MAC is the AES-CMAC under the
// offline key, from which the DESFire EV2 session keys are made.
TEST_F(MifareSamCard, FullMacUnderTheOfflineKey) {
    unlock();
    setKey(20, KeyType::AES128, master2k);
    ASSERT_EQ(sam->activateOfflineKey(20, 0, hex("04782E21801D803042F54E585020416275")), 0);
    // Six fixed bytes and the counting bytes 0 to 25 make 32, two whole AES blocks.
    Bytes sv = hex("5AA500010080");
    for (uint8_t i = 0; i < 26; ++i)
        sv.push_back(i);
    Bytes key;
    ASSERT_EQ(sam->generateMAC(sv, key, 16), 0);
    EXPECT_EQ(key, hex("6DBF6B98EC73A9FAF6D578313A843CCF"));
    // P2 carries the requested MAC length, 16.
    EXPECT_EQ(frames().back().p2, 0x10);
}

TEST_F(MifareSamCard, OfflineKeysBelongToTheirLogicalChannel) {
    unlock();
    setKey(20, KeyType::AES128, master2k);
    ASSERT_EQ(sam->activateOfflineKey(20, 0, uid), 0);
    Bytes onZero, onOne;
    ASSERT_EQ(sam->encipherOfflineData(pattern(16), onZero), 0);
    sam->setLogicalChannel(1);
    // The activation was made on channel 0, so channel 1 has no active key yet.
    EXPECT_EQ(sam->encipherOfflineData(pattern(16), onOne), 0x6985);
    ASSERT_EQ(sam->activateOfflineKey(20, 0, {}), 0); // the undiversified key
    ASSERT_EQ(sam->encipherOfflineData(pattern(16), onOne), 0);
    // Different cipher text for the same input shows that channel 1 works with its own key and not
    // with the diversified one from channel 0.
    EXPECT_NE(onOne, onZero);
    // The channel number sits in the low bits of the class byte: 0x80 with channel 1 gives 0x81.
    EXPECT_EQ(frames().back().cla, 0x81);
}
