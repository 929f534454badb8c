#include "platform/poll_until.h"

#include <cerrno>
#include <cstdint>

namespace {

using Clock = std::chrono::steady_clock;

// The most one poll() is asked to wait; the loop waits again for what is left.
constexpr int64_t kLongestPollMs = 1000000000;

// Milliseconds for poll(): -1 without a deadline, 0 once it has passed, else what is left rounded
// up, so that a wait reports its time-out at the deadline, not up to a millisecond before it.
int pollMs(const FsrDeadline& deadline)
{
    if (!deadline)
        return -1;
    const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return static_cast<int>(left < kLongestPollMs ? left : kLongestPollMs);
}

}  // namespace

FsrDeadline FsrDeadlineIn(int seconds)
{
    if (seconds < 0)
        return std::nullopt;
    return Clock::now() + std::chrono::seconds(seconds);
}

int PollUntil(pollfd* fds, nfds_t count, const FsrDeadline& deadline)
{
    for (;;) {
        const int n = poll(fds, count, pollMs(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 0)
            return n < 0 ? -1 : n;
        if (pollMs(deadline) == 0)
            return 0;
    }
}

int PollUntil(int fd, short events, const FsrDeadline& deadline)
{
    pollfd p{fd, events, 0};
    return PollUntil(&p, 1, deadline);
}
