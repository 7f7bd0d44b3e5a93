#include "Types/Symbols.h"

namespace ulvo::Dovrel::Types {

const std::map<std::string, Barcode::Type> Barcode::typemap = {
    {"UPCA", UPCA}, {"", UPCA}, {"UPCE", UPCE}, {"JAN13", JAN13}, {"JAN8", JAN8},
    {"CODE39", CODE39}, {"ITF", ITF}, {"CODABAR", CODABAR}, {"CODE93", CODE93},
    {"CODE128", CODE128}, {"CODE32", CODE32},
};

const std::map<std::string, Barcode::HRI> Barcode::hrimap = {
    {"none", None}, {"", None}, {"over", Over}, {"under", Under}, {"both", Both},
};

const std::map<std::string, QrCode::ErrorCorrection> QrCode::ecmap = {
    {"l", Low}, {"low", Low}, {"m", Medium}, {"medium", Medium}, {"", Medium},
    {"q", Quartile}, {"quartile", Quartile}, {"h", High}, {"high", High},
};

Barcode::Barcode(const std::string& code, const std::string& type, const std::string& hri)
    : mCode(code), mType(typemap.at(type)), mHri(hrimap.at(hri))
{
}

QrCode::QrCode(const std::string& code, const std::string& errorCorrection)
    : mCode(code), mErrorCorrection(ecmap.at(errorCorrection))
{
}

} // namespace ulvo::Dovrel::Types
