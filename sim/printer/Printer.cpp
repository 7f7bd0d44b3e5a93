/*
 * Simulates a ticket printer on a file descriptor: a background thread reads the bytes, cuts them
 * into ESC/POS commands and writes replies to the same descriptor. Each read goes from run() to
 * parse(), which offers a command to the TL60 or CAPD247 parser first and then handles the common
 * set. The parsers collect text lines, pictures, QR codes, cuts and queries for the test to
 * inspect. Those records, the scripted behaviour and the condition word are shared between the
 * thread and the test's calls under mMutex. Condition changes pass through setCondition(), which
 * turns them into automatic reports, while tick() ends the motor's run.
 */
#include "printer/Printer.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include <poll.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t GS = 0x1D;
constexpr uint8_t FS = 0x1C;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t DC2 = 0x12;
// Distinct from 0, which the parsers return for a command still missing bytes; this value passes
// the command on to the common parser.
constexpr size_t kNotMine = size_t(-1);

// The CAPD247's memory switches as they leave the factory.
const std::vector<uint8_t> kFactoryBlock = {
    0xFE, 0xFF, 0xC1, 0x96, 0xE4, 0x50, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x96, 0x00, 0x05,
    0x00, 0x2C, 0x01, 0xE8, 0x03, 0x2C, 0x01, 0x88, 0x13, 0x88, 0x13, 0x04, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

} // namespace

Printer::Printer(testsupport::PtyPair& line, Options options) : Printer(line.master(), &line, std::move(options)) {}

Printer::Printer(int fd, Options options) : Printer(fd, nullptr, std::move(options)) {}

// The thread starts in the body, once every member is initialised, because run() uses them at
// once.
Printer::Printer(int fd, testsupport::PtyPair* pty, Options options)
    : mPty(pty), mFd(fd), mOptions(std::move(options)), mBlock(kFactoryBlock)
{
    mThread = std::thread([this] { run(); });
}

// The thread uses the members, so it has to end before they are destroyed. It sees mStop after its
// current pass, where an idle poll lasts 10 ms at most. The descriptor stays open.
Printer::~Printer()
{
    mStop = true;
    mThread.join();
}

void Printer::setPaper(uint8_t paper)
{
    std::lock_guard lock(mMutex);
    mOptions.paper = paper;
}

void Printer::setModelId(uint8_t id)
{
    std::lock_guard lock(mMutex);
    mOptions.modelId = id;
}

void Printer::setSilent(bool silent)
{
    std::lock_guard lock(mMutex);
    mSilent = silent;
}

void Printer::setTl60Status(const std::vector<uint8_t>& reply)
{
    std::lock_guard lock(mMutex);
    mOptions.tl60Status = reply;
}

// With reports on, the report is written from the caller's thread before this returns.
void Printer::setPlatenOpen(bool open)
{
    std::lock_guard lock(mMutex);
    setCondition(open ? mCondition | kPlatenOpen : mCondition & ~kPlatenOpen);
}

void Printer::setPaperOut(bool out)
{
    std::lock_guard lock(mMutex);
    setCondition(out ? mCondition | kPaperOut : mCondition & ~kPaperOut);
}

// While stuck, tick() leaves the motor bit alone even after its time is up; releasing clears the
// bit at once rather than waiting for the deadline.
void Printer::setMotorStuck(bool stuck)
{
    std::lock_guard lock(mMutex);
    mMotorStuck = stuck;
    setCondition(stuck ? mCondition | kMotor : mCondition & ~kMotor);
}

void Printer::failCuts(int count)
{
    std::lock_guard lock(mMutex);
    mFailCuts = count;
}

void Printer::splitNextAnswer()
{
    std::lock_guard lock(mMutex);
    mSplitNextAnswer = true;
}

void Printer::setBlockAnswerLength(size_t length)
{
    std::lock_guard lock(mMutex);
    mBlockAnswerLength = length;
}

// Goes through answer(), so silence, a wrong line speed and a pending split apply to these bytes
// too.
void Printer::sendRaw(const std::vector<uint8_t>& bytes)
{
    std::lock_guard lock(mMutex);
    answer(bytes);
}

