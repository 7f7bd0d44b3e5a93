#pragma once
// A ticket printer at the far end of a byte stream (the master side of a
// pseudo-terminal or a device node of a test bed): it reads ESC/POS, answers
// the queries of its personality, records every byte, collects printed text
// lines and renders bit images (GS * with GS /, ESC * 33 bands) that tests
// can write out as PBM files.
//
// mPlus2 personality: listens at 115200 baud; GS I 1 answers the model id,
// GS I 3 four firmware bytes, ESC v the paper sensor byte.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PtyPair.h"

namespace sim {

class Printer {
public:
    enum class Personality { MPlus2 };

    struct Options {
        Personality personality = Personality::MPlus2;
        unsigned baud = 115200;
        uint8_t modelId = 0x9F;
        std::string firmware = "1.07";
        uint8_t paper = 0x00;
    };

    // A picture as printed: rows top first, true for a black dot.
    struct Picture {
        uint32_t width = 0;
        std::vector<std::vector<bool>> rows;
        uint32_t height() const { return uint32_t(rows.size()); }
    };

    // On a pty: answers only while the slave side is set to the printer's speed.
    Printer(testsupport::PtyPair& line, Options options);
    // On any descriptor (not owned), without a speed check.
    Printer(int fd, Options options);
    ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    // --- script -------------------------------------------------------------
    void setPaper(uint8_t paper);
    void setModelId(uint8_t id);
    // Answers nothing at all while silent (queries are still recorded).
    void setSilent(bool silent);

    // --- inspection ---------------------------------------------------------
    std::vector<uint8_t> received() const;
    void clearReceived();
    // Text lines ended by LF, in the order printed (printer bytes, not UTF-8).
    std::vector<std::string> lines() const;
    // Every picture printed: each GS / of a downloaded image, and each run of
    // ESC * 33 bands up to the next command that is not a band or a feed.
    std::vector<Picture> pictures() const;
    // Queries answered or left unanswered: "model", "firmware", "paper".
    std::vector<std::string> queries() const;
    // Waits until at least `count` bytes arrived; false on timeout.
    bool waitForBytes(size_t count, int timeoutMs) const;
    // A binary PBM with a white border of `quiet` dots.
    static bool writePbm(const Picture& picture, const std::string& path, uint32_t quiet = 16);

private:
    // Everything the thread reads is set before it starts.
    Printer(int fd, testsupport::PtyPair* pty, Options options);
    void run();
    // Handles one command at the start of buffer; the bytes it took, or 0
    // when the command is not complete yet.
    size_t parse(const std::vector<uint8_t>& buffer);
    void answer(const std::vector<uint8_t>& bytes);
    void endBands();

    testsupport::PtyPair* mPty = nullptr;
    int mFd;
    Options mOptions;
    mutable std::mutex mMutex;
    bool mSilent = false;
    std::vector<uint8_t> mReceived;
    std::string mLine;
    std::vector<std::string> mLines;
    std::vector<Picture> mPictures;
    Picture mBands;  // bands being collected
    std::vector<std::string> mQueries;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace sim
