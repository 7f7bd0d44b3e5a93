/*
 * Queues one POSIX asynchronous write and follows it to its end. The constructor copies the bytes
 * and submits them; the caller then waits in steps, may cancel after a timeout, and fetches the
 * outcome with result(). mDone marks a request the system no longer works on, so that wait() and
 * the destructor need not ask about it again.
 */
#include "Printers/AsyncWrite.h"

#include <cerrno>
#include <thread>

namespace ulvo::Dovrel::Printers {

AsyncWrite::AsyncWrite(int fd, const uint8_t* data, size_t length) : mRequest(std::make_unique<Request>())
{
    mRequest->data.assign(data, data + length);
    mRequest->control.aio_fildes = fd;
    mRequest->control.aio_buf = mRequest->data.data();
    mRequest->control.aio_nbytes = length;
    mRequest->control.aio_sigevent.sigev_notify = SIGEV_NONE;
    // A refused request counts as done: wait() returns Finished at once and result() hands out the
    // stored errno.
    if (::aio_write(&mRequest->control) != 0) {
        mSubmitError = errno;
        mDone = true;
    }
}

AsyncWrite::~AsyncWrite()
{
    if (mDone || ::aio_error(&mRequest->control) != EINPROGRESS)
        return;
    // Still running: the buffer has to stay until the system is done with it.
    std::thread([request = std::move(mRequest)] {
        const aiocb* list[] = {&request->control};
        while (::aio_error(&request->control) == EINPROGRESS)
            ::aio_suspend(list, 1, nullptr);
        ::aio_return(&request->control);
    }).detach();
}

AsyncWrite::Wait AsyncWrite::wait(std::chrono::nanoseconds limit)
{
    if (mDone)
        return Wait::Finished;
    const auto end = std::chrono::steady_clock::now() + limit;
    const aiocb* list[] = {&mRequest->control};
    for (;;) {
        // Checked before the time left, so even a limit of zero notices a finished request.
        if (::aio_error(&mRequest->control) != EINPROGRESS) {
            mDone = true;
            return Wait::Finished;
        }
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero())
            return Wait::TimedOut;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec span{time_t(seconds.count()), long((left - seconds).count())};
        if (::aio_suspend(list, 1, &span) == 0)
            continue;
        // EAGAIN means the span ran out, EINTR that a signal came; either way the loop works out
        // the time left anew.
        if (errno == EAGAIN || errno == EINTR)
            continue;
        return Wait::Failed;
    }
}

bool AsyncWrite::cancel()
{
    if (mDone)
        return false;
    const int state = ::aio_cancel(mRequest->control.aio_fildes, &mRequest->control);
    if (state == AIO_CANCELED) {
        ::aio_return(&mRequest->control);
        mDone = true;
        return true;
    }
    // It ended before the cancel came: the outcome stays for result(), and the next wait() returns
    // Finished at once.
    if (state == AIO_ALLDONE)
        mDone = true;
    return false;
}

ssize_t AsyncWrite::result(int& error)
{
    if (mSubmitError != 0) {
        error = mSubmitError;
        return -1;
    }
    // aio_return retires the request's status, so the error is read first and result() may be
    // called only once.
    error = ::aio_error(&mRequest->control);
    const ssize_t count = ::aio_return(&mRequest->control);
    return count;
}

} // namespace ulvo::Dovrel::Printers
