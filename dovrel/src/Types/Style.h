#pragma once
// The look of printed text: justification, font, emphasis, underline,
// upside-down printing, character spacing and magnification.
#include <cstdint>

#include <nlohmann/json.hpp>

namespace ulvo::Dovrel::Types {

class Style {
public:
    enum Align : int32_t { Left = 0, Center = 1, Right = 2 };
    enum FontType : int32_t { A = 0, B = 1 };

    Style() = default;
    virtual ~Style() = default;

    // Every field back to its default; upside-down printing is on by default.
    void setDefaults() { *this = Style(); }

    Align getAlign() const { return mAlign; }
    FontType getType() const { return mType; }
    bool getBold() const { return mBold; }
    bool getUnderlined() const { return mUnderlined; }
    bool getReverse() const { return mReverse; }
    uint32_t getSpace() const { return mSpace; }
    uint32_t getSize() const { return mSize; }

    void setAlign(Align align) { mAlign = align; }
    void setType(FontType type) { mType = type; }
    void setBold(bool bold) { mBold = bold; }
    void setUnderlined(bool underlined) { mUnderlined = underlined; }
    void setReverse(bool reverse) { mReverse = reverse; }
    void setSpace(uint32_t space) { mSpace = space; }
    void setSize(uint32_t size) { mSize = size; }

    // Updates the fields whose keys the object holds, in the order align,
    // type, bold, underlined, reverse, space, size. An unknown key, a value of
    // the wrong kind or an unknown name throws std::invalid_argument naming the
    // key; fields read before the failing key keep their new values (an
    // unknown key fails before any is read). A value that is not an object
    // changes nothing.
    void fromJson(const nlohmann::json& j);
    nlohmann::json toJson() const;

private:
    Align mAlign = Left;
    FontType mType = A;
    bool mBold = false;
    bool mUnderlined = false;
    bool mReverse = true;
    uint32_t mSpace = 0;
    uint32_t mSize = 0;
};

} // namespace ulvo::Dovrel::Types