// Looks through the whole history, so a report sent before the call counts as well. Words are
// recorded even while the printer is silent. A timeout of 0 returns false without looking.
bool Printer::waitForReport(uint32_t word, int timeoutMs) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(mMutex);
            if (std::find(mReports.begin(), mReports.end(), word) != mReports.end())
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::vector<std::string> Printer::cuts() const
{
    std::lock_guard lock(mMutex);
    return mCuts;
}

std::vector<Printer::Qr> Printer::qrCodes() const
{
    std::lock_guard lock(mMutex);
    return mQrs;
}

std::vector<uint8_t> Printer::block() const
{
    std::lock_guard lock(mMutex);
    return mBlock;
}

uint32_t Printer::condition() const
{
    std::lock_guard lock(mMutex);
    return mCondition;
}

std::vector<uint32_t> Printer::reports() const
{
    std::lock_guard lock(mMutex);
    return mReports;
}

// Called with mMutex held.
void Printer::setCondition(uint32_t condition)
{
    // The condition is kept up to date even with reports off; only the sending depends on
    // mAutoStatus.
    mCondition = condition;
    if (!mAutoStatus || condition == mReported)
        return;
    mReported = condition;
    mReports.push_back(condition);
    // Least significant byte first: ready with paper out is 0x00040010 and goes out as 10 00 04
    // 00.
    answer({uint8_t(condition), uint8_t(condition >> 8), uint8_t(condition >> 16), uint8_t(condition >> 24)});
}

// A print while the motor is already running moves the deadline but sends no second report, since
// the condition stays the same.
void Printer::startMotor()
{
    mMotorStop = std::chrono::steady_clock::now() + std::chrono::milliseconds(mOptions.motorMs);
    setCondition(mCondition | kMotor);
}

// The motor stops once its time is up; a cut set to fail reports it then.
void Printer::tick()
{
    if (!(mCondition & kMotor) || mMotorStuck || std::chrono::steady_clock::now() < mMotorStop)
        return;
    // Both changes are gathered in one word so that they make a single report: 0x12 (ready, motor)
    // becomes 0x810 (ready, cutter error) after a failed cut.
    uint32_t next = mCondition & ~kMotor;
    if (mCutFailing) {
        --mFailCuts;
        mCutFailing = false;
        next |= kCutterError;
    }
    setCondition(next);
}

std::vector<uint8_t> Printer::received() const
{
    std::lock_guard lock(mMutex);
    return mReceived;
}

// Restarts the count waitForBytes() compares with. The thread's own buffer is separate, so a
// half-received command is still completed.
void Printer::clearReceived()
{
    std::lock_guard lock(mMutex);
    mReceived.clear();
}

std::vector<std::string> Printer::lines() const
{
    std::lock_guard lock(mMutex);
    return mLines;
}

std::vector<Printer::Picture> Printer::pictures() const
{
    std::lock_guard lock(mMutex);
    // Bands still being collected are added to the copy only; the run stays open and later bands
    // can extend it.
    std::vector<Picture> all = mPictures;
    if (!mBands.rows.empty())
        all.push_back(mBands);
    return all;
}

std::vector<std::string> Printer::queries() const
{
    std::lock_guard lock(mMutex);
    return mQueries;
}

// The thread records a chunk and parses it under one lock, so when this returns true the complete
// commands among those bytes have already taken effect.
bool Printer::waitForBytes(size_t count, int timeoutMs) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(mMutex);
            if (mReceived.size() >= count)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

bool Printer::writePbm(const Picture& picture, const std::string& path, uint32_t quiet)
{
    std::ofstream out(path, std::ios::binary);
    const uint32_t w = picture.width + 2 * quiet, h = picture.height() + 2 * quiet;
    out << "P4\n" << w << " " << h << "\n";
    // Rows are padded to whole bytes: 10 dots take (10 + 7) / 8 = 2 bytes.
    std::vector<char> row((w + 7) / 8);
    for (uint32_t y = 0; y < h; ++y) {
        std::fill(row.begin(), row.end(), 0);
        for (uint32_t x = 0; x < w; ++x) {
            // Also guards the indexing below: y - quiet and x - quiet would wrap around in the
            // border, being unsigned.
            const bool inside = y >= quiet && y < h - quiet && x >= quiet && x < w - quiet;
            // The leftmost dot is the high bit and a set bit is black, as P4 expects: x = 10 sets
            // 0x20 in byte 1.
            if (inside && picture.rows[y - quiet][x - quiet])
                row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        }
        out.write(row.data(), std::streamsize(row.size()));
    }
    return bool(out);
}

