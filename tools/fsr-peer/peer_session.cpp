/*
 * Carries the message exchange with one host process over a single connection, which AcceptHost
 * must set up before anything can be sent or received. Receive is the one place messages are read:
 * it decodes each into the shared receive buffer, shows it to the observer and writes its
 * transcript line. Drain and WaitHostExit are loops around it, so messages they take reach the
 * observer and transcript too. Once a receive error sets peerGone_, it stays set and further
 * receives fail at once.
 */
#include "tools/fsr-peer/peer_session.h"

#include <poll.h>

#include <cerrno>
#include <thread>

#include "platform/wire.h"

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Room for the largest record a host sends to its control peer, with margin.
constexpr size_t kReceiveWords = 64 * 1024 / 8;

// A passed deadline becomes 0 because poll takes a negative timeout as "wait for ever". The cast
// drops fractions, so 0.9 ms left also gives 0.
milliseconds Remaining(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : milliseconds(0);
}

// The values of a decoded record at the offsets and of the kinds of `want` (checked against the
// record's layout when the script was parsed).
std::vector<PeerField> ReadFields(const void* record, const std::vector<PeerField>& want)
{
    std::vector<PeerField> got;
    for (const PeerField& wanted : want) {
        PeerField field;
        field.offset = wanted.offset;
        field.kind = wanted.kind;
        switch (wanted.kind) {
        case PeerFieldKind::U64:
            field.number = WireGetU64(record, wanted.offset);
            break;
        case PeerFieldKind::U32:
            field.number = WireGetU32(record, wanted.offset);
            break;
        case PeerFieldKind::Text: {
            const char* text = WireGetText(record, wanted.offset);
            // A null text and an empty one both leave `text` empty; only `absent` tells them
            // apart.
            field.absent = text == nullptr;
            field.text = text ? text : "";
            break;
        }
        }
        got.push_back(field);
    }
    return got;
}

}  // namespace

// Neither reference is owned: the transcript and the host process must outlive the session.
PeerSession::PeerSession(Transcript& transcript, ChildProcess& host)
    : transcript_(transcript), host_(host), receiveBuffer_(kReceiveWords)
{
}

PeerSession::~PeerSession()
{
    Close();
}

std::string PeerSession::HostState()
{
    if (!host_.Started())
        return "was not started";
    if (!host_.HasExited())
        return "is still running";
    // ExitStatus holds 128 plus the signal number for a killed host, so 137 is reported as signal
    // 9.
    if (host_.Signalled())
        return "was killed by signal " + std::to_string(host_.ExitStatus() - 128);
    return "exited with status " + std::to_string(host_.ExitStatus());
}

bool PeerSession::AcceptHost(CWqListener& listener, milliseconds limit, std::string* failure)
{
    auto deadline = Clock::now() + limit;
    for (;;) {
        CYvError error;
        bool timedOut = false;
        connection_ = listener.Accept(1, error, timedOut);
        if (connection_)
            return true;
        if (!timedOut) {
            *failure = "cannot accept the host's connection: " + error.AsString(1);
            return false;
        }
        if (host_.HasExited()) {
            *failure = "the host " + HostState() + " before it connected";
            return false;
        }
        // Tested after an accept attempt, so even a zero limit gets one try. The message shows
        // whole seconds: 1500 ms reads as "1 s".
        if (Clock::now() >= deadline) {
            *failure = "the host did not connect within " + std::to_string(limit.count() / 1000) + " s";
            return false;
        }
    }
}

bool PeerSession::Send(const PeerRecordLayout& layout, const std::vector<PeerField>& fields, std::string* failure)
{
    std::string name = PeerMessageName(layout.code);
    if (!connection_) {
        *failure = "cannot send " + name + ": not connected";
        return false;
    }
    // Whole words, so the record is aligned as the typed structures would be.
    std::vector<uint64_t> record((layout.size + 7) / 8, 0);
    // A 20-byte layout gets (20 + 7) / 8 = 3 words. Fields the script did not name keep the zeros
    // the record was filled with.
    for (const PeerField& field : fields) {
        switch (field.kind) {
        case PeerFieldKind::U64:
            WireSetU64(record.data(), field.offset, field.number);
            break;
        case PeerFieldKind::U32:
            WireSetU32(record.data(), field.offset, static_cast<uint32_t>(field.number));
            break;
        case PeerFieldKind::Text:
            // The record holds a bare pointer into this string. A deque does not move its elements
            // on push_back, so pointers set for earlier texts stay valid; a vector could move
            // them.
            texts_.push_back(field.text);
            WireSetPointer(record.data(), field.offset, texts_.back().c_str());
            break;
        }
    }
    wqsDatabuf body(record.data(), layout.size);
    bool pending = false;
    CYvError error = connection_->SendXDRMessage(layout.code, layout.size ? &body : nullptr, 0, -1, pending);
    if (error.IsError()) {
        *failure = "cannot send " + name + ": " + error.AsString(1);
        return false;
    }
    transcript_.Sent(name);
    return true;
}

