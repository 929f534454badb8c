// Waiting with poll() until a deadline: the one wait of the control connections and listeners
// (platform/network.cpp), of the archive reader's data connection (platform/archive.cpp) and of the
// test data mover's open requests.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>

// When a wait ends: a time of the steady clock, or none (it waits for ever).
using FsrDeadline = std::optional<std::chrono::steady_clock::time_point>;

// The deadline `seconds` from now; none for a negative number.
FsrDeadline FsrDeadlineIn(int seconds);

// Waits until one of `fds` has an event or `deadline` has passed; a signal does not end the wait.
// A deadline already passed still looks once, with a time-out of 0: what is ready then is taken,
// not reported as a time-out, so a wait of 0 seconds takes what is there. The wait never ends
// before its deadline with nothing ready.
// Returns poll's number of descriptors with events (their revents set), 0 once the deadline has
// passed with none, -1 on an error (errno set).
int PollUntil(pollfd* fds, nfds_t count, const FsrDeadline& deadline);
// The same for `events` on one descriptor: 1 ready, 0 deadline passed, -1 error (errno set).
int PollUntil(int fd, short events, const FsrDeadline& deadline);