void Printer::run()
{
    // Holds the tail of an incomplete command until later reads bring the rest.
    std::vector<uint8_t> buffer;
    while (!mStop) {
        pollfd p{mFd, POLLIN, 0};
        // The short timeout lets tick() and the mStop check run while no data arrives.
        const int ready = ::poll(&p, 1, 10);
        if (ready > 0 && (p.revents & POLLIN)) {
            uint8_t chunk[4096];
            const ssize_t n = ::read(mFd, chunk, sizeof chunk);
            if (n <= 0)
                continue;
            std::lock_guard lock(mMutex);
            mReceived.insert(mReceived.end(), chunk, chunk + n);
            buffer.insert(buffer.end(), chunk, chunk + n);
            size_t taken = 0;
            while (taken < buffer.size()) {
                const size_t used = parse(std::vector<uint8_t>(buffer.begin() + long(taken), buffer.end()));
                // Incomplete: the same bytes are parsed again from their start after the next
                // read.
                if (used == 0)
                    break;
                taken += used;
            }
            buffer.erase(buffer.begin(), buffer.begin() + long(taken));
            // Started once per chunk, after parsing, so several prints in one chunk give one motor
            // start, and replies to queries in that chunk precede its report.
            if (mPrinted) {
                mPrinted = false;
                startMotor();
            }
        } else if (ready > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no slave open for now
        }
        // The personality is not changed after construction, so it is read without the lock.
        if (mOptions.personality == Personality::CAPD247) {
            std::lock_guard lock(mMutex);
            tick();
        }
    }
}

// Called with mMutex held.
void Printer::answer(const std::vector<uint8_t>& bytes)
{
    // Dropped, not queued. The parsers note a query before answering it, so it shows in queries()
    // even so.
    if (mSilent || (mPty && mPty->slaveBaud() != mOptions.baud))
        return;
    auto send = [this](const uint8_t* data, size_t size) {
        // write() may take only part of the data, so the rest is offered again; an error gives up
        // on what is left.
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(mFd, data + done, size - done);
            if (n <= 0)
                return;
            done += size_t(n);
        }
    };
    // A one-byte answer cannot be split and leaves the request pending for the next longer one.
    // Five bytes go out as 2 and 3. The lock is held through the pause, so no other answer gets
    // between the halves.
    if (mSplitNextAnswer && bytes.size() > 1) {
        mSplitNextAnswer = false;
        const size_t half = bytes.size() / 2;
        send(bytes.data(), half);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // read as two bursts
        send(bytes.data() + half, bytes.size() - half);
        return;
    }
    send(bytes.data(), bytes.size());
}

// Takes only the commands that differ from the common set; the others return kNotMine and fall
// through to parse().
size_t Printer::parseTl60(const std::vector<uint8_t>& b)
{
    const uint8_t c = b[0];
    if (c != DLE && c != ESC && c != GS)
        return kNotMine;
    if (b.size() < 2)
        return 0;
    const uint8_t op = b[1];
    if (c == DLE && op == 0x04) {  // DLE EOT n: real-time status
        if (b.size() < 3)
            return 0;
        endBands();
        mQueries.push_back("status");
        // Every DLE EOT is recorded as a query, but only n = 20 gets a reply.
        if (b[2] == 0x14)
            answer(mOptions.tl60Status);
        return 3;
    }
    // These take two bytes. The common parser would treat them as ESC x n and swallow the byte
    // after them.
    if (c == ESC && (op == 0x69 || op == 0x6D)) {  // ESC i, ESC m
        endBands();
        mCuts.push_back(op == 0x69 ? "full" : "partial");
        return 2;
    }
    // Left to the common parser, these would take three bytes and the fourth would end up in the
    // text line.
    if (c == GS && (op == 0x4C || op == 0x57)) {  // GS L, GS W: two-byte arguments
        if (b.size() < 4)
            return 0;
        endBands();
        return 4;
    }
    return kNotMine;
}

