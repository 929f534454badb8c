// The wait with a deadline that the connections and the archive reader share: what it does at and
// after its deadline.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "platform/poll_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connected pair of sockets, closed at the end of the test.
struct SocketPair {
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair()
    {
        close(fd[0]);
        close(fd[1]);
    }
    int fd[2] = {-1, -1};
};

TEST(PollUntil, AtAndAfterTheDeadlineWhatIsReadyIsTakenAndNothingElseWaits)
{
    struct Case {
        const char* name;
        bool ready;
        std::function<FsrDeadline()> deadline;
        int expected;
    } const cases[] = {
        {"a deadline passed long ago still looks once", true, [] { return Clock::now() - std::chrono::seconds(5); }, 1},
        {"a wait of 0 seconds takes what is there", true, [] { return FsrDeadlineIn(0); }, 1},
        {"a wait of 0 seconds with nothing there is a time-out", false, [] { return FsrDeadlineIn(0); }, 0},
        {"a passed deadline with nothing there is a time-out", false, [] { return Clock::now() - milliseconds(1); }, 0},
        {"no deadline takes what is there", true, [] { return FsrDeadlineIn(-1); }, 1},
        {"a deadline ahead takes what is there", true, [] { return FsrDeadlineIn(30); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        if (c.ready) {
            ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
        }
        EXPECT_EQ(PollUntil(pair.fd[0], POLLIN, c.deadline()), c.expected);
    }
}

TEST(PollUntil, ATimeOutIsNeverReportedBeforeTheDeadline)
{
    SocketPair pair;
    // Less than a millisecond past a whole one: a wait that rounds down ends before it.
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(2600);
    EXPECT_EQ(PollUntil(pair.fd[0], POLLIN, deadline), 0);
    EXPECT_GE(Clock::now(), deadline);
}

TEST(PollUntil, OfSeveralDescriptorsTheReadyOnesAreMarked)
{
    SocketPair quiet;
    SocketPair busy;
    ASSERT_EQ(write(busy.fd[1], "x", 1), 1);
    pollfd fds[2] = {{quiet.fd[0], POLLIN, 0}, {busy.fd[0], POLLIN, 0}};
    EXPECT_EQ(PollUntil(fds, 2, FsrDeadlineIn(30)), 1);
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_NE(fds[1].revents & POLLIN, 0);
}

}  // namespace
