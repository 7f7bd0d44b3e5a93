#pragma once
// Internal state of the simulated SAM, shared by the source files that add
// commands to it. Each command is one handler in the dispatch table; a
// command family in its own source file contributes its rows through a
// function declared here and listed in commandTables() (MifareSamAV2.cpp).
#include "sam/MifareSamAV2.h"
#include "sam/SamCrypto.h"

#include <map>
#include <optional>
#include <span>
#include <variant>

namespace sim {
namespace samsim {

using namespace samcrypto;

enum : uint16_t {
    SwOk = 0x9000,
    SwMore = 0x90AF,
    SwAuthFailed = 0x901E,
    SwIntegrity = 0x90E2,
    SwKeyRef = 0x6502,
    SwLength = 0x6700,
    SwChainAborted = 0x6883,
    SwSecurity = 0x6982,
    SwConditions = 0x6985,
    SwData = 0x6A80,
    SwKeyVersion = 0x6A82,
    SwP1P2 = 0x6A86,
    SwIns = 0x6D00,
    SwClass = 0x6E00,
};

constexpr uint8_t MoreFrames = 0xAF;

struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    bool hasLe = false;
    uint8_t le = 0;
};

struct Reply {
    Bytes data;
    uint16_t sw = SwOk;
};

inline Reply status(uint16_t sw) { return {{}, sw}; }

// ISO/IEC 7816-4 short APDU, cases 1 to 4.
inline std::optional<Apdu> parse(const Bytes& b) {
    if (b.size() < 4)
        return std::nullopt;
    Apdu a{b[0], b[1], b[2], b[3], {}, false, 0};
    if (b.size() == 4)
        return a;
    if (b.size() == 5) {
        a.hasLe = true;
        a.le = b[4];
        return a;
    }
    size_t lc = b[4];
    if (lc == 0 || (b.size() != 5 + lc && b.size() != 6 + lc))
        return std::nullopt;
    a.data.assign(b.begin() + 5, b.begin() + 5 + static_cast<long>(lc));
    if (b.size() == 6 + lc) {
        a.hasLe = true;
        a.le = b.back();
    }
    return a;
}

using KeyType = MifareSamAV2::KeyType;

inline KeyType keyType(const MifareSamAV2::KeyEntry& e) {
    return static_cast<KeyType>(e.set & MifareSamAV2::KeyTypeMask);
}

inline bool isDes(KeyType t) {
    return t == KeyType::DESFireNative || t == KeyType::ISO3DES || t == KeyType::ThreeKey3DES;
}

inline size_t keyLength(KeyType t) {
    return t == KeyType::ThreeKey3DES || t == KeyType::AES192 ? 24 : 16;
}

inline bool isAesHostKey(KeyType t) { return t == KeyType::AES128 || t == KeyType::AES192; }

// The 8-byte MAC of host authentication: the message zero-extended to one
// block, AES-CMAC, the bytes at odd positions.
inline Bytes hostMac(const Bytes& key, Bytes msg) {
    msg.resize(16, 0);
    Bytes full = Cipher(key, false).cmac(msg, Bytes(16, 0));
    Bytes out;
    for (size_t i = 1; i < full.size(); i += 2)
        out.push_back(full[i]);
    return out;
}

// Host session key Kxe from Rnd1 and Rnd2.
inline Bytes hostSessionKey(const Bytes& key, const Bytes& rnd1, const Bytes& rnd2) {
    auto sv = [&](size_t a, size_t x, uint8_t constant) {
        Bytes v = cat(slice(rnd1, a, 5), slice(rnd2, a, 5));
        v = cat(v, xorBytes(slice(rnd1, x, 5), slice(rnd2, x, 5)));
        v.push_back(constant);
        return v;
    };
    Cipher c(key, false);
    if (key.size() == 16)
        return c.encryptBlocks(sv(7, 0, 0x91));
    Bytes a = c.encryptBlocks(sv(7, 0, 0x93));
    Bytes b = c.encryptBlocks(sv(6, 1, 0x94));
    return cat(cat(slice(a, 0, 8), xorBytes(slice(a, 8, 8), slice(b, 0, 8))), slice(b, 8, 8));
}

// Session keys (encryption, MAC) of a host authentication from RndA and RndB.
inline std::pair<Bytes, Bytes> deriveHostSessionKeys(const Bytes& key, const Bytes& a, const Bytes& b) {
    auto sv = [&](size_t x, size_t y, uint8_t constant) {
        Bytes v = cat(cat(slice(a, x, 5), slice(b, x, 5)), xorBytes(slice(a, y, 5), slice(b, y, 5)));
        v.push_back(constant);
        return v;
    };
    Cipher c(key, false);
    if (key.size() == 16)
        return {c.encryptBlocks(sv(11, 4, 0x81)), c.encryptBlocks(sv(7, 0, 0x82))};
    auto fold = [&](const Bytes& e1, const Bytes& e2) {
        return cat(cat(slice(e1, 0, 8), xorBytes(slice(e1, 8, 8), slice(e2, 0, 8))), slice(e2, 8, 8));
    };
    return {fold(c.encryptBlocks(sv(11, 4, 0x83)), c.encryptBlocks(sv(10, 5, 0x84))),
            fold(c.encryptBlocks(sv(7, 0, 0x85)), c.encryptBlocks(sv(6, 1, 0x86)))};
}

inline bool sameDesHalves(const Bytes& k) {
    if (k.size() != 16)
        return false;
    for (size_t i = 0; i < 8; ++i)
        if ((k[i] & 0xFE) != (k[i + 8] & 0xFE))
            return false;
    return true;
}

// DESFire session key from the two random numbers.
inline Bytes piccSessionKey(KeyType t, const Bytes& key, const Bytes& a, const Bytes& b) {
    if (t == KeyType::AES128 || t == KeyType::AES192)
        return cat(cat(slice(a, 0, 4), slice(b, 0, 4)), cat(slice(a, 12, 4), slice(b, 12, 4)));
    if (t == KeyType::ThreeKey3DES) {
        Bytes k = cat(slice(a, 0, 4), slice(b, 0, 4));
        k = cat(k, cat(slice(a, 6, 4), slice(b, 6, 4)));
        return cat(k, cat(slice(a, 12, 4), slice(b, 12, 4)));
    }
    Bytes first = cat(slice(a, 0, 4), slice(b, 0, 4));
    if (sameDesHalves(key))
        return cat(first, first);
    return cat(first, cat(slice(a, 4, 4), slice(b, 4, 4)));
}

struct HostAuth {
    int step = 0; // 0 idle, 1 waiting for the MAC, 2 waiting for the cryptogram
    uint8_t ins = 0;
    uint8_t keyNo = 0, keyV = 0;
    Bytes key, rnd2, rndB, kxe;
    uint8_t p1 = 0, mode = 0; // P1 of LockUnlock, host mode of AuthenticateHost
    Bytes extra;              // LockUnlock's bytes after key number and version
};

// A MIFARE Classic authentication in two steps, then the frames it covers.
struct ClassicAuth {
    bool pending = false; // step 1 answered, the card's answer awaited
    bool active = false;  // frames are enciphered and deciphered
    Bytes key;            // the 6-byte key of the authentication
    Bytes nt, nr;         // the card's token and the SAM's number
};

struct PiccAuth {
    bool pending = false;
    KeyType type = KeyType::AES128;
    Bytes key, rndA, rndB, iv;
};

struct Session {
    std::optional<Cipher> cipher;
    bool native = false;
    Bytes iv;
};

struct Chain {
    uint8_t ins = 0; // 0: none in progress
    uint8_t p2 = 0;
    Bytes all;      // every data byte received
    Bytes pending;  // bytes not yet processed
    Bytes iv;       // chaining value of a streamed encipherment
    uint32_t plainLength = 0;
};

// Generation-1 host authentication in progress, then the session it opens.
struct Gen1Session {
    int step = 0; // 1: waiting for the host's cryptogram
    Bytes key, rndB, iv;
    bool des = false;
    size_t n = 0;
    std::optional<Cipher> cipher; // the session key
    int keyClass = 0;
    bool keepIv = false;
    Bytes encIv, macIv;
};

struct Channel {
    HostAuth host;
    std::optional<std::pair<uint8_t, uint8_t>> hostKey; // authenticated key
    PiccAuth picc;
    Session session;
    std::optional<Cipher> offline;
    Bytes offlineIv;
    Chain chain;
    std::pair<Bytes, Bytes> hostSession; // encryption and MAC session keys
    ClassicAuth classic;
    Gen1Session gen1;
    std::shared_ptr<struct PlusSession> plus; // MIFARE Plus session (MifareSamPlus.cpp)
};

// MIFARE Classic frames while a Classic authentication holds (SamClassic.cpp).
Reply classicEncipher(Channel& c, const Apdu& a);
Reply classicDecipher(Channel& c, const Apdu& a);

} // namespace samsim

