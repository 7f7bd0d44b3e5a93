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

} // namespace

Printer::Printer(testsupport::PtyPair& line, Options options) : Printer(line.master(), &line, std::move(options)) {}

Printer::Printer(int fd, Options options) : Printer(fd, nullptr, std::move(options)) {}

Printer::Printer(int fd, testsupport::PtyPair* pty, Options options) : mPty(pty), mFd(fd), mOptions(std::move(options))
{
    mThread = std::thread([this] { run(); });
}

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

std::vector<uint8_t> Printer::received() const
{
    std::lock_guard lock(mMutex);
    return mReceived;
}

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
    std::vector<char> row((w + 7) / 8);
    for (uint32_t y = 0; y < h; ++y) {
        std::fill(row.begin(), row.end(), 0);
        for (uint32_t x = 0; x < w; ++x) {
            const bool inside = y >= quiet && y < h - quiet && x >= quiet && x < w - quiet;
            if (inside && picture.rows[y - quiet][x - quiet])
                row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        }
        out.write(row.data(), std::streamsize(row.size()));
    }
    return bool(out);
}

void Printer::run()
{
    std::vector<uint8_t> buffer;
    while (!mStop) {
        pollfd p{mFd, POLLIN, 0};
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
                if (used == 0)
                    break;
                taken += used;
            }
            buffer.erase(buffer.begin(), buffer.begin() + long(taken));
        } else if (ready > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no slave open for now
        }
    }
}

// Called with mMutex held.
void Printer::answer(const std::vector<uint8_t>& bytes)
{
    if (mSilent || (mPty && mPty->slaveBaud() != mOptions.baud))
        return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(mFd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

void Printer::endBands()
{
    if (!mBands.rows.empty())
        mPictures.push_back(std::move(mBands));
    mBands = Picture();
}

size_t Printer::parse(const std::vector<uint8_t>& b)
{
    const size_t n = b.size();
    auto need = [n](size_t count) { return n >= count; };
    const uint8_t c = b[0];
    if (c == LF) {
        endBands();
        mLines.push_back(mLine);
        mLine.clear();
        return 1;
    }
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
        case 0x64:  // print and feed n lines (ESC d 0 ends every band)
            return need(3) ? 3 : 0;
        case 0x2A: {  // ESC * m nL nH, 24-dot bands for m 33
            if (!need(5))
                return 0;
            const uint32_t width = b[3] | uint32_t(b[4]) << 8;
            const size_t size = 5 + 3 * size_t(width);
            if (!need(size))
                return 0;
            if (!mBands.rows.empty() && mBands.width != width)
                endBands();
            mBands.width = width;
            for (uint32_t r = 0; r < 24; ++r) {
                std::vector<bool> row(width);
                for (uint32_t x = 0; x < width; ++x)
                    row[x] = (b[5 + 3 * x + r / 8] >> (7 - r % 8)) & 1;
                mBands.rows.push_back(std::move(row));
            }
            return size;
        }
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
                firmware.resize(4, '\0');
                answer(std::vector<uint8_t>(firmware.begin(), firmware.end()));
            }
            return 3;
        }
        case 0x2A: {  // GS * x y data: define downloaded bit image, columns of y bytes
            if (!need(4))
                return 0;
            const uint32_t x = b[2], y = b[3];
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
        case 0x2F:  // GS / m: print the downloaded image
            if (!need(3))
                return 0;
            endBands();
            return 3;
        case 0x55:  // reset
            endBands();
            return 2;
        case 0x6B: {  // GS k m L data 00
            if (!need(4))
                return 0;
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
