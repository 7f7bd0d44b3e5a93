/*
 * Cuts a command line into tokens on demand. The constructor checks the quotes and rewrites the
 * text once; peek() and consume() then share tokenEnd(), so the token read is the one skipped.
 * Only consume() moves the position.
 */
#include "API/TCP/Message.h"

#include <stdexcept>

#include "helpers/Helpers.h"

namespace ulvo::Dovrel::API::TCP {

Message::Message(const std::string& line) : mText(line)
{
    const int quotes = Helpers::countOccurancesOfString(mText, "'");
    const int escaped = Helpers::countOccurancesOfString(mText, "\\'");
    // An escaped quote is in both counts: 'it\'s' gives 3 - 1 = 2, which is even.
    if ((quotes - escaped) % 2 != 0)
        throw std::invalid_argument("Non terminated string (odd number of non escaped single quotes detected).");
    if (!mText.empty() && mText[0] == '@')
        mText.erase(0, 1);
    // "font_x2" becomes "fontSize=2", which splits into a command and its argument.
    mText = Helpers::strReplace(mText, "font_x", "fontSize=");
}

size_t Message::tokenEnd() const
{
    const size_t size = mText.size();
    if (mPosition >= size)
        return size;
    if (mText[mPosition] == '\'') {
        for (size_t i = mPosition + 1; i < size; ++i) {
            if (mText[i] == '\'' && mText[i - 1] != '\\')
                return i + 1;
        }
        return size;
    }
    // Searching from one past the position keeps a token at least one character long, so consume()
    // always advances.
    const size_t end = mText.find_first_of(mDelimiters, mPosition + 1);
    return end == std::string::npos ? size : end;
}

std::string Message::peek() const
{
    if (mPosition >= mText.size())
        return {};
    std::string token = mText.substr(mPosition, tokenEnd() - mPosition);
    if (token[0] == '\'') {
        token = token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string();
        token = Helpers::strReplace(token, "\\'", "'");
    }
    return token;
}

void Message::consume()
{
    size_t position = tokenEnd();
    while (position < mText.size() && mDelimiters.find(mText[position]) != std::string::npos)
        ++position;
    mPosition = uint32_t(position);
}

} // namespace ulvo::Dovrel::API::TCP