using namespace samsim;

struct MifareSamAV2::State {
    std::array<KeyEntry, KeyEntries> keys{};
    std::array<KucEntry, KucEntries> kucs{};
    bool locked = true;
    int generation = 2;
    std::deque<uint8_t> randomQueue;
    std::vector<Bytes> log;
    Bytes version;
    std::array<Channel, 4> channels;

    using Handler = Reply (*)(State&, Channel&, const Apdu&);
    struct Command {
        Handler handler;
        bool whenLocked;
    };
    static const std::map<uint8_t, Command>& commands();

    void setGeneration(int g) {
        generation = g;
        if (g == 1)
            locked = false; // generation 1 knows no lock
        if (version.size() == 31)
            version[30] = g == 1 ? 0xA1 : 0xA2;
    }

    Bytes draw(size_t n) {
        Bytes out = randomBytes(n);
        for (size_t i = 0; i < n && !randomQueue.empty(); ++i) {
            out[i] = randomQueue.front();
            randomQueue.pop_front();
        }
        return out;
    }

    // The key (number, version) of an entry, or the status word that refuses it.
    std::variant<uint16_t, std::pair<const KeyEntry*, Bytes>> findKey(uint8_t keyNo, uint8_t keyV) const {
        if (keyNo >= KeyEntries)
            return uint16_t(SwKeyRef);
        const KeyEntry& e = keys[keyNo];
        for (const Key& k : e.keys)
            if (k.version == keyV && k.value.size() == keyLength(keyType(e)))
                return std::make_pair(&e, k.value);
        return uint16_t(SwKeyVersion);
    }