size_t Printer::parseCapd247(const std::vector<uint8_t>& b)
{
    const uint8_t c = b[0];
    if (c != DC2 && c != GS)
        return kNotMine;
    if (b.size() < 3)
        return 0;
    const uint8_t op = b[1];
    if (c == DC2 && op == 0x6C) {  // DC2 l 0: read the memory switches
        endBands();
        mQueries.push_back("block");
        std::vector<uint8_t> nibbles;
        // Each byte becomes two, low nibble first: 0xFE is sent as 0E 0F, so 40 bytes make 80.
        for (uint8_t byte : mBlock) {
            nibbles.push_back(byte & 0x0F);
            nibbles.push_back(byte >> 4);
        }
        // Cuts the answer short or pads it with zeros when the test asked for a malformed length.
        nibbles.resize(mBlockAnswerLength, 0);
        answer(nibbles);
        return 3;
    }
    if (c == DC2 && op == 0x77) {  // DC2 w 0x80, 40 bytes, 28 00: write them
        if (b.size() < 45)
            return 0;
        endBands();
        // Bytes 3 to 42 are the block; the two closing bytes are consumed without being stored.
        mBlock.assign(b.begin() + 3, b.begin() + 43);
        return 45;
    }
    if (c == GS && op == 0x61) {  // GS a n: automatic status reports
        endBands();
        mAutoStatus = b[2] != 0;
        // Taking the present condition as already reported means that switching reports on sends
        // nothing by itself.
        mReported = mCondition;  // from now on, every change
        return 3;
    }
    if (c == GS && op == 0x49) {  // GS I n
        endBands();
        if (b[2] == 1) {
            mQueries.push_back("model");
            answer({mOptions.modelId});
        } else if (b[2] == 3) {
            mQueries.push_back("firmware");
            // One byte here, where the common GS I 3 answers four.
            answer({mOptions.firmwareByte});
        }
        return 3;
    }
    if (c == GS && op == 0x70) {  // GS p 1 2 e 0 B nL nH data: QR code
        if (b.size() < 9)
            return 0;
        // Low byte first: 2C 01 is 300 data bytes, so the whole command takes 309.
        const size_t length = b[7] | size_t(b[8]) << 8;
        if (b.size() < 9 + length)
            return 0;
        endBands();
        mQrs.push_back({b[4], std::string(b.begin() + 9, b.begin() + 9 + long(length))});
        mPrinted = true;
        return 9 + length;
    }
    return kNotMine;
}

// Closes the picture being collected, if there is one. Commands that are neither a band nor a feed
// call it, which is what separates one picture from the next.
void Printer::endBands()
{
    if (!mBands.rows.empty())
        mPictures.push_back(std::move(mBands));
    // Moving from mBands leaves its width behind, so the whole picture is reset.
    mBands = Picture();
}

