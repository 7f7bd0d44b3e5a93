#pragma once
// The request lines of one connection of a line protocol. A line may come in
// pieces with pauses longer than the connection's read time-out (a client
// that writes a command and its argument apart, a retransmission, a person
// typing at a terminal in character mode): its bytes are kept across reads
// until its line feed. Each line is bounded in size and in time; one that
// passes either bound is dropped up to its line feed, and the caller is told
// once, so that it can say so, while the connection goes on. A carriage
// return is dropped wherever it occurs.
#include "TCPClient.h"

#include <chrono>
#include <cstddef>
#include <string>

class LineAssembler {
public:
    // The time a line may take from its first byte to its line feed: a
    // command of a few dozen characters typed one at a time fits, while a
    // peer that drips bytes holds a line at most this long.
    static constexpr std::chrono::seconds LINE_TIME{10};

    enum class Outcome {
        Line,     // `line` holds one whole line, without its CR and LF
        Waiting,  // no whole line yet: the read time-out passed, or a call's share of
                  // bytes was read, with the line kept
        TooLong,  // the line passed the size bound: dropped up to its line feed
        TooSlow,  // the line was not finished in time: dropped up to its line feed
        Closed    // the connection is gone (and closed); the partial line is forgotten
    };

    explicit LineAssembler(std::chrono::milliseconds lineTime = LINE_TIME, size_t maxLine = TCPClient::MAX_LINE);

    // Reads from `client` until a line is whole, a bound is passed, the
    // connection's read time-out passes, a line's worth of bytes (plus CR LF)
    // was read or the connection is gone. `line` is set only for
    // Outcome::Line.
    Outcome read(TCPClient& client, std::string& line);
    // Forgets the partial line: for a new connection.
    void reset();
    // Why a line was dropped, for the log and the protocol's error answer
    // ("not finished within 10 s", "longer than 65536 bytes").
    std::string why(Outcome outcome) const;

private:
    using Clock = std::chrono::steady_clock;

    Outcome drop(Outcome why);

    std::chrono::milliseconds m_lineTime;
    size_t m_maxLine;
    std::string m_partial;
    bool m_started = false;   // a byte of the current line came
    bool m_dropping = false;  // inside a dropped line, up to its line feed
    Clock::time_point m_start;
};
