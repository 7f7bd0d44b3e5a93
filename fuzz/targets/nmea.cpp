// NMEA 0183 sentences as the position simulator reads them from a track
// file: the check (strict and lenient), the sentence type and the RMC
// sentence, one sentence a line.
#include "FuzzInput.h"

#include "gps/Nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input input(data, size);
    while (input.left() > 0) {
        const std::string sentence = input.line();
        for (bool strict : {true, false}) {
            (void)nmea_check(sentence, strict);
            (void)nmea_sentence_id(sentence, strict);
        }
        NmeaRmc rmc;
        (void)nmea_parse_rmc(rmc, sentence);
    }
    return 0;
}