// Nothing is kept for the caller here, unlike in Send: the record and the texts it points to must
// stay alive during the call. A null `record`, not a zero `size`, makes the message bodiless.
bool PeerSession::SendRecord(unsigned long code, void* record, size_t size, std::string* failure)
{
    std::string name = PeerMessageName(code);
    if (!connection_) {
        *failure = "cannot send " + name + ": not connected";
        return false;
    }
    wqsDatabuf body(record, size);
    bool pending = false;
    CYvError error = connection_->SendXDRMessage(code, record ? &body : nullptr, 0, -1, pending);
    if (error.IsError()) {
        *failure = "cannot send " + name + ": " + error.AsString(1);
        return false;
    }
    transcript_.Sent(name);
    return true;
}

// The caller must have checked connection_. A hang-up also counts as readable, which lets Receive
// run and find the end of the connection; a poll error other than EINTR looks like a time-out.
bool PeerSession::Readable(milliseconds limit)
{
    pollfd p{connection_->GetFd(), POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

bool PeerSession::Receive(milliseconds limit, unsigned long* code, std::string* failure, unsigned long wantCode,
                          const std::vector<PeerField>* want, std::vector<PeerField>* got)
{
    if (!connection_ || peerGone_) {
        *failure = "the connection is closed (the host " + HostState() + ")";
        return false;
    }
    auto deadline = Clock::now() + limit;
    for (;;) {
        // Polled in small steps so fractional limits hold; the receive itself only runs once
        // bytes are there, and keeps a partial frame for the next pass.
        if (Readable(std::min(Remaining(deadline), milliseconds(100)))) {
            wqsDatabuf_v2 buffer;
            // The size is given in bytes: 8192 words make 65536. Each message overwrites the one
            // before.
            buffer.setExternalBuffer(receiveBuffer_.data(), static_cast<unsigned int>(receiveBuffer_.size() * 8));
            bool timedOut = false;
            unsigned long received = 0;
            CYvError error = connection_->ReceiveXDRMessage(received, &buffer, nullptr, 0, 1, timedOut);
            if (!error.IsError()) {
                if (observer_)
                    observer_(received, receiveBuffer_.data(), buffer.getValidLen());
                std::string line = PeerMessageName(received);
                // A message of another code still makes Receive return true but leaves `got`
                // untouched, so the caller must compare `code`.
                if (want && got && received == wantCode) {
                    // Read before the free: received texts live in the connection's arena.
                    *got = ReadFields(receiveBuffer_.data(), *want);
                    for (const PeerField& field : *got)
                        line += " " + PeerFieldText(field);
                }
                connection_->FreeReceivedMessage(received, &buffer);
                transcript_.Received(line);
                *code = received;
                return true;
            }
            if (!timedOut) {
                // Reached on any error but a time-out, which merely means the frame is still
                // incomplete.
                peerGone_ = true;
                // Give a host on its way out a moment, so the report says how it ended.
                host_.WaitFor(milliseconds(500));
                *failure = connection_->IsBroken() && host_.HasExited()
                               ? "the host closed the connection (it " + HostState() + ")"
                               : "receive failed: " + error.AsString(1) + " (the host " + HostState() + ")";
                return false;
            }
        }
        // Checked after the attempt, so a zero limit still picks up a waiting message. A limit of
        // 250 ms polls for about 100, 100 and 50 ms.
        if (Clock::now() >= deadline) {
            *failure = "nothing received within " + PeerSecondsText(limit.count() / 1000.0) + " s (the host " +
                       HostState() + ")";
            return false;
        }
    }
}

void PeerSession::Drain()
{
    while (connection_ && !peerGone_ && Readable(milliseconds(0))) {
        unsigned long code = 0;
        std::string ignored;
        // The 200 ms let a frame that has only partly arrived complete.
        if (!Receive(milliseconds(200), &code, &ignored))
            break;
    }
}

bool PeerSession::WaitHostExit(milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    while (!host_.HasExited()) {
        // A host that has already exited gives true even with a zero limit. On false it is left
        // running, and ending it is up to the caller.
        if (Clock::now() >= deadline)
            return false;
        // Reading while waiting keeps a host that is still sending from blocking on a full socket.
        if (connection_ && !peerGone_) {
            if (Readable(std::min(Remaining(deadline), milliseconds(50)))) {
                unsigned long code = 0;
                std::string ignored;
                Receive(milliseconds(200), &code, &ignored);
            }
        } else {
            // At end of file poll returns at once, so the wait moves to the process to avoid
            // spinning.
            host_.WaitFor(std::min(Remaining(deadline), milliseconds(50)));
        }
    }
    // What the host sent just before it ended is still in the socket.
    Drain();
    return true;
}

void PeerSession::Close()
{
    if (connection_) {
        connection_->Close();
        // Makes a second Close, such as the destructor's, do nothing, and later sends fail as not
        // connected.
        connection_.reset();
    }
}
