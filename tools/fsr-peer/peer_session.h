// One control-peer session with a running host: the connection, the host process and the
// transcript, and the operations the script verbs are made of.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/network.h"
#include "tools/common/child_process.h"
#include "tools/common/peer_script.h"
#include "tools/fsr-peer/transcript.h"

class PeerSession {
public:
    PeerSession(Transcript& transcript, ChildProcess& host);
    ~PeerSession();

    // Waits for the host to connect to `listener`, at most `limit`, giving up early when the host
    // exits. False with `failure` set otherwise.
    bool AcceptHost(CWqListener& listener, std::chrono::milliseconds limit, std::string* failure);

    // Builds the record of `layout` with `fields` set and sends it. Texts stay alive for the
    // whole session (the encoder reads them during the send only, but later verbs may resend).
    bool Send(const PeerRecordLayout& layout, const std::vector<PeerField>& fields, std::string* failure);

    // Sends `code` with a record built by the caller (`size` bytes at `record`; null = bodiless),
    // for bodies a script line cannot spell, such as seek arrays.
    bool SendRecord(unsigned long code, void* record, size_t size, std::string* failure);

    // Called for every received message with its decoded record (valid until the call returns).
    using ReceiveObserver = std::function<void(unsigned long code, const void* record, unsigned int length)>;
    void SetReceiveObserver(ReceiveObserver observer) { observer_ = std::move(observer); }

    // Receives the next message, at most `limit`. True with `code` set when one came; false with
    // `failure` set on a time-out, a closed connection or a receive error.
    // With `want` (fields of the record of code `wantCode`) and a message of that code, `got` is
    // filled with what the received record holds at those offsets, and the transcript line shows it.
    bool Receive(std::chrono::milliseconds limit, unsigned long* code, std::string* failure, unsigned long wantCode = 0,
                 const std::vector<PeerField>* want = nullptr, std::vector<PeerField>* got = nullptr);

    // Waits at most `limit` for the host to exit, recording what it still sends meanwhile.
    bool WaitHostExit(std::chrono::milliseconds limit);

    // Records whatever messages are already waiting, without blocking.
    void Drain();
    // Closes the connection to the host (it then sees its peer gone).
    void Close();

    ChildProcess& Host() { return host_; }
    // "exited with status N" / "was killed by signal N" / "is still running".
    std::string HostState();

private:
    // Waits at most `limit` for bytes (or end of file) on the connection.
    bool Readable(std::chrono::milliseconds limit);

    Transcript& transcript_;
    ChildProcess& host_;
    std::unique_ptr<CWqNetwork> connection_;
    bool peerGone_ = false;                // the host closed its end
    std::vector<uint64_t> receiveBuffer_;  // 8-byte aligned room for any received record
    std::deque<std::string> texts_;        // texts of sent records
    ReceiveObserver observer_;
};
