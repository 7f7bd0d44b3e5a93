#pragma once
// One POSIX asynchronous write of a private copy of the bytes, for the
// drivers whose devices may stall: the caller waits in bounded steps and may
// cancel. A request that is still running when the object goes away is handed
// to a thread of its own that waits for it, so its buffer outlives it and its
// bytes are written once at most.
#include <aio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <vector>

namespace ulvo::Dovrel::Printers {

class AsyncWrite {
public:
    enum class Wait { Finished, TimedOut, Failed };

    // Submits the request; submitError() tells whether that failed.
    AsyncWrite(int fd, const uint8_t* data, size_t length);
    ~AsyncWrite();
    AsyncWrite(const AsyncWrite&) = delete;
    AsyncWrite& operator=(const AsyncWrite&) = delete;

    // 0 when the request was queued, else the errno of aio_write.
    int submitError() const { return mSubmitError; }
    // Waits at most `limit` for the request to finish; Failed leaves the
    // error number of the wait in errno.
    Wait wait(std::chrono::nanoseconds limit);
    // True when the request was taken back before it wrote anything; false
    // when it is running or has already finished.
    bool cancel();
    // After Finished: the byte count, or -1 with the request's error number in `error`.
    ssize_t result(int& error);

private:
    struct Request {
        aiocb control{};
        std::vector<uint8_t> data;
    };
    std::unique_ptr<Request> mRequest;
    int mSubmitError = 0;
    bool mDone = false;
};

} // namespace ulvo::Dovrel::Printers
