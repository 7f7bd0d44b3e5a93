#pragma once
// The two kinds of printed symbol: a one-dimensional barcode and a QR code.
// Names are resolved once, when the object is built (exact, case-sensitive);
// an unknown name throws std::out_of_range naming what it was for ("Invalid
// barcode type 'EAN13'"). The code text is not
// checked here: the printer or the QR encoder decides.
#include <cstdint>
#include <map>
#include <string>

namespace ulvo::Dovrel::Types {

class Barcode {
public:
    enum Type : int32_t {
        UPCA = 0, UPCE = 1, JAN13 = 2, JAN8 = 3, CODE39 = 4,
        ITF = 5, CODABAR = 6, CODE93 = 7, CODE128 = 8, CODE32 = 9,
    };
    // Where the human-readable interpretation is printed.
    enum HRI : int32_t { None = 0, Over = 1, Under = 2, Both = 3 };

    static const std::map<std::string, Type> typemap;
    static const std::map<std::string, HRI> hrimap;

    Barcode(const std::string& code, const std::string& type, const std::string& hri);
    virtual ~Barcode() = default;

    std::string code() const { return mCode; }
    Type type() const { return mType; }
    HRI hri() const { return mHri; }

private:
    std::string mCode;
    Type mType;
    HRI mHri;
};

class QrCode {
public:
    enum ErrorCorrection : int32_t { Low = 0, Medium = 1, Quartile = 2, High = 3 };

    static const std::map<std::string, ErrorCorrection> ecmap;

    QrCode(const std::string& code, const std::string& errorCorrection);
    virtual ~QrCode() = default;

    std::string code() const { return mCode; }
    ErrorCorrection errorCorrection() const { return mErrorCorrection; }

private:
    std::string mCode;
    ErrorCorrection mErrorCorrection;
};

} // namespace ulvo::Dovrel::Types
