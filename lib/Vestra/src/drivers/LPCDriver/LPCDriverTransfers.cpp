// The multi-part exchanges of the LPC driver: screen text, bitmap store,
// firmware download, typed firmware parameters and LED patterns.
#include "LPCDriver.h"
#include "LPCGroup.h"

#include "CRC.h"
#include "Clock.h"
#include "Log.h"
#include "other/rlc/RLE.h"

#include <cmath>
#include <cstring>

namespace {

// Sub-command numbers count within their group only, so the LED pattern and the firmware download
// can both be 0. Each has to be sent with its own group constant.
constexpr uint8_t SUB_GET_PARAMETER = 7, SUB_SET_PARAMETER = 8, SUB_LED_PATTERN = 0, SUB_TEXT = 32,
                  SUB_STORE_BITMAP = 33, SUB_FIRMWARE = 0;

// Payload bytes per segment. The segment number in front comes on top: one byte for bitmaps, two
// for firmware.
constexpr size_t SEGMENT = 128;
constexpr size_t TEXT_MAX = 150;
constexpr size_t PARAMETER_NAME_MAX = 29;
constexpr size_t PARAMETER_TEXT_MAX = 49;
constexpr size_t LED_STEPS_MAX = 6;
constexpr size_t BITMAP_SEGMENTS_MAX = 255;
constexpr size_t BITMAP_SIZE_MAX = 65535;
constexpr size_t FIRMWARE_SEGMENTS_MAX = 65535;
constexpr unsigned PROGRESS_STEP = 4096;

// The type byte that follows the name's terminating zero in parameter messages, in both
// directions. These are wire values, so they must not be renumbered.
enum ParameterType : uint8_t { TYPE_INTEGER = 1, TYPE_DOUBLE = 2, TYPE_TEXT = 3 };

// Appends the low 16 bits, high byte first; higher bits are dropped. A negative coordinate passed
// through unsigned keeps its two's complement form, so -1 goes out as FF FF.
void put16(std::vector<uint8_t>& out, unsigned value)
{
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

void put32(std::vector<uint8_t>& out, uint32_t value)
{
    put16(out, value >> 16);
    put16(out, value & 0xFFFF);
}

// Low byte first, unlike put32: 0x12345678 becomes 78 56 34 12 here and 12 34 56 78 there.
// Parameter integers use this order, while the firmware header and LED durations use put32.
void put32le(std::vector<uint8_t>& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// Rounds up, so a partly filled last segment counts: 0 bytes need 0 segments, 128 need 1 and 129
// need 2.
size_t segmentsFor(size_t bytes)
{
    return (bytes + SEGMENT - 1) / SEGMENT;
}

// Restores the response time-out on every way out of a download.
class TimeoutScope {
public:
    // The exchange stores the new value and fetches the old one in a single atomic step. Only a
    // reference is kept, so the atomic must outlive this object.
    TimeoutScope(std::atomic<int>& timeout, int value) : m_timeout(timeout), m_saved(timeout.exchange(value)) {}
    ~TimeoutScope() { m_timeout = m_saved; }
    // A copy would write the saved time-out back a second time, possibly while the download is
    // still running.
    TimeoutScope(const TimeoutScope&) = delete;
    TimeoutScope& operator=(const TimeoutScope&) = delete;

private:
    std::atomic<int>& m_timeout;
    int m_saved;
};

} // namespace

// --- screen text --------------------------------------------------------------

LPCDriver::ErrorCode LPCDriver::screenText(unsigned& id, int x, int y, const std::string& text, int width, int height)
{
    std::vector<uint8_t> args;
    for (int v : {x, y, width, height})
        put16(args, unsigned(v));
    // The text goes out without a length or a terminating zero; it is simply the rest of the
    // message after the four 16-bit fields.
    args.insert(args.end(), text.begin(), text.begin() + long(std::min(text.size(), TEXT_MAX)));
    API_Message_t request = makeRequest(SCREEN, SUB_TEXT, args);
    API_Message_t r;
    ErrorCode result = executeRPC(request, r);
    if (result != Success)
        return result;
    // The id takes bytes 1 to 4, high byte first, behind the leading byte 0, hence the minimum of
    // five. On any failure the caller's id stays untouched.
    if (r.Size < 5)
        return InvalidSize;
    id = uint32_t(r.Data[1]) << 24 | uint32_t(r.Data[2]) << 16 | uint32_t(r.Data[3]) << 8 | r.Data[4];
    return Success;
}

// --- bitmap store -------------------------------------------------------------

LPCDriver::ErrorCode LPCDriver::screenStoreBitmapSegment0(int bank, int width, int height, unsigned size,
                                                          int segments, unsigned compressedSize)
{
    log("Sending 'Store Bitmap' segment 0 (bank=%d, width=%d, height=%d, size=%d, segments=%d, compr=%d).", bank,
        width, height, int(size), segments, int(compressedSize));
    // The leading 0 marks this as the header; data segments put their own number, from 1 up, in
    // the same place.
    std::vector<uint8_t> args{0, uint8_t(bank)};
    put16(args, unsigned(width));
    put16(args, unsigned(height));
    put16(args, size);
    args.push_back(uint8_t(segments));
    // The compressed size is appended only when it is non-zero, so a raw bitmap's header is two
    // bytes shorter. The size field before it always holds the uncompressed size.
    if (compressedSize)
        put16(args, compressedSize);
    return command(SCREEN, SUB_STORE_BITMAP, args);
}

// The position must point to at least length readable bytes. They are copied into the message
// behind the segment number, so the source is not needed after the call.
LPCDriver::ErrorCode LPCDriver::screenStoreBitmapSegmentN(const uint8_t* position, unsigned length, int segment)
{
    log("Sending 'Store Bitmap' segment %d (size=%d).", segment, int(length));
    std::vector<uint8_t> args(1 + length);
    args[0] = uint8_t(segment);
    std::copy(position, position + length, args.begin() + 1);
    return command(SCREEN, SUB_STORE_BITMAP, args);
}

// Picks the payload, then sends the header and the numbered segments in order, stopping at the
// first failure and returning its code. Segments already sent are not withdrawn, so a retry starts
// again from the header.
LPCDriver::ErrorCode LPCDriver::screenStoreBitmap(int bank, int width, int height, const std::vector<uint8_t>& data,
                                                  bool compress)
{
    // The size field is 16 bits; larger bitmaps would arrive corrupted.
    if (data.size() > BITMAP_SIZE_MAX)
        return InvalidArgument;
    std::vector<uint8_t> compressed;
    // Points at the caller's data unless compression really saves bytes; both a failed and a
    // useless compression fall back to the raw bitmap instead of failing the call.
    const std::vector<uint8_t>* payload = &data;
    unsigned compressedSize = 0;
    if (compress) {
        if (!RLE::compress(data, compressed)) {
            Log::warning("Compression failed. Reverting to original data.");
        } else if (compressed.size() >= data.size()) {
            Log::warning("Compression yielded more data (uncompr=%d, compr=%d). Reverting to original data.",
                         int(data.size()), int(compressed.size()));
        } else {
            // The percentage is the share saved, not the share left: 1000 bytes packed into 250
            // log 75%.
            Log::info("Compressed data %d byte --> %d bytes (%d%%).", int(data.size()), int(compressed.size()),
                      int(100 - 100 * compressed.size() / data.size()));
            payload = &compressed;
            compressedSize = unsigned(compressed.size());
        }
    }
    // The segment count field is 8 bits.
    const size_t segments = segmentsFor(payload->size());
    // Tested on the chosen payload, not on the raw bitmap. 255 segments hold 32640 bytes, so a
    // bitmap above that passes only if it compresses to that size or less.
    if (segments > BITMAP_SEGMENTS_MAX)
        return InvalidArgument;

    const double start = Clock::monotonicMillis();
    ErrorCode result =
        screenStoreBitmapSegment0(bank, width, height, unsigned(data.size()), int(segments), compressedSize);
    // Segment n starts at (n - 1) * 128, and the last one carries what remains: 300 bytes go out
    // as 128, 128 and 44. An empty bitmap sends the header alone.
    for (size_t n = 1; result == Success && n <= segments; ++n) {
        const size_t offset = (n - 1) * SEGMENT;
        result = screenStoreBitmapSegmentN(payload->data() + offset,
                                           unsigned(std::min(SEGMENT, payload->size() - offset)), int(n));
    }
    if (result == Success)
        Log::info("Image download completed in %f msec", Clock::monotonicMillis() - start);
    return result;
}

// --- firmware download --------------------------------------------------------

void LPCDriver::reportProgress(unsigned percent)
{
    dispatchEvent(LPCEvent(LPCEvent::DownloadProgress, LPCEvent::DownloadProgressName, std::to_string(percent)));
}

// Sends a header with size, checksum and segment count, then the numbered segments, each only
// after the previous one succeeded. A failure ends the download at once with its code and without
// a further progress event, so callers must check the result.
LPCDriver::ErrorCode LPCDriver::updateFirmware(const std::vector<uint8_t>& image)
{
    // The segment count field is 16 bits.
    const size_t segments = segmentsFor(image.size());
    if (segments > FIRMWARE_SEGMENTS_MAX)
        return InvalidArgument;
    const uint32_t checksum = CRC::CRC32_update(0xFFFFFFFF, image);

    // Set before the header, so that it also waits the longer time. Every return below restores
    // the previous value.
    TimeoutScope timeout(m_timeout, DownloadTimeoutMs);
    log("Sending 'Download Firmware' segment 0 (size=%d, crc=0x%08x segments=%d).", int(image.size()),
        unsigned(checksum), int(segments));
    std::vector<uint8_t> args;
    // Segment number 0 marks the header. With the 32-bit size, the 32-bit checksum and the 16-bit
    // count it makes 12 bytes.
    put16(args, 0);
    put32(args, uint32_t(image.size()));
    put32(args, checksum);
    put16(args, unsigned(segments));
    ErrorCode result = command(BOOT, SUB_FIRMWARE, args);
    if (result != Success)
        return result;
    reportProgress(0);

    for (size_t n = 1; n <= segments; ++n) {
        const size_t offset = (n - 1) * SEGMENT;
        const size_t length = std::min(SEGMENT, image.size() - offset);
        log("Sending 'Download Firmware' segment %d (size=%d).", int(n), int(length));
        args.clear();
        put16(args, unsigned(n));
        args.insert(args.end(), image.begin() + long(offset), image.begin() + long(offset + length));
        result = command(BOOT, SUB_FIRMWARE, args);
        if (result != Success)
            return result;
        const size_t sent = offset + length;
        // True after every 32nd full segment. A 10000-byte image reports 0, 40 and 81, then 100
        // after the loop; one of exactly 8192 bytes reports 0, 50, 100 and 100 again.
        if (sent % PROGRESS_STEP == 0)
            reportProgress(unsigned(double(sent) * 100.0 / double(image.size())));
    }
    reportProgress(100);
    return Success;
}

// --- firmware parameters ------------------------------------------------------

LPCDriver::ErrorCode LPCDriver::getFirmwareParameter(const std::string& name, Variant& value)
{
    if (name.size() > PARAMETER_NAME_MAX)
        return InvalidArgument;
    std::vector<uint8_t> args(name.begin(), name.end());
    args.push_back(0);
    API_Message_t request = makeRequest(SYSTEM, SUB_GET_PARAMETER, args);
    API_Message_t r;
    const ErrorCode result = executeRPC(request, r);
    if (result != Success)
        return result;

    // The search for the name's zero must stay inside the data buffer even if the Size field
    // claims more.
    const size_t size = std::min<size_t>(r.Size, API_DATA_SIZE);
    const uint8_t* data = r.Data;
    const auto* zero = static_cast<const uint8_t*>(std::memchr(data + 1, 0, size > 1 ? size - 1 : 0));
    // The reply must repeat the requested name up to its zero and then run on past the request's
    // length, which leaves a type byte to read at length + 2.
    if (!zero || std::string(data + 1, zero) != name || r.Size <= request.Size)
        return MalformedMessage;
    const size_t length = name.size();
    switch (data[length + 2]) {
    case TYPE_INTEGER: {
        // Leading byte, name, zero, type and four value bytes: a three-letter name needs exactly
        // 10.
        if (r.Size != length + 7)
            return MalformedMessage;
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = v << 8 | data[length + 3 + size_t(i)];
        // The reply carries no sign, so integers are returned as unsigned: four FF bytes give
        // 4294967295, also for a parameter that was set to -1.
        value = unsigned(v);
        return Success;
    }
    case TYPE_DOUBLE: {
        if (r.Size != length + 11)
            return MalformedMessage;
        // Assembles the eight bytes from the last down to the first, as they arrive low byte
        // first, then copies the bit pattern into the double without a numeric conversion.
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i)
            bits = bits << 8 | data[length + 3 + size_t(i)];
        double v;
        std::memcpy(&v, &bits, sizeof v);
        value = v;
        return Success;
    }
    case TYPE_TEXT: {
        const uint8_t* text = data + length + 3;
        const auto* end = static_cast<const uint8_t*>(std::memchr(text, 0, size - (length + 3)));
        // A text must end with its zero inside the received bytes; otherwise nothing is stored in
        // value.
        if (!end)
            return MalformedMessage;
        value = std::string(text, end);
        return Success;
    }
    default:
        return MalformedMessage;
    }
}

LPCDriver::ErrorCode LPCDriver::setFirmwareParameter(const std::string& name, const Variant& value)
{
    if (name.size() > PARAMETER_NAME_MAX)
        return InvalidArgument;
    std::vector<uint8_t> args(name.begin(), name.end());
    args.push_back(0);
    switch (value.type()) {
    case Variant::Integer:
    case Variant::Unsigned:
        args.push_back(TYPE_INTEGER);
        // Signed and unsigned values share one wire type; a negative number travels as its two's
        // complement bits.
        put32le(args, value.type() == Variant::Integer ? uint32_t(value.toInt()) : value.toUInt());
        break;
    case Variant::Double: {
        args.push_back(TYPE_DOUBLE);
        const double v = value.toDouble();
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int i = 0; i < 8; ++i)
            args.push_back(uint8_t(bits >> (8 * i)));
        break;
    }
    case Variant::String: {
        const std::string text = value.toString();
        if (text.size() > PARAMETER_TEXT_MAX)
            return InvalidArgument;
        args.push_back(TYPE_TEXT);
        args.insert(args.end(), text.begin(), text.end());
        args.push_back(0);
        break;
    }
    // Variant types without a wire form are refused before anything is sent.
    default:
        return InvalidArgument;
    }
    return command(SYSTEM, SUB_SET_PARAMETER, args);
}

// --- LED pattern ----------------------------------------------------------------

LPCDriver::ErrorCode LPCDriver::setLEDPattern(const std::vector<LPCLEDStep>& steps, int repeat)
{
    // The count sent is the one after the cut, so it matches the steps that follow. Each step
    // takes eight bytes, four of colour and four of duration, making 50 bytes at most with repeat
    // and count.
    const size_t count = std::min(steps.size(), LED_STEPS_MAX);
    std::vector<uint8_t> args{uint8_t(repeat), uint8_t(count)};
    for (size_t k = 0; k < count; ++k) {
        const uint32_t c = steps[k].color;
        // 0, blue, green, red: most significant first.
        args.insert(args.end(), {0, uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
        put32(args, steps[k].duration);
    }
    return command(LED, SUB_LED_PATTERN, args);
}
