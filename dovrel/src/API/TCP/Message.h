#pragma once
// One command line of the TCP protocol while it is parsed: tokens separated
// by blanks, "=" or ",", single-quoted texts with \' inside.
#include <cstdint>
#include <string>

namespace ulvo::Dovrel::API::TCP {

class Message {
public:
    Message() = default;
    // Throws std::invalid_argument for an odd number of unescaped quotes.
    explicit Message(const std::string& line);
    virtual ~Message() = default;

    // The next token, empty at the end of the line (and for a quoted empty
    // text: atEnd tells them apart).
    std::string peek() const;
    bool atEnd() const { return mPosition >= mText.size(); }
    // Moves past the next token and the delimiters after it.
    void consume();

private:
    // The raw extent of the next token: its end index.
    size_t tokenEnd() const;

    std::string mDelimiters = " =,";
    std::string mText;
    uint32_t mPosition = 0;
};

} // namespace ulvo::Dovrel::API::TCP
