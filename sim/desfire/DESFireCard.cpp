/*
 * Answers commands as a DESFire card does, in native or ISO-wrapped frames. A frame goes from
 * exchange4() to native(), which joins chained input, and through dispatch() to the handler for
 * its command byte. The handler's Reply returns through finish(), which decides whether the
 * authentication survives, and is cut into frames that the host fetches one by one. Handlers that
 * touch file contents first call locate() for the file and the host's rights to it. Between frames
 * the card keeps the selected application, the session, and a half-received command or half-sent
 * answer.
 */
#include "desfire/DESFireCard.h"

#include "sam/SamCrypto.h"

namespace sim {

using namespace desfire;
using samcrypto::cat;
using samcrypto::slice;

namespace {

// Serves both as the status that announces more and as the command byte with which the host
// continues.
constexpr uint8_t MoreFrames = 0xAF;
// Counts the command byte, so one frame brings at most 59 bytes of body.
constexpr size_t MaxFrame = 60;
// Application 0, the PICC level, is not counted.
constexpr size_t MaxApplications = 28;
constexpr size_t HeaderLength = 7; // file, offset(3), length(3)

} // namespace

// The session takes its random numbers from draw(), so queued bytes reach the authentication.
// Application 0 exists from the start with one key; other code relies on it being there.
DESFireCard::DESFireCard(Generation generation, Bytes uid)
    : m_generation(generation), m_uid(std::move(uid)), m_session([this](size_t n) { return draw(n); }) {
    m_apps[0].keys.assign(1, Key{});
}

DESFireCard::~DESFireCard() = default;

// An application already stored under this id is replaced, files included.
void DESFireCard::addApplication(uint32_t aid, uint8_t keySettings, const std::vector<Key>& keys) {
    m_apps[aid] = App{keySettings, keys, {}};
}

// The application must exist, as at() throws otherwise. A key number past the end makes the list
// longer: number 4 in a list of 2 gives 5 keys, those between being default ones.
void DESFireCard::setKey(uint32_t aid, uint8_t keyNo, const Key& key) {
    App& app = m_apps.at(aid);
    if (keyNo >= app.keys.size())
        app.keys.resize(keyNo + 1u);
    app.keys[keyNo] = key;
}

void DESFireCard::queueRandom(const Bytes& bytes) { m_randomQueue.insert(m_randomQueue.end(), bytes.begin(), bytes.end()); }

// Queued bytes come first and random ones fill the rest: with 3 queued, a draw of 8 returns those
// 3 and 5 random bytes. Tests can fix the card's challenges this way.
Bytes DESFireCard::draw(size_t n) {
    Bytes out = samcrypto::randomBytes(n);
    for (size_t i = 0; i < n && !m_randomQueue.empty(); ++i) {
        out[i] = m_randomQueue.front();
        m_randomQueue.pop_front();
    }
    return out;
}

// The pointer leads into the card's own table, so it must not be used after the file or its
// application is deleted or replaced.
const File* DESFireCard::file(uint32_t aid, uint8_t fileNo) const {
    auto app = m_apps.find(aid);
    if (app == m_apps.end())
        return nullptr;
    auto f = app->second.files.find(fileNo);
    return f == app->second.files.end() ? nullptr : &f->second;
}

File* DESFireCard::findFile(uint8_t fileNo) {
    auto& files = current().files;
    auto it = files.find(fileNo);
    return it == files.end() ? nullptr : &it->second;
}

// Uncommitted changes are dropped first, while m_aid still names the application whose files hold
// them.
void DESFireCard::reset() {
    for (auto& [no, f] : current().files)
        f.abort();
    m_session.reset();
    m_aid = 0;
    m_incoming.reset();
    m_outgoing.clear();
}

// --- framing and chaining ---------------------------------------------------

std::optional<Bytes> DESFireCard::exchange4(const Bytes& frame) {
    // Logged as it came, before any unwrapping or length check.
    m_received.push_back(frame);
    // ISO 7816-4 wrapping: 90 cmd 00 00 [Lc data] 00, answered data 91 status.
    if (frame.size() >= 5 && frame[0] == 0x90 && frame[2] == 0 && frame[3] == 0) {
        // In a 5-byte frame the last byte is the closing 00 and not a length. With data the size
        // is 6 + Lc: a command with 3 data bytes takes 9. A longer frame with Lc 0 fails the check
        // too.
        const size_t lc = frame.size() == 5 ? 0 : frame[4];
        if (frame.size() != (lc ? 6 + lc : 5))
            return Bytes{0x67, 0x00};
        Bytes command{frame[1]};
        command.insert(command.end(), frame.begin() + 5, frame.begin() + 5 + static_cast<long>(lc));
        Bytes answer = native(command);
        // A native answer begins with its status byte and is never empty; here the status moves
        // behind the data, after 91.
        Bytes out(answer.begin() + 1, answer.end());
        out.push_back(0x91);
        out.push_back(answer[0]);
        return out;
    }
    return native(frame);
}

// Needs at least one part waiting. Three parts go out with the statuses AF, AF and
// m_outgoingStatus, so the host knows when to stop asking.
Bytes DESFireCard::nextPart() {
    Bytes part = m_outgoing.front();
    m_outgoing.pop_front();
    part.insert(part.begin(), m_outgoing.empty() ? m_outgoingStatus : MoreFrames);
    return part;
}

// Returns the status byte followed by data. A continuation frame belongs to the first of these
// that is open: an authentication, a half-received command, a half-sent answer. With none open it
// is refused.
Bytes DESFireCard::native(const Bytes& frame) {
    if (frame.empty() || frame.size() > MaxFrame)
        return {LengthError};
    uint8_t command = frame[0];
    Bytes body(frame.begin() + 1, frame.end());
    Reply reply;
    if (command == MoreFrames) {
        if (m_session.authenticating()) {
            auto answer = m_session.finish(body);
            return cat({answer.status}, answer.data);
        }
        // The frames so far are joined without their AF bytes and the command is run again from
        // its beginning. A handler that asks for more must therefore not have changed anything
        // yet.
        if (m_incoming) {
            command = m_incoming->first;
            body = cat(m_incoming->second, body);
            m_incoming.reset();
            reply = finish(dispatch(command, body));
        } else if (!m_outgoing.empty()) {
            return nextPart();
        } else {
            return {CommandAborted};
        }
    } else {
        // A new command gives up whatever was unfinished: chained input, parts not yet fetched and
        // a half-done authentication.
        m_incoming.reset();
        m_outgoing.clear();
        if (m_session.authenticating())
            m_session.reset();
        reply = finish(dispatch(command, body));
    }
    // For 100 plain bytes to write, the first frame brings 7 header and 52 data bytes and is
    // answered AF. The next adds 48, which makes the 107 the handler waits for.
    if (reply.needMore) {
        m_incoming.emplace(command, body);
        return {MoreFrames};
    }
    // Data go with success and with an authentication challenge (0xAF).
    const bool withData = reply.status == Ok || reply.status == MoreFrames;
    if (!withData || (reply.data.empty() && reply.parts.empty()))
        return {reply.status};
    // Handlers with fixed frame limits fill parts themselves; other data are cut every reply.chunk
    // bytes.
    if (reply.parts.empty())
        for (size_t at = 0; at < reply.data.size(); at += reply.chunk)
            reply.parts.push_back(slice(reply.data, at, reply.chunk));
    // Even an answer of one frame goes through the queue, so nextPart() alone sets the status
    // byte.
    m_outgoing.assign(reply.parts.begin(), reply.parts.end());
    m_outgoingStatus = reply.status;
    return nextPart();
}

// Ends a command that returns no data. In EV2 MAC mode success still carries a MAC, made over
// empty data; a failure is the bare status.
DESFireCard::Reply DESFireCard::done(uint8_t status, Comm comm) const {
    if (status != Ok)
        return {status};
    return {Ok, comm == Comm::EV2Mac ? m_session.responseMac({}) : Bytes{}};
}

// An EV2 session moves on once for each successful command, after the handler has made its
// response MAC. A pass that only asks for more input does not count, or the MAC of the whole
// command would be checked against the wrong state.
DESFireCard::Reply DESFireCard::finish(Reply reply) {
    // Only success, more frames and "no changes" keep the authentication.
    if (reply.status != Ok && reply.status != MoreFrames && reply.status != NoChanges)
        m_session.reset();
    else if (reply.status == Ok && !reply.needMore && m_session.kind() == AuthKind::EV2)
        m_session.advance();
    return reply;
}

// A handler listed under several codes gets the command byte to tell them apart: read() returns
// data for 0xBD and records for 0xBB.
const std::map<uint8_t, DESFireCard::Handler>& DESFireCard::handlers() {
    static const std::map<uint8_t, Handler> table{
        {0x5A, &DESFireCard::selectApplication}, {0x6A, &DESFireCard::getApplicationIDs},
        {0xCA, &DESFireCard::createApplication}, {0xFC, &DESFireCard::formatPicc},
        {0x60, &DESFireCard::getVersion},        {0x0A, &DESFireCard::authenticate},
        {0x1A, &DESFireCard::authenticate},      {0xAA, &DESFireCard::authenticate},
        {0x71, &DESFireCard::authenticate},      {0xCD, &DESFireCard::createFile},
        {0xCB, &DESFireCard::createFile},        {0xCC, &DESFireCard::createFile},
        {0xC1, &DESFireCard::createFile},        {0xC0, &DESFireCard::createFile},
        {0xDF, &DESFireCard::deleteFile},        {0xF5, &DESFireCard::getFileSettings},
        {0x5F, &DESFireCard::changeFileSettings}, {0xBD, &DESFireCard::read},
        {0xBB, &DESFireCard::read},              {0x3D, &DESFireCard::write},
        {0x3B, &DESFireCard::write},             {0x6C, &DESFireCard::getValue},
        {0x0C, &DESFireCard::valueChange},       {0xDC, &DESFireCard::valueChange},
        {0x1C, &DESFireCard::valueChange},       {0xEB, &DESFireCard::clearRecordFile},
        {0xC7, &DESFireCard::transaction},       {0xA7, &DESFireCard::transaction},
    };
    return table;
}

// A scripted failure is used up by the first command with its code, whose handler then does not
// run. For a commit, 0xC7, the pending changes are dropped as well, so the files keep their old
// contents.
DESFireCard::Reply DESFireCard::dispatch(uint8_t command, const Bytes& body) {
    if (m_failNext && m_failNext->first == command) {
        const uint8_t status = m_failNext->second;
        m_failNext.reset();
        if (command == 0xC7)
            for (auto& [no, f] : current().files)
                f.abort();
        return {status};
    }
    auto it = handlers().find(command);
    if (it == handlers().end())
        return {CommandNotSupported};
    return (this->*it->second)(command, body);
}

// --- access rights and secure messaging ---------------------------------------

std::optional<Comm> DESFireCard::access(const File& f, Need need) const {
    // A right is a key number, or 0x0E for free access; 0x0F matches no key. One free right among
    // those that count is enough, and it is looked for first: with read right E and read-write
    // right 1, a session under key 1 still reads plain.
    std::vector<uint8_t> keys;
    switch (need) {
    case Need::Read:
        keys = {f.readKey(), f.readWriteKey()};
        break;
    case Need::Write:
        keys = {f.writeKey(), f.readWriteKey()};
        break;
    case Need::ReadWrite:
        keys = {f.readWriteKey()};
        break;
    case Need::Any:
        keys = {f.readKey(), f.writeKey(), f.readWriteKey()};
        break;
    }
    for (uint8_t k : keys)
        if (k == 0x0E)
            return Comm::Plain; // free access runs plain
    for (uint8_t k : keys)
        if (k < 0x0E && m_session.keyNo() == k)
            return m_session.comm(f.comm);
    return std::nullopt;
}

// The first body byte is the file number. f is set as soon as the file is found, even when access
// is then refused, and getValue() depends on that. comm changes only when access is granted.
DESFireCard::Reply DESFireCard::locate(const Bytes& body, Need need, File*& f, Comm& comm) {
    f = body.empty() ? nullptr : findFile(body[0]);
    if (!f)
        return {body.empty() ? LengthError : FileNotFound};
    auto granted = access(*f, need);
    if (!granted)
        return {AuthenticationError};
    comm = *granted;
    return {comm == Comm::Unsupported ? NotAllowed : Ok};
}

// In EV2 MAC mode the last 8 bytes are the MAC over the command and the rest: a read body of 15
// bytes yields its 7-byte header. Other modes return the body as it is. No value means a missing
// or wrong MAC.
std::optional<Bytes> DESFireCard::ev2Body(uint8_t command, const Bytes& body, Comm comm) {
    if (comm != Comm::EV2Mac)
        return body;
    if (body.size() < 8)
        return std::nullopt;
    Bytes plain = slice(body, 0, body.size() - 8);
    if (!m_session.checkCommandMac(command, plain, slice(body, body.size() - 8, 8)))
        return std::nullopt;
    return plain;
}

// --- PICC and applications ----------------------------------------------------

DESFireCard::Reply DESFireCard::selectApplication(uint8_t, const Bytes& body) {
    if (body.size() != 3)
        return {LengthError};
    // Ids travel lowest byte first: 01 02 03 is application 0x030201.
    const uint32_t aid = le(body, 0, 3);
    if (!m_apps.count(aid))
        return {ApplicationNotFound};
    // Must come before m_aid changes, since current() would then give the new application's files.
    for (auto& [no, f] : current().files)
        f.abort();
    m_aid = aid;
    // An authentication holds for the keys of one application and does not carry over.
    m_session.reset();
    return {Ok};
}

DESFireCard::Reply DESFireCard::getApplicationIDs(uint8_t, const Bytes& body) {
    if (!body.empty())
        return {LengthError};
    if (m_aid != 0)
        return {NotAllowed};
    Reply reply{Ok};
    for (const auto& [aid, app] : m_apps)
        if (aid != 0)
            putLe(reply.data, aid, 3);
    // 57 bytes hold 19 ids of 3 bytes. A full set of 28 is 84 bytes and goes out as 57 and 27.
    reply.chunk = 57; // ids never straddle two frames
    return reply;
}

DESFireCard::Reply DESFireCard::createApplication(uint8_t, const Bytes& body) {
    if (body.size() != 5)
        return {LengthError};
    if (m_aid != 0)
        return {NotAllowed};
    // Bit 0x04 of the PICC key settings allows creation without the master key.
    if (!(m_apps[0].keySettings & 0x04) && !masterAuthenticated())
        return {AuthenticationError};
    const uint32_t aid = le(body, 0, 3);
    // The last byte packs two values: 0x83 asks for 3 keys of type 2, which is AES. Type 3 is
    // refused below because the table of defaults ends at 2.
    const unsigned keys = body[4] & 0x0F;
    const unsigned type = body[4] >> 6;
    if (aid == 0 || keys == 0 || keys > 14 || type == 3)
        return {ParameterError};
    if (m_apps.count(aid))
        return {DuplicateError};
    // One is taken off for application 0, which is always in the map.
    if (m_apps.size() - 1 >= MaxApplications)
        return {CountError};
    static const Key defaults[] = {{KeyType::TDES, Bytes(16, 0)}, {KeyType::TDES3K, Bytes(24, 0)},
                                   {KeyType::AES, Bytes(16, 0)}};
    App& app = m_apps[aid];
    app.keySettings = body[3];
    app.keys.assign(keys, defaults[type]);
    return {Ok};
}

DESFireCard::Reply DESFireCard::formatPicc(uint8_t, const Bytes& body) {
    if (!body.empty())
        return {LengthError};
    if (m_aid != 0 || !masterAuthenticated())
        return {AuthenticationError};
    // Application 0 stays with its keys and settings. erase() returns the next entry, which keeps
    // the loop valid while it deletes.
    for (auto it = m_apps.begin(); it != m_apps.end();)
        it = it->first == 0 ? std::next(it) : m_apps.erase(it);
    return {Ok};
}

DESFireCard::Reply DESFireCard::getVersion(uint8_t, const Bytes& body) {
    if (!body.empty())
        return {LengthError};
    const bool ev2 = m_generation == Generation::EV2;
    Reply reply{Ok};
    // Each part fills a frame of its own, so the host needs two continuations. The UID opens the
    // third.
    reply.parts = {
        {0x04, 0x01, 0x01, static_cast<uint8_t>(ev2 ? 0x12 : 0x01), 0x00, static_cast<uint8_t>(ev2 ? 0x1A : 0x18), 0x05},
        {0x04, 0x01, 0x01, static_cast<uint8_t>(ev2 ? 0x02 : 0x01), static_cast<uint8_t>(ev2 ? 0x01 : 0x04),
         static_cast<uint8_t>(ev2 ? 0x1A : 0x18), 0x05},
        cat(m_uid, {0xBA, 0x7C, 0x11, 0x22, 0x33, 0x23, 0x19}),
    };
    return reply;
}

DESFireCard::Reply DESFireCard::authenticate(uint8_t command, const Bytes& body) {
    if (command == 0x71 && m_generation != Generation::EV2)
        return {CommandNotSupported};
    // Command 0x71 brings a key number, a length and that many further bytes: with length 2 the
    // body has 4 bytes. The other codes bring the key number alone.
    const size_t expected = command == 0x71 && body.size() >= 2 ? 2u + body[1] : 1u;
    if (body.size() != expected)
        return {LengthError};
    const auto& keys = current().keys;
    if (body[0] >= keys.size()) {
        m_session.reset();
        return {NoSuchKey};
    }
    // Only the first half: the challenge goes out with status AF, and the host's reply goes from
    // native() directly to the session's finish().
    auto answer = m_session.begin(command, body[0], keys[body[0]]);
    return {answer.status, answer.data};
}

// --- files ------------------------------------------------------------------------

DESFireCard::Reply DESFireCard::createFile(uint8_t command, const Bytes& body) {
    if (body.empty())
        return {LengthError};
    // The PICC level holds no files.
    if (m_aid == 0)
        return {NotAllowed};
    if (!(current().keySettings & 0x04) && !masterAuthenticated())
        return {AuthenticationError};
    if (body[0] > 31)
        return {ParameterError};
    if (findFile(body[0]))
        return {DuplicateError};
    uint8_t status = Ok;
    // makeFile() gets the body after the file number and reports through status why it made none;
    // a file is stored only if there is one.
    auto f = makeFile(command, slice(body, 1, body.size()), status);
    if (f)
        current().files[body[0]] = *f;
    return {status};
}

DESFireCard::Reply DESFireCard::deleteFile(uint8_t, const Bytes& body) {
    if (body.size() != 1)
        return {LengthError};
    if (m_aid == 0 || !findFile(body[0]))
        return {FileNotFound};
    // The application's own key settings decide here: with bit 0x04 clear its master key must be
    // authenticated.
    if (!(current().keySettings & 0x04) && !masterAuthenticated())
        return {AuthenticationError};
    current().files.erase(body[0]);
    return {Ok};
}

// Needs no authentication, whatever the file's access rights are.
DESFireCard::Reply DESFireCard::getFileSettings(uint8_t, const Bytes& body) {
    if (body.size() != 1)
        return {LengthError};
    const File* f = findFile(body[0]);
    return f ? Reply{Ok, f->settings()} : Reply{FileNotFound};
}

DESFireCard::Reply DESFireCard::changeFileSettings(uint8_t, const Bytes& body) {
    if (body.size() != 4)
        return {LengthError};
    File* f = findFile(body[0]);
    if (!f)
        return {FileNotFound};
    // A change right of 0x0F blocks the change for good, 0x0E opens it to all, and any other value
    // asks for a session under exactly that key.
    const uint8_t change = f->changeKey();
    if (change == 0x0F || (change != 0x0E && m_session.keyNo() != change))
        return {AuthenticationError};
    if (body[1] != 0 && body[1] != 1 && body[1] != 3)
        return {ParameterError};
    f->comm = body[1];
    // Lowest byte first: 30 12 sets the rights to 0x1230.
    f->access = static_cast<uint16_t>(le(body, 2, 2));
    return {Ok};
}

DESFireCard::Reply DESFireCard::read(uint8_t command, const Bytes& body) {
    File* f = nullptr;
    Comm comm = Comm::Plain;
    if (Reply refused = locate(body, Need::Read, f, comm); refused.status != Ok)
        return refused;
    // The MAC comes off before the length check, so the header is 7 bytes in each mode.
    auto header = ev2Body(command, body, comm);
    if (!header)
        return {IntegrityError};
    if (header->size() != HeaderLength)
        return {LengthError};
    Bytes out;
    const uint32_t offset = le(*header, 1, 3), length = le(*header, 4, 3);
    const uint8_t status = command == 0xBD ? f->read(offset, length, out) : f->readRecords(offset, length, out);
    if (status != Ok)
        return {status};
    // The file's result is protected in the mode that locate() found; with free access it goes out
    // plain.
    return {Ok, m_session.wrap(comm, out)};
}

DESFireCard::Reply DESFireCard::write(uint8_t command, const Bytes& body) {
    // The length field must be there before the full size can be worked out, so a first frame has
    // to bring the whole header.
    if (body.size() < HeaderLength)
        return {LengthError};
    File* f = nullptr;
    Comm comm = Comm::Plain;
    if (Reply refused = locate(body, Need::Write, f, comm); refused.status != Ok)
        return refused;
    const uint32_t offset = le(body, 1, 3), length = le(body, 4, 3);
    // wireLength() gives the size of the data once protected, which is what the frames add up to.
    // No MAC is checked until all of it has come.
    const size_t total = HeaderLength + m_session.wireLength(comm, length);
    if (body.size() < total) {
        Reply more;
        more.needMore = true;
        return more;
    }
    if (body.size() > total)
        return {LengthError};
    std::optional<Bytes> data;
    // The EV2 MAC covers the header as well, so the whole body is checked and the data cut out
    // afterwards. In the other modes only the part behind the header is unwrapped.
    if (comm == Comm::EV2Mac) {
        auto plain = ev2Body(command, body, comm);
        if (plain)
            data = slice(*plain, HeaderLength, length);
    } else {
        data = m_session.unwrap(comm, slice(body, HeaderLength, body.size()), length);
    }
    if (!data)
        return {IntegrityError};
    const uint8_t status = command == 0x3D ? f->write(offset, *data) : f->writeRecord(offset, *data);
    return done(status, comm);
}

DESFireCard::Reply DESFireCard::getValue(uint8_t command, const Bytes& body) {
    File* f = nullptr;
    Comm comm = Comm::Plain;
    // The refusal is kept and not returned at once, because a file with freeGetValue answers in
    // spite of it. If no file was found, f is null and the refusal goes out below.
    Reply refused = locate(body, Need::Any, f, comm);
    if (f && f->type != FileType::Value)
        return {NotAllowed};
    // Free reading is always plain, even for a host whose key would have given a protected mode.
    if (f && f->freeGetValue)
        comm = Comm::Plain;
    else if (refused.status != Ok)
        return refused;
    auto plain = ev2Body(command, body, comm);
    if (!plain)
        return {IntegrityError};
    if (plain->size() != 1)
        return {LengthError};
    Bytes value;
    putLe(value, static_cast<uint32_t>(f->value), 4);
    return {Ok, m_session.wrap(comm, value)};
}

DESFireCard::Reply DESFireCard::valueChange(uint8_t command, const Bytes& body) {
    // Crediting with 0x0C takes the read-write right and with 0x1C the write right; for a debit,
    // 0xDC, any of the three will do.
    const Need need = command == 0x0C ? Need::ReadWrite : command == 0x1C ? Need::Write : Need::Any;
    File* f = nullptr;
    Comm comm = Comm::Plain;
    if (Reply refused = locate(body, need, f, comm); refused.status != Ok)
        return refused;
    auto plain = ev2Body(command, body, comm);
    if (!plain)
        return {IntegrityError};
    const Bytes wire = slice(*plain, 1, plain->size());
    // ev2Body() has already removed an EV2 MAC, so what is left is measured as 4 plain bytes. In
    // the other modes the protection is still on and counts.
    if (wire.size() != m_session.wireLength(comm == Comm::EV2Mac ? Comm::Plain : comm, 4))
        return {LengthError};
    auto amount = comm == Comm::EV2Mac ? std::optional(wire) : m_session.unwrap(comm, wire, 4);
    if (!amount)
        return {IntegrityError};
    // The amount is signed: FF FF FF FF becomes -1, and the file decides what to do with it.
    const auto value = static_cast<int32_t>(le(*amount, 0, 4));
    return done(command == 0xDC ? f->debit(value) : f->credit(value, command == 0x1C), comm);
}

// --- transactions -------------------------------------------------------------------

DESFireCard::Reply DESFireCard::clearRecordFile(uint8_t command, const Bytes& body) {
    // locate() gives NotAllowed only after it has found the file and granted access, so f is valid
    // when that status is let through.
    File* f = nullptr;
    Comm fileComm = Comm::Plain;
    // The file's own communication does not matter here.
    if (Reply refused = locate(body, Need::ReadWrite, f, fileComm); refused.status != Ok && refused.status != NotAllowed)
        return refused;
    // In an EV2 session the command is always MACed.
    const Comm comm = m_session.kind() == AuthKind::EV2 ? Comm::EV2Mac : Comm::Plain;
    auto plain = ev2Body(command, body, comm);
    if (!plain)
        return {IntegrityError};
    if (plain->size() != 1)
        return {LengthError};
    return done(f->clearRecords(), comm);
}

// 0xC7 commits and 0xA7 aborts the changes in all files of the selected application together.
DESFireCard::Reply DESFireCard::transaction(uint8_t command, const Bytes& body) {
    const Comm comm = m_session.kind() == AuthKind::EV2 ? Comm::EV2Mac : Comm::Plain;
    auto plain = ev2Body(command, body, comm);
    if (!plain)
        return {IntegrityError};
    if (!plain->empty())
        return {LengthError};
    bool pending = false;
    for (auto& [no, f] : current().files) {
        // Read before the commit or abort of the same file, which would settle the changes being
        // looked for.
        pending = pending || f.pending();
        command == 0xC7 ? f.commit() : f.abort();
    }
    // A commit with nothing pending answers NoChanges without a MAC, and finish() lets the session
    // live but does not advance it. An abort succeeds either way.
    return done(command == 0xC7 && !pending ? NoChanges : Ok, comm);
}

} // namespace sim