// Expects at least one byte. Returning 0 means the command will be seen again from its start, so
// records and answers must wait until it is complete, or they would be made twice. A command whose
// length differs from the default three bytes needs its own case, since its surplus bytes would be
// read as text or as new commands.
size_t Printer::parse(const std::vector<uint8_t>& b)
{
    if (mOptions.personality == Personality::TL60) {
        if (const size_t used = parseTl60(b); used != kNotMine)
            return used;
    } else if (mOptions.personality == Personality::CAPD247) {
        if (const size_t used = parseCapd247(b); used != kNotMine)
            return used;
    }
    const size_t n = b.size();
    auto need = [n](size_t count) { return n >= count; };
    const uint8_t c = b[0];
    if (c == LF) {
        endBands();
        mPrinted = true;
        // An LF with no text before it records an empty line.
        mLines.push_back(mLine);
        mLine.clear();
        return 1;
    }
    // Any other byte counts as text, control codes such as CR included.
    if (c != ESC && c != GS && c != FS) {
        endBands();
        mLine += char(c);
        return 1;
    }
    if (!need(2))
        return 0;
    const uint8_t op = b[1];
    if (c == ESC) {
        switch (op) {
        case 0x40: case 0x32:  // initialise, default line spacing
            endBands();
            return 2;
        case 0x76:  // paper sensor
            endBands();
            mQueries.push_back("paper");
            answer({mOptions.paper});
            return 2;
        // Leaves mBands open, so bands with feeds between them join into one picture.
        case 0x64:  // print and feed n lines (ESC d 0 ends every band)
            if (need(3))
                mPrinted = true;
            return need(3) ? 3 : 0;
        case 0x2A: {  // ESC * m nL nH, 24-dot bands for m 33
            if (!need(5))
                return 0;
            const uint32_t width = b[3] | uint32_t(b[4]) << 8;
            // Three bytes per column: 80 01 is 384 columns, so the command takes 5 + 1152 = 1157
            // bytes.
            const size_t size = 5 + 3 * size_t(width);
            if (!need(size))
                return 0;
            // A picture has a single width, so a band of another width starts a new one.
            if (!mBands.rows.empty() && mBands.width != width)
                endBands();
            mBands.width = width;
            std::vector<std::vector<bool>> band;
            for (uint32_t r = 0; r < 24; ++r) {
                std::vector<bool> row(width);
                // Each column is three bytes from top to bottom, high bit uppermost: row 10 is bit
                // 5 of the column's second byte.
                for (uint32_t x = 0; x < width; ++x)
                    row[x] = (b[5 + 3 * x + r / 8] >> (7 - r % 8)) & 1;
                band.push_back(std::move(row));
            }
            // Upside down, every band comes out turned by half a turn.
            if (mUpsideDown && mOptions.personality != Personality::MPlus2) {
                std::reverse(band.begin(), band.end());
                for (auto& row : band)
                    std::reverse(row.begin(), row.end());
            }
            for (auto& row : band)
                mBands.rows.push_back(std::move(row));
            return size;
        }
        case 0x7B:  // ESC { n: upside-down printing
            if (!need(3))
                return 0;
            endBands();
            mUpsideDown = b[2] & 1;
            return 3;
        default:  // ESC x n
            endBands();
            return need(3) ? 3 : 0;
        }
    }
    if (c == GS) {
        switch (op) {
        case 0x49: {  // GS I n: identification
            if (!need(3))
                return 0;
            endBands();
            if (b[2] == 1) {
                mQueries.push_back("model");
                answer({mOptions.modelId});
            } else if (b[2] == 3) {
                mQueries.push_back("firmware");
                std::string firmware = mOptions.firmware;
                // The reply is always four bytes: a shorter string is filled with zeros, a longer
                // one cut.
                firmware.resize(4, '\0');
                answer(std::vector<uint8_t>(firmware.begin(), firmware.end()));
            }
            return 3;
        }
        case 0x2A: {  // GS * x y data: define downloaded bit image, columns of y bytes
            if (!need(4))
                return 0;
            const uint32_t x = b[2], y = b[3];
            // The data is x * 8 columns of y bytes: x = 48 and y = 10 give a picture of 384 by 80
            // dots from 3840 bytes.
            const size_t size = 4 + size_t(x) * y * 8;
            if (!need(size))
                return 0;
            endBands();
            Picture picture;
            picture.width = x * 8;
            picture.rows.assign(y * 8, std::vector<bool>(x * 8));
            for (uint32_t col = 0; col < x * 8; ++col)
                for (uint32_t row = 0; row < y * 8; ++row)
                    picture.rows[row][col] = (b[4 + col * y + row / 8] >> (7 - row % 8)) & 1;
            mBands = std::move(picture);  // held until GS / prints it
            return size;
        }
        // Prints by moving the image held in mBands to the finished pictures.
        case 0x2F:  // GS / m: print the downloaded image
            if (!need(3))
                return 0;
            endBands();
            return 3;
        case 0x55:  // reset
            endBands();
            return 2;
        case 0x56:  // GS V m: cut
            if (!need(3))
                return 0;
            endBands();
            mCuts.push_back(b[2] == 0x30 || b[2] == 0x00 ? "full" : "partial");
            // A failing cut starts the motor like a good one; the error bit appears only when
            // tick() stops it.
            if (mFailCuts > 0)
                mCutFailing = true;
            else
                mCondition &= ~kCutterError;  // reported with the motor's start
            mPrinted = true;
            return 3;
        case 0x6B: {  // GS k m L data 00
            if (!need(4))
                return 0;
            // The bar code is skipped, not drawn: four header bytes, L data bytes and the closing
            // 00, so L = 5 takes 10 bytes.
            const size_t size = 4 + b[3] + 1;
            if (!need(size))
                return 0;
            endBands();
            return size;
        }
        default:  // GS x n
            endBands();
            return need(3) ? 3 : 0;
        }
    }
    // FS % n
    endBands();
    return need(3) ? 3 : 0;
}

} // namespace sim
