#pragma once
// A ticket printer at the far end of a byte stream (the master side of a
// pseudo-terminal or a device node of a test bed): it reads ESC/POS, answers
// the queries of its personality, records every byte, collects printed text
// lines and renders bit images (GS * with GS /, ESC * 33 bands) that tests
// can write out as PBM files.
//
// mPlus2 personality: listens at 115200 baud; GS I 1 answers the model id,
// GS I 3 four firmware bytes, ESC v the paper sensor byte.
//
// TL60 personality: a USB printer-class node; DLE EOT 20 answers the six
// status bytes the test sets (none while silent); ESC i and ESC m cut.
//
// CAPD247 personality: after GS a n (n not 0) it reports every change of its
// condition as a 4-byte automatic status report (least significant byte
// first); GS I 1 and GS I 3 answer the model and firmware bytes; DC2 l 0
// answers the memory-switch block as 80 bytes (low nibble first) and
// DC2 w 0x80 stores one; GS p prints a QR code; the motor runs for a while
// after every printed line, image, QR code and cut.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PtyPair.h"

namespace sim {

class Printer {
public:
    enum class Personality { MPlus2, TL60, CAPD247 };

    struct Options {
        Personality personality = Personality::MPlus2;
        unsigned baud = 115200;
        uint8_t modelId = 0x9F;
        std::string firmware = "1.07";
        uint8_t paper = 0x00;
        // TL60: the reply to DLE EOT 20.
        std::vector<uint8_t> tl60Status = {0x10, 0x0F, 0x00, 0x00, 0x00, 0x00};
        // CAPD247: how long the motor runs after a print or a cut.
        int motorMs = 60;
        uint8_t firmwareByte = 0x05;
    };

    // CAPD247 condition bits, as its reports carry them.
    static constexpr uint32_t kReady = 1u << 4;
    static constexpr uint32_t kMotor = 1u << 1;
    static constexpr uint32_t kPlatenOpen = 1u << 5;
    static constexpr uint32_t kCutterError = 1u << 11;
    static constexpr uint32_t kPaperOut = 1u << 18;

    // The QR codes printed with GS p: error-correction letter and data.
    struct Qr {
        uint8_t letter;
        std::string data;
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
    // TL60: the next replies to the status request.
    void setTl60Status(const std::vector<uint8_t>& reply);
    // CAPD247 condition changes (each reported when reports are on).
    void setPlatenOpen(bool open);
    void setPaperOut(bool out);
    // The motor reported running until released.
    void setMotorStuck(bool stuck);
    // The next `count` cuts report a cutter error; a cut after them clears it.
    void failCuts(int count);
    // The next answer goes out in two parts, some time apart.
    void splitNextAnswer();
    // The length of the block answer (80 for a well-formed one).
    void setBlockAnswerLength(size_t length);
    // Sends bytes as they are (for bursts a real printer might produce).
    void sendRaw(const std::vector<uint8_t>& bytes);
    // Waits until a report with this word has gone out.
    bool waitForReport(uint32_t word, int timeoutMs) const;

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
    // Cuts seen: "full" or "partial" (TL60, and GS V for the others).
    std::vector<std::string> cuts() const;
    std::vector<Qr> qrCodes() const;
    // CAPD247: the stored memory-switch block and the last reported word.
    std::vector<uint8_t> block() const;
    uint32_t condition() const;
    std::vector<uint32_t> reports() const;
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
    size_t parseTl60(const std::vector<uint8_t>& buffer);
    size_t parseCapd247(const std::vector<uint8_t>& buffer);
    // CAPD247: sends a report when the condition differs from the last one sent.
    void setCondition(uint32_t condition);
    void startMotor();
    void tick();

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
    std::vector<std::string> mCuts;
    std::vector<Qr> mQrs;
    // CAPD247 state.
    bool mAutoStatus = false;
    uint32_t mCondition = kReady;
    uint32_t mReported = 0xFFFFFFFF;
    std::vector<uint32_t> mReports;
    bool mMotorStuck = false;
    int mFailCuts = 0;
    bool mCutFailing = false;  // the cut under way reports an error when it ends
    bool mUpsideDown = false;
    bool mPrinted = false;     // something was printed or cut in the last chunk
    bool mSplitNextAnswer = false;
    size_t mBlockAnswerLength = 80;
    std::vector<uint8_t> mBlock;
    std::chrono::steady_clock::time_point mMotorStop{};
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

} // namespace sim
