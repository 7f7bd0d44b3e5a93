#pragma once
// The program's NMEA 0183 sentence functions: check, field scanner, sentence
// type and the RMC sentence.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

// A number as written in a field: value / scale; scale 0 means no number.
struct NmeaFloat {
    int32_t value = 0;
    int32_t scale = 0;
};

// Each part -1 when the field was empty.
struct NmeaTime {
    int hours = -1;
    int minutes = -1;
    int seconds = -1;
    int microseconds = -1;
};

struct NmeaDate {
    int day = -1;
    int month = -1;
    int year = -1;  // two digits
};

struct NmeaRmc {
    NmeaTime time;
    bool valid = false;
    NmeaFloat latitude;
    NmeaFloat longitude;
    NmeaFloat speed;
    NmeaFloat course;
    NmeaDate date;
    NmeaFloat variation;
};

enum NmeaSentence {
    NMEA_INVALID = -1,
    NMEA_UNKNOWN = 0,
    NMEA_RMC = 1,
    NMEA_GGA = 2,
    NMEA_GSA = 3,
    NMEA_GLL = 4,
    NMEA_GST = 5,
    NMEA_GSV = 6,
    NMEA_VTG = 7,
    NMEA_ZDA = 8,
};

// One output of nmea_scan; its kind must match the format letter:
// t, s: std::string; T: NmeaTime; D: NmeaDate; c: char; d, i: int;
// f: NmeaFloat; "_" and ";" take none.
using NmeaOutput = std::variant<std::string*, NmeaTime*, NmeaDate*, char*, int*, NmeaFloat*>;

bool nmea_check(std::string_view sentence, bool strict);
bool nmea_scan(std::string_view sentence, std::string_view format, std::initializer_list<NmeaOutput> outputs);
int nmea_sentence_id(std::string_view sentence, bool strict);
bool nmea_parse_rmc(NmeaRmc& frame, std::string_view sentence);
