#pragma once
// A MIFARE DESFire EV1 or EV2 card in a simulated reader's field, at
// layer 4: native DESFire frames, or the same wrapped in ISO 7816-4 APDUs
// (CLA 0x90, answer data followed by 91 status).
//
// The card holds the PICC master key and applications with their keys and
// files, enforces access rights per key number, keeps backup, value and
// record changes pending until CommitTransaction, chains long answers and
// long commands with 0xAF frames of at most 60 bytes, and answers GetVersion
// and FormatPICC. A commit with nothing pending answers 0x0C; any error
// status ends the authentication (the application stays selected).
// Authentication and secure messaging: see DESFireSession.h.
#include "common/SimCard.h"
#include "desfire/DESFireFiles.h"
#include "desfire/DESFireSession.h"

#include <deque>
#include <map>
#include <memory>
#include <string>

namespace sim {

class DESFireCard : public ContactlessCard {
public:
    enum class Generation { EV1, EV2 };
    using KeyType = desfire::KeyType;
    using Key = desfire::Key;

    explicit DESFireCard(Generation generation = Generation::EV1,
                         Bytes uid = {0x04, 0x52, 0x63, 0x7A, 0x8B, 0x2C, 0x80});
    ~DESFireCard() override;

    // --- set-up -------------------------------------------------------------
    // A new application (replacing one with the same id) with these keys.
    void addApplication(uint32_t aid, uint8_t keySettings, const std::vector<Key>& keys);
    // Key keyNo of application aid (0: the PICC master key). The
    // application must exist (aid 0 always does).
    void setKey(uint32_t aid, uint8_t keyNo, const Key& key);
    // Adds the applications and files of a card image (see DESFireImage.cpp);
    // an empty text on success, else what is wrong and where.
    std::string loadImage(const std::string& path);
    // The next random bytes the card draws come from this queue first.
    void queueRandom(const Bytes& bytes);
    // The next `command` is refused with `status`, as by a card that cannot
    // complete it (a refused commit also abandons the transaction).
    void failNext(uint8_t command, uint8_t status) { m_failNext = {command, status}; }

    // --- inspection -----------------------------------------------------------
    // Every information field received, as sent.
    const std::vector<Bytes>& received() const { return m_received; }
    void clearReceived() { m_received.clear(); }
    // The committed contents of a data file, records of a record file (oldest
    // first) or the value of a value file.
    const desfire::File* file(uint32_t aid, uint8_t fileNo) const;
    const desfire::Session& session() const { return m_session; }
    bool hasApplication(uint32_t aid) const { return m_apps.count(aid) != 0; }

    // --- ContactlessCard ------------------------------------------------------
    Bytes uid() const override { return m_uid; }
    uint16_t atqa() const override { return 0x0344; }
    uint8_t sak() const override { return 0x20; }
    Bytes ats() const override { return {0x06, 0x75, 0x77, 0x81, 0x02, 0x80}; }
    std::optional<Bytes> transceive(const Bytes&) override { return std::nullopt; }
    std::optional<Bytes> exchange4(const Bytes& frame) override;
    void setUid(const Bytes& uid) override { m_uid = uid; }
    void reset() override;

private:
    struct App {
        uint8_t keySettings = 0x0F;
        std::vector<Key> keys;
        std::map<uint8_t, desfire::File> files;
    };
    struct Reply {
        Reply(uint8_t s = desfire::Ok, Bytes d = {}) : status(s), data(std::move(d)) {}
        uint8_t status;
        Bytes data;
        size_t chunk = 59;        // answer bytes per frame
        std::vector<Bytes> parts; // explicit frames, when set
        bool needMore = false;    // the command continues in 0xAF frames
    };
    using Handler = Reply (DESFireCard::*)(uint8_t command, const Bytes& body);
    enum class Need { Read, Write, ReadWrite, Any };

    Bytes native(const Bytes& frame);
    Reply dispatch(uint8_t command, const Bytes& body);
    Bytes nextPart();
    static const std::map<uint8_t, Handler>& handlers();

    App& current() { return m_apps[m_aid]; }
    desfire::File* findFile(uint8_t fileNo);
    // The communication of an access to f, or nothing when it is denied.
    std::optional<desfire::Comm> access(const desfire::File& f, Need need) const;
    bool masterAuthenticated() const { return m_session.keyNo() == 0; }
    Bytes draw(size_t n);
    // Completes a command in an EV2 session (counter) and abandons a failed one.
    Reply finish(Reply reply);
    // The file a command names and how its data travel; a refusal otherwise.
    Reply locate(const Bytes& body, Need need, desfire::File*& f, desfire::Comm& comm);
    // The answer of a command without data: its status (and MAC in EV2 mode).
    Reply done(uint8_t status, desfire::Comm comm) const;
    // Checks and strips the EV2 command MAC of a command body.
    std::optional<Bytes> ev2Body(uint8_t command, const Bytes& body, desfire::Comm comm);

    Reply selectApplication(uint8_t, const Bytes& body);
    Reply getApplicationIDs(uint8_t, const Bytes& body);
    Reply createApplication(uint8_t, const Bytes& body);
    Reply formatPicc(uint8_t, const Bytes& body);
    Reply getVersion(uint8_t, const Bytes& body);
    Reply authenticate(uint8_t command, const Bytes& body);
    Reply createFile(uint8_t command, const Bytes& body);
    Reply deleteFile(uint8_t, const Bytes& body);
    Reply getFileSettings(uint8_t, const Bytes& body);
    Reply changeFileSettings(uint8_t, const Bytes& body);
    Reply read(uint8_t command, const Bytes& body);
    Reply write(uint8_t command, const Bytes& body);
    Reply getValue(uint8_t, const Bytes& body);
    Reply valueChange(uint8_t command, const Bytes& body);
    Reply clearRecordFile(uint8_t command, const Bytes& body);
    Reply transaction(uint8_t command, const Bytes& body);

    Generation m_generation;
    Bytes m_uid;
    std::map<uint32_t, App> m_apps;
    uint32_t m_aid = 0;
    desfire::Session m_session;
    std::deque<uint8_t> m_randomQueue;
    std::optional<std::pair<uint8_t, uint8_t>> m_failNext; // command, status
    std::vector<Bytes> m_received;
    // chaining state
    std::optional<std::pair<uint8_t, Bytes>> m_incoming; // command and body so far
    std::deque<Bytes> m_outgoing;
    uint8_t m_outgoingStatus = desfire::Ok;
};

// The path of a card image shipped under sim/images/.
std::string imagePath(const std::string& name);

} // namespace sim
