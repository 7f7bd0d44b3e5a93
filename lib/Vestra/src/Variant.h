#pragma once
// The scalar value type of the system: a value kept as its text form together
// with a tag that records how it was made. Every conversion reads the text
// again, so no conversion ever fails: a text without a number gives 0.
#include <cstdint>
#include <string>

class VariantMap;

class Variant {
public:
    enum Type : int32_t {
        Null = 0,
        String = 1,
        Integer = 2,
        Unsigned = 3,
        Double = 4,
        Boolean = 5,
        Map = 6,
    };

    Variant() = default;
    Variant(const std::string& text);
    Variant(const char* text);  // a null pointer throws std::logic_error
    Variant(int value);
    Variant(unsigned int value);
    Variant(char value);  // the byte's value 0-255, not a one-character text
    Variant(unsigned char value);
    Variant(bool value);
    Variant(const VariantMap& map);  // compact JSON text, type Map
    // A Map value holding an empty list ("[]") or object ("{}"): how a
    // flattened document keeps its empty containers in place.
    static Variant emptyContainer(bool list);
    // A document's integer that does not fit 32 bits, kept as its low 32
    // bits (a signed value under Integer, else Unsigned), as every integer of
    // a document is; marked as cut, so that a checked conversion
    // (Number::fromVariant) refuses it. The mark is no part of the value:
    // it is equal to the same Variant made from the low bits.
    static Variant cutInteger(int64_t low, Type type);
    bool isCut() const { return m_cut; }
    bool isEmptyContainer() const { return m_type == Map && (m_text == "[]" || m_text == "{}"); }
    Variant(const Variant&) = default;
#ifdef ORSINE_BUILD
    // Orsine's build: more integer widths (they would retag the card
    // manager's unsigned short values), doubles and raw (text, type) pairs.
    Variant(const std::string& text, Type type);
    Variant(short value);
    Variant(unsigned short value);
    Variant(long value);  // 32-bit on the target: kept as int32_t
    Variant(unsigned long value);
    Variant(double value);
    Variant& operator=(char value);  // the byte's value, tagged Integer
    Variant& operator=(short value);
    Variant& operator=(const VariantMap& map);
    operator char() const;
    operator short() const;
    operator long() const;
    operator unsigned long() const;
    operator double() const;
#endif

    Variant& operator=(const Variant&) = default;
    Variant& operator=(const std::string& text);
    // Without it a literal would pick the bool overload.
    Variant& operator=(const char* text);
    Variant& operator=(unsigned char value);   // tagged Integer, unlike the constructor
    Variant& operator=(unsigned short value);  // tagged Integer
    Variant& operator=(int value);
    Variant& operator=(long value);  // 32-bit on the target: kept as int32_t
    Variant& operator=(unsigned int value);
    Variant& operator=(unsigned long value);  // 32-bit on the target: kept as uint32_t
    Variant& operator=(double value);
    Variant& operator=(bool value);

    Type type() const { return m_type; }
    bool isNull() const { return m_type == Null; }

    std::string toString() const { return m_text; }
    int32_t toInt() const;
    uint32_t toUInt() const;
    double toDouble() const;
    bool toBool() const;
    // Empty unless the type is Map; a Map text that is not JSON throws the
    // JSON library's parse error.
    VariantMap toMap() const;

    operator std::string() const { return m_text; }
    operator int() const { return toInt(); }
    operator unsigned int() const { return toUInt(); }
    operator unsigned char() const;
    operator unsigned short() const;
    operator bool() const { return toBool(); }

    friend bool operator==(const Variant& a, const Variant& b)
    {
        return a.m_type == b.m_type && a.m_text == b.m_text;
    }
    friend bool operator!=(const Variant& a, const Variant& b) { return !(a == b); }

private:
    void assign(int64_t value, Type type);
    // The text as a whole number of its prefix's base (String::readInteger,
    // base 0: "0x" hexadecimal, a leading 0 octal digits only, else
    // decimal; 0 when the text is not wholly one or is beyond 64 bits); a
    // Double's whole part.
    int64_t integer() const;

    std::string m_text;
    Type m_type = Null;
    bool m_cut = false;
};
