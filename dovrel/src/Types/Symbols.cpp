/*
 * Resolves the textual options of barcodes and QR codes to enum values through lookup tables. Both
 * constructors pass their names to one template helper while initialising members, so an unknown
 * name throws before any object exists. Several names may share a value: "h" and "high" both give
 * High.
 */
#include "Types/Symbols.h"

#include <stdexcept>

#include "String.h"

namespace ulvo::Dovrel::Types {

namespace {

// The value a name stands for; an unknown name is refused naming what it was for.
template <typename T>
T named(const std::map<std::string, T>& table, const std::string& name, const char* what)
{
    const auto found = table.find(name);
    // The label passed by the constructor starts the message, so the caller learns which option
    // was refused.
    if (found == table.end())
        throw std::out_of_range(String::format("Invalid %s '%s'", what, String::excerpt(name).c_str()));
    return found->second;
}

} // namespace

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

// Members initialise in declaration order, so when both names are unknown the type is the one
// reported.
Barcode::Barcode(const std::string& code, const std::string& type, const std::string& hri)
    : mCode(code), mType(named(typemap, type, "barcode type")), mHri(named(hrimap, hri, "barcode hri"))
{
}

QrCode::QrCode(const std::string& code, const std::string& errorCorrection)
    : mCode(code), mErrorCorrection(named(ecmap, errorCorrection, "qrcode level"))
{
}

} // namespace ulvo::Dovrel::Types