    Reply dispatch(const Bytes& raw) {
        auto a = parse(raw);
        if (!a)
            return status(SwLength);
        if ((a->cla & 0xFC) != 0x80)
            return status(SwClass);
        Channel& c = channels[a->cla & 0x03];
        if (c.chain.ins != 0 && c.chain.ins != a->ins) {
            c.chain = {};
            return status(SwChainAborted);
        }
        if (a->ins != c.host.ins)
            c.host = {};
        auto it = commands().find(a->ins);
        if (it == commands().end())
            return status(SwIns);
        if (locked && !it->second.whenLocked)
            return status(SwConditions);
        return it->second.handler(*this, c, *a);
    }

    // --- SAM management -------------------------------------------------

    Reply getVersion(Channel&, const Apdu& a) {
        if (!a.hasLe || !a.data.empty())
            return status(SwLength);
        return {version, SwOk};
    }

    Reply getChallenge(Channel&, const Apdu& a) {
        if (!a.hasLe || a.le == 0 || !a.data.empty())
            return status(SwLength);
        return {draw(a.le), SwOk};
    }

    Reply getKeyEntry(Channel&, const Apdu& a) {
        if (!a.hasLe || !a.data.empty())
            return status(SwLength);
        if (a.p1 >= KeyEntries || a.p2 != 0)
            return status(SwP1P2);
        const KeyEntry& e = keys[a.p1];
        Bytes out{e.keys[0].version, e.keys[1].version, e.keys[2].version,
                  static_cast<uint8_t>(e.dfAid >> 16), static_cast<uint8_t>(e.dfAid >> 8),
                  static_cast<uint8_t>(e.dfAid), e.dfKeyNo, e.keyNoCEK, e.keyVCEK, e.refNoKUC,
                  static_cast<uint8_t>(e.set), static_cast<uint8_t>(e.set >> 8), e.extSet};
        return {out, SwOk};
    }

