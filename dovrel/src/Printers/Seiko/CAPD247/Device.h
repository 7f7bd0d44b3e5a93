#pragma once
// Device access of the CAPD247 printer: opens its node as USB printer,
// serial line or parallel port (chosen by the path), writes print data in
// bounded blocks and resets the printer as suits the connection. Every call
// answers 0 or a negative result code; sii_api_error_text names the codes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ulvo::Dovrel::Printers::Seiko::CAPD247 {

enum SiiResult : int {
    SII_OK = 0,
    SII_NULL_ARGUMENT = -1,
    SII_OUT_OF_RANGE = -2,
    SII_ACCESS_ERROR = -3,
    SII_TIMEOUT = -4,
    SII_NO_DATA = -5,
    SII_NO_MEMORY = -6,
    SII_SELECT_ERROR = -7,
    SII_OPEN_ERROR = -11,
    SII_BUSY = -12,
    SII_UNAUTHORIZED = -13,
    SII_INVALID_DEVICE = -14,
    SII_CLOSE_ERROR = -15,
    SII_RESET_ERROR = -16,
};

enum SiiConnection : int32_t { SII_USB = 0, SII_SERIAL = 1, SII_PARALLEL = 2 };

struct sii_device_handle {
    int32_t connection;
    int32_t fd;
};

// Largest block one write hands to the device.
constexpr size_t kMaxWriteBlock = 1024;
// How long a write waits for the node to become writable when the caller gives no limit.
constexpr std::chrono::milliseconds kDefaultWriteTimeout{30000};
// The waits for an asynchronous write to finish: six of five seconds.
constexpr std::chrono::milliseconds kWriteWaitStep{5000};
constexpr int kWriteWaits = 6;

int sii_api_open_device(sii_device_handle** handle, const char* path);
int sii_api_write_device(sii_device_handle* handle, const uint8_t* data, size_t length, size_t* written);
int sii_api_reset_device(sii_device_handle* handle);
int sii_api_close_device(sii_device_handle* handle);
const char* sii_api_error_text(int code);

// The connection a path stands for.
SiiConnection connectionOf(const char* path);
// The write behind sii_api_write_device, with an optional limit on the wait
// for a writable node.
int write_device(int fd, const uint8_t* data, size_t length, size_t* written,
                 std::optional<std::chrono::milliseconds> timeout);

} // namespace ulvo::Dovrel::Printers::Seiko::CAPD247