    Reply getKucEntry(Channel&, const Apdu& a) {
        if (!a.hasLe || !a.data.empty())
            return status(SwLength);
        if (a.p1 >= KucEntries || a.p2 != 0)
            return status(SwP1P2);
        const KucEntry& k = kucs[a.p1];
        Bytes out;
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(k.limit >> (8 * i)));
        out.push_back(k.keyNoCKUC);
        out.push_back(k.keyVCKUC);
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(k.curVal >> (8 * i)));
        return {out, SwOk};
    }

    // Body: limit (4 bytes, least significant first), KeyNoCKUC, KeyVCKUC.
    // Only a host authenticated with the counter's change key may write it.
    Reply changeKucEntry(Channel& c, const Apdu& a) {
        if (a.hasLe || a.data.size() != 6)
            return status(SwLength);
        if (a.p1 >= KucEntries || a.p2 != 0x80)
            return status(SwP1P2);
        KucEntry& k = kucs[a.p1];
        if (!c.hostKey || *c.hostKey != std::make_pair(k.keyNoCKUC, k.keyVCKUC))
            return status(SwSecurity);
        k.limit = static_cast<uint32_t>(a.data[0] | a.data[1] << 8 | a.data[2] << 16 | uint32_t(a.data[3]) << 24);
        k.keyNoCKUC = a.data[4];
        k.keyVCKUC = a.data[5];
        return status(SwOk);
    }

    // P1 bit 0: only the card-side (PICC and MIFARE Classic) authentication ends.
    Reply killAuthentication(Channel& c, const Apdu& a) {
        if (a.hasLe || !a.data.empty())
            return status(SwLength);
        if (a.p1 > 1 || a.p2 != 0)
            return status(SwP1P2);
        if (a.p1 == 0) {
            c.host = {};
            c.hostKey.reset();
            c.hostSession = {};
            c.gen1 = {};
        }
        c.picc = {};
        c.session = {};
        c.classic = {};
        c.plus.reset();
        return status(SwOk);
    }

    // P1: 0 unlock, 1 lock, 2 lock naming the unlock key (two more bytes),
    // 3 switch a generation-1 SAM to generation 2 (a 3-byte value follows).
    Reply lockUnlock(Channel& c, const Apdu& a) {
        static constexpr size_t firstLength[4] = {2, 2, 4, 5};
        const bool firstPass = a.p1 <= 3 && a.data.size() == firstLength[a.p1] && a.p2 == 0;
        if (firstPass)
            c.host = {};
        Reply r = hostAuthentication(c, a, firstPass ? firstLength[a.p1] : 0);
        if (c.host.step == 1)
            c.host.p1 = a.p1, c.host.extra = slice(a.data, 2, 3);
        return r;
    }
    Reply authenticateHost(Channel& c, const Apdu& a) { return hostAuthentication(c, a, 3); }

    // The four bytes after the random number in both host MACs.
    static Bytes macSuffix(const HostAuth& h) {
        Bytes suffix{h.ins == 0x10 ? h.p1 : h.mode};
        Bytes extra = h.extra;
        extra.resize(3, 0);
        return cat(suffix, extra);
    }

    // Three passes; the pass is told by the data length (first: key number,
    // key version and for AuthenticateHost the host mode; second: MAC and
    // Rnd1; third: the host's cryptogram).
    Reply hostAuthentication(Channel& c, const Apdu& a, size_t firstLength) {
        HostAuth& h = c.host;
        if (!a.hasLe)
            return status(SwLength);
        if ((a.p1 != 0 && !(a.ins == 0x10 && firstLength)) || a.p2 != 0) {
            h = {};
            return status(SwP1P2);
        }
        if (firstLength && a.data.size() == firstLength) {
            h = {};
            if (a.ins == 0xA4 && a.data[2] != 0)
                return status(SwData); // only the plain host mode is offered
            auto found = findKey(a.data[0], a.data[1]);
            if (auto* sw = std::get_if<uint16_t>(&found))
                return status(*sw);
            auto& [entry, key] = std::get<1>(found);
            if (!isAesHostKey(keyType(*entry)))
                return status(SwData);
            h = {1, a.ins, a.data[0], a.data[1], key, draw(12), {}, {}, 0, 0, {}};
            return {h.rnd2, SwMore};
        }
        if (h.step == 1 && a.data.size() == 20) {
            if (slice(a.data, 0, 8) != hostMac(h.key, cat(h.rnd2, macSuffix(h)))) {
                h = {};
                return status(SwSecurity);
            }
            Bytes rnd1 = slice(a.data, 8, 12);
            h.kxe = hostSessionKey(h.key, rnd1, h.rnd2);
            h.rndB = draw(16);
            Bytes iv(16, 0);
            Bytes encB = Cipher(h.kxe, false).cbcEncrypt(h.rndB, iv);
            h.step = 2;
            return {cat(hostMac(h.key, cat(rnd1, macSuffix(h))), encB), SwMore};
        }
        if (h.step == 2 && a.data.size() == 32) {
            Cipher kxe(h.kxe, false);
            Bytes iv(16, 0);
            Bytes plain = kxe.cbcDecrypt(a.data, iv);
            HostAuth done = h;
            h = {};
            if (slice(plain, 16, 16) != rotateLeft(done.rndB, 2))
                return status(SwAuthFailed);
            iv.assign(16, 0);
            Bytes answer = kxe.cbcEncrypt(rotateLeft(slice(plain, 0, 16), 2), iv);
            if (done.ins == 0xA4) {
                locked = false;
                c.hostKey = std::make_pair(done.keyNo, done.keyV);
                c.hostSession = deriveHostSessionKeys(done.key, slice(plain, 0, 16), done.rndB);
            } else {
                locked = done.p1 == 1 || done.p1 == 2;
                if (done.p1 == 3)
                    setGeneration(2);
            }
            return {answer, SwOk};
        }
        h = {};
        // A second or third pass out of sequence, or a frame of no pass.
        return status(a.data.size() == 20 || a.data.size() == 32 ? SwConditions : SwLength);
    }

    // --- Offline keys ----------------------------------------------------

    Reply activateOfflineKey(Channel& c, const Apdu& a) {
        if (a.hasLe || a.data.size() < 2)
            return status(SwLength);
        if (a.p1 > 1 || a.p2 != 0)
            return status(SwP1P2);
        Bytes div = slice(a.data, 2, a.data.size());
        if ((a.p1 == 1) != !div.empty())
            return status(SwLength);
        auto found = findKey(a.data[0], a.data[1]);
        if (auto* sw = std::get_if<uint16_t>(&found))
            return status(*sw);
        auto& [entry, key] = std::get<1>(found);
        Cipher master(key, isDes(keyType(*entry)));
        c.offline.reset();
        // The offline key takes over the channel's MAC commands: a PICC
        // session opened before (an Ultralight C proof) ends here.
        c.picc = {};
        c.session = {};
        if (!div.empty()) {
            Bytes diversified = diversify(master, div);
            if (diversified.empty())
                return status(SwData);
            master = Cipher(diversified, master.isDes());
        }
        c.offline = master;
        c.offlineIv.assign(master.blockSize(), 0);
        return status(SwOk);
    }

    Reply loadInitVector(Channel& c, const Apdu& a) {
        if (a.hasLe || (a.data.size() != 8 && a.data.size() != 16))
            return status(SwLength);
        if (a.p1 != 0 || a.p2 != 0)
            return status(SwP1P2);
        c.offlineIv = a.data;
        return status(SwOk);
    }

    // Each offline operation starts from the loaded IV (zeros unless
    // LoadInitVector set one); the IV is not carried between operations.
    Reply offlineCipher(Channel& c, const Apdu& a, bool encipher) {
        if (!c.offline)
            return status(SwConditions);
        if (!a.hasLe || a.data.empty() || a.data.size() % c.offline->blockSize() != 0)
            return status(SwLength);
        if (a.p1 != 0 || a.p2 != 0)
            return status(SwP1P2);
        Bytes iv = c.offlineIv;
        iv.resize(c.offline->blockSize(), 0);
        return {encipher ? c.offline->cbcEncrypt(a.data, iv) : c.offline->cbcDecrypt(a.data, iv), SwOk};
    }
    Reply encipherOffline(Channel& c, const Apdu& a) { return offlineCipher(c, a, true); }
    Reply decipherOffline(Channel& c, const Apdu& a) { return offlineCipher(c, a, false); }

    // --- PICC authentication ---------------------------------------------

    // Part 1 (P1 = authentication mode): key number, key version, E(RndB)
    // from the card, then the diversification input when bit 0 is set
    // (bit 4 selects the AN10922 method, the only one offered). Part 2
    // (P1 0): the card's E(RndA').
    Reply authenticatePicc(Channel& c, const Apdu& a) {
        if (a.p2 != 0)
            return status(SwP1P2);
        if (c.picc.pending && a.p1 == 0 && !a.hasLe)
            return authenticatePiccPart2(c, a);
        c.picc = {};
        if (!a.hasLe || a.data.size() < 2)
            return status(SwLength);
        bool diversified = a.p1 & 0x01;
        if (diversified && !(a.p1 & 0x10))
            return status(SwP1P2);
        auto found = findKey(a.data[0], a.data[1]);
        if (auto* sw = std::get_if<uint16_t>(&found))
            return status(*sw);
        auto& [entry, masterKey] = std::get<1>(found);
        KeyType type = keyType(*entry);
        Cipher key(masterKey, isDes(type));
        const size_t rndLength = type == KeyType::DESFireNative || type == KeyType::ISO3DES ? 8 : 16;
        if (a.data.size() < 2 + rndLength || (!diversified && a.data.size() != 2 + rndLength))
            return status(SwLength);
        if (diversified) {
            Bytes k = diversify(key, slice(a.data, 2 + rndLength, a.data.size()));
            if (k.empty())
                return status(SwData);
            key = Cipher(k, key.isDes());
        }
        Bytes encRndB = slice(a.data, 2, rndLength);
        PiccAuth& p = c.picc;
        p.type = type;
        p.key = key.key();
        p.rndA = draw(rndLength);
        Bytes answer;
        if (type == KeyType::DESFireNative) {
            p.rndB = key.decryptBlocks(encRndB);
            Bytes iv(8, 0);
            answer = key.sendModeEncrypt(cat(p.rndA, rotateLeft(p.rndB, 1)), iv);
        } else {
            Bytes iv(key.blockSize(), 0);
            p.rndB = key.cbcDecrypt(encRndB, iv);
            answer = key.cbcEncrypt(cat(p.rndA, rotateLeft(p.rndB, 1)), iv);
            p.iv = iv;
        }
        p.pending = true;
        return {answer, SwMore};
    }

    Reply authenticatePiccPart2(Channel& c, const Apdu& a) {
        PiccAuth p = c.picc;
        c.picc = {};
        c.session = {};
        Cipher key(p.key, isDes(p.type));
        if (a.data.size() != p.rndA.size())
            return status(SwLength);
        Bytes rndA2 = p.type == KeyType::DESFireNative ? key.decryptBlocks(a.data) : key.cbcDecrypt(a.data, p.iv);
        if (rndA2 != rotateLeft(p.rndA, 1))
            return status(SwAuthFailed);
        Cipher session(piccSessionKey(p.type, p.key, p.rndA, p.rndB), isDes(p.type));
        c.session = {session, p.type == KeyType::DESFireNative, Bytes(session.blockSize(), 0)};
        return status(SwOk);
    }

    // --- Chained MAC and cipher commands -------------------------------

    // Common frame rules of a chained command: P1 0xAF (more follows) or 0,
    // non-final frames full. Returns a status word to refuse the frame.
    std::optional<uint16_t> chainFrame(Channel& c, const Apdu& a, size_t fullFrame) {
        if (a.p1 != MoreFrames && a.p1 != 0)
            return SwP1P2;
        if (a.data.empty() || a.data.size() > fullFrame || (a.p1 == MoreFrames && a.data.size() != fullFrame))
            return SwLength;
        if (c.chain.ins == 0)
            c.chain = {a.ins, a.p2, {}, {}, {}, 0};
        c.chain.all = cat(c.chain.all, a.data);
        return std::nullopt;
    }

    Reply refuse(Channel& c, uint16_t sw) {
        c.chain = {};
        return status(sw);
    }

    // MAC of the PICC session (DESFire native: CBC-MAC; ISO/AES: CMAC over
    // the session IV, which then becomes the whole CMAC), or without a
    // session the plain CMAC under the offline key (length 8: odd bytes).
    std::optional<Bytes> mac(Channel& c, const Bytes& msg, size_t n) {
        Session& s = c.session;
        if (s.cipher) {
            const size_t bs = s.cipher->blockSize();
            if (s.native) {
                Bytes padded = msg;
                padded.resize((msg.size() + bs - 1) / bs * bs, 0);
                Bytes iv(bs, 0);
                s.cipher->cbcEncrypt(padded, iv);
                return n <= bs ? std::optional(slice(iv, 0, n)) : std::nullopt;
            }
            s.iv = s.cipher->cmac(msg, s.iv);
            return n <= bs ? std::optional(slice(s.iv, 0, n)) : std::nullopt;
        }
        if (!c.offline)
            return std::nullopt;
        Bytes full = c.offline->cmac(msg, Bytes(c.offline->blockSize(), 0));
        if (n == 8 && full.size() == 16) {
            Bytes odd;
            for (size_t i = 1; i < 16; i += 2)
                odd.push_back(full[i]);
            return odd;
        }
        return n <= full.size() ? std::optional(slice(full, 0, n)) : std::nullopt;
    }

    bool hasMacKey(const Channel& c) const { return c.session.cipher || c.offline; }

    Reply macFrame(Channel& c, const Apdu& a, bool generate) {
        if (c.chain.ins == 0 && !hasMacKey(c))
            return status(SwConditions);
        if (auto sw = chainFrame(c, a, 255))
            return refuse(c, *sw);
        if (a.p1 == MoreFrames) {
            if (a.p2 != 0)
                return refuse(c, SwP1P2);
            if (a.hasLe)
                return refuse(c, SwLength);
            return status(SwMore);
        }
        if (a.hasLe != generate)
            return refuse(c, SwLength);
        size_t n = a.p2 & 0x1F;
        if (n == 0)
            n = 8;
        Bytes all = c.chain.all;
        c.chain = {};
        if (generate) {
            auto m = mac(c, all, n);
            return m ? Reply{*m, SwOk} : status(SwP1P2);
        }
        if (all.size() <= n)
            return status(SwLength);
        auto m = mac(c, slice(all, 0, all.size() - n), n);
        if (!m)
            return status(SwP1P2);
        return status(*m == slice(all, all.size() - n, n) ? SwOk : SwAuthFailed);
    }
    Reply generateMac(Channel& c, const Apdu& a) { return macFrame(c, a, true); }
    Reply verifyMac(Channel& c, const Apdu& a) { return macFrame(c, a, false); }

    Bytes sessionEncrypt(Session& s, const Bytes& blocks, Bytes& iv) {
        return s.native ? s.cipher->sendModeEncrypt(blocks, iv) : s.cipher->cbcEncrypt(blocks, iv);
    }

    // P2 (low 4 bits) counts the leading bytes that enter the CRC but are
    // not enciphered. Complete blocks are answered frame by frame.
    Reply encipherData(Channel& c, const Apdu& a) {
        if (c.classic.active)
            return classicEncipher(c, a);
        Session& s = c.session;
        if (c.chain.ins == 0 && !s.cipher)
            return status(SwConditions);
        bool first = c.chain.ins == 0;
        if (auto sw = chainFrame(c, a, 246))
            return refuse(c, *sw);
        Chain& ch = c.chain;
        if (!a.hasLe || a.p2 > 0x0F || a.p2 != ch.p2)
            return refuse(c, a.hasLe ? SwP1P2 : SwLength);
        if (first) {
            if (a.p2 > a.data.size())
                return refuse(c, SwData);
            ch.pending = slice(a.data, a.p2, a.data.size());
            ch.iv = s.native ? Bytes(s.cipher->blockSize(), 0) : s.iv;
        } else {
            ch.pending = cat(ch.pending, a.data);
        }
        const size_t bs = s.cipher->blockSize();
        if (a.p1 == MoreFrames) {
            size_t whole = ch.pending.size() / bs * bs;
            Bytes out = sessionEncrypt(s, slice(ch.pending, 0, whole), ch.iv);
            ch.pending = slice(ch.pending, whole, ch.pending.size());
            return {out, SwMore};
        }
        Bytes crc = s.native ? crc16(slice(ch.all, ch.p2, ch.all.size())) : crc32(ch.all);
        Bytes last = cat(ch.pending, crc);
        last.resize((last.size() + bs - 1) / bs * bs, 0);
        Bytes out = sessionEncrypt(s, last, ch.iv);
        if (!s.native)
            s.iv = ch.iv;
        c.chain = {};
        return {out, SwOk};
    }

    // First frame: the plain length (3 bytes, least significant first), then
    // cipher bytes. The plain data are answered with the last frame, once
    // the CRC (and the zero padding after it) has been checked.
    Reply decipherData(Channel& c, const Apdu& a) {
        if (c.classic.active)
            return classicDecipher(c, a);
        Session& s = c.session;
        if (c.chain.ins == 0 && !s.cipher)
            return status(SwConditions);
        bool first = c.chain.ins == 0;
        if (auto sw = chainFrame(c, a, first ? 3 + 248 : 248))
            return refuse(c, *sw);
        Chain& ch = c.chain;
        if (!a.hasLe)
            return refuse(c, SwLength);
        if (a.p2 != 0)
            return refuse(c, SwP1P2);
        if (first) {
            if (a.data.size() < 4)
                return refuse(c, SwLength);
            ch.plainLength = static_cast<uint32_t>(a.data[0] | a.data[1] << 8 | a.data[2] << 16);
        }
        if (a.p1 == MoreFrames)
            return status(SwMore);
        Bytes cipher = slice(ch.all, 3, ch.all.size());
        const size_t plainLength = ch.plainLength;
        c.chain = {};
        const size_t bs = s.cipher->blockSize();
        const size_t crcLength = s.native ? 2 : 4;
        if (cipher.size() % bs != 0 || cipher.size() < plainLength + crcLength)
            return status(SwLength);
        Bytes zeroIv(bs, 0);
        Bytes plain = s.cipher->cbcDecrypt(cipher, s.native ? zeroIv : s.iv);
        Bytes data = slice(plain, 0, plainLength);
        Bytes crc = s.native ? crc16(data) : crc32(cat(data, {0x00}));
        Bytes tail = slice(plain, plainLength + crcLength, plain.size());
        if (slice(plain, plainLength, crcLength) != crc || tail != Bytes(tail.size(), 0))
            return status(SwSecurity);
        return {data, SwOk};
    }

    // --- PICC key change ------------------------------------------------

    // The ChangeKey cryptogram for the card under the current PICC session.
    // P1 bit 0: the key changed is the one the session was opened with (no
    // XOR with the current key); bit 1: diversify the current key, bit 2:
    // diversify the new key (AN10922, with the data's diversification input).
    // P2: bit 4 PICC master key, bits 0-3 the card's key number.
    Reply changeKeyPicc(Channel& c, const Apdu& a) {
        Session& s = c.session;
        if (!s.cipher)
            return status(SwConditions);
        if (!a.hasLe || a.data.size() < 4)
            return status(SwLength);
        auto current = findKey(a.data[0], a.data[1]);
        auto next = findKey(a.data[2], a.data[3]);
        for (auto* f : {&current, &next})
            if (auto* sw = std::get_if<uint16_t>(f))
                return status(*sw);
        Bytes div = slice(a.data, 4, a.data.size());
        auto keyOf = [&](auto& found, bool diversified) -> Bytes {
            auto& [entry, key] = std::get<1>(found);
            if (!diversified)
                return key;
            return diversify(Cipher(key, isDes(keyType(*entry))), div);
        };
        Bytes oldKey = keyOf(current, a.p1 & 0x02);
        Bytes newKey = keyOf(next, a.p1 & 0x04);
        if (oldKey.empty() || newKey.empty())
            return status(SwData);
        const bool sameKey = a.p1 & 0x01;
        const size_t bs = s.cipher->blockSize();
        Bytes plain;
        if (s.native) {
            if (sameKey) {
                plain = cat(newKey, crc16(newKey));
            } else {
                Bytes x = xorBytes(newKey, oldKey);
                plain = cat(cat(x, crc16(x)), crc16(newKey));
            }
            plain.resize((plain.size() + bs - 1) / bs * bs, 0);
            Bytes iv(bs, 0);
            return {s.cipher->sendModeEncrypt(plain, iv), SwOk};
        }
        uint8_t keyNo = a.p2 & 0x0F;
        const bool aesKey = keyType(*std::get<1>(next).first) == KeyType::AES128;
        if ((a.p2 & 0x10) && aesKey)
            keyNo |= 0x80;
        Bytes body = sameKey ? newKey : xorBytes(newKey, oldKey);
        if (aesKey)
            body.push_back(a.data[3]);
        plain = cat(body, crc32(cat(Bytes{0xC4, keyNo}, body)));
        if (!sameKey)
            plain = cat(plain, crc32(newKey));
        plain.resize((plain.size() + bs - 1) / bs * bs, 0);
        return {s.cipher->cbcEncrypt(plain, s.iv), SwOk};
    }
};

namespace samsim {

// A handler that is a member of State.
template <Reply (MifareSamAV2::State::*member)(Channel&, const Apdu&)>
Reply call(MifareSamAV2::State& s, Channel& c, const Apdu& a)
{
    return (s.*member)(c, a);
}

// One row of the dispatch table.
struct CommandRow {
    uint8_t ins;
    MifareSamAV2::State::Command command;
};

// A command to a SAM in generation-1 mode (SamGen1.cpp).
Reply gen1Dispatch(MifareSamAV2::State& s, const Bytes& raw);

// The rows of each command family kept in a source file of its own.
std::span<const CommandRow> classicCommands();
std::span<const CommandRow> plusCommands();

// Updates the parts of key entry `number` that `mask` names (P2 of the
// key-entry write) from the entry bytes `b` (60 or 61 of them).
void programKeyEntry(MifareSamAV2::State& s, uint8_t number, uint8_t mask, const Bytes& b);

} // namespace samsim
} // namespace sim
