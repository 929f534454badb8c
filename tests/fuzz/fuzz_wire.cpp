// Fuzz target of the control protocol's decoding.
//
// Input: byte 0 picks the size of the receive buffer, the rest is a byte stream of frames as a peer
// sends them (length word, code, XDR body). The stream goes whole through CWqNetwork::ReceiveXDRMessage
// over a socketpair; in addition every frame body found in it is decoded with WireDecodeBody under the
// layout of every known code and an unknown one. A decoded record must be sound (texts terminated,
// arrays of the counted length) and encode to bytes that decode and encode again to the same bytes.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "fuzz_common.h"
#include "platform/network.h"
#include "platform/wire.h"

namespace {

constexpr unsigned long kUnknownCode = 0x18000077;
constexpr size_t kBufferSizes[] = {0, 8, 32, 96, 176, 512, 4096, 65536};
constexpr int kMaxReceives = 64;

void Inspect(const WireRecord& r, const char* rec, int depth);

void InspectField(const WireRecord& r, const WireField& f, const char* rec, int depth)
{
    switch (f.kind) {
    case WireKind::Text: {
        const char* text = WireGetText(rec, f.offset);
        if (text)
            fsrfuzz::Check(strlen(text) <= kWireMaxText, "decoded text longer than the limit");
        break;
    }
    case WireKind::Array: {
        uint32_t count = WireGetU32(rec, f.countOffset);
        const char* entries = WireGetText(rec, f.offset);
        fsrfuzz::Check(count == 0 || entries, "array of entries without its storage");
        fsrfuzz::Check(count <= kWireMaxArrayEntries, "array longer than the limit");
        for (uint32_t i = 0; i < count && entries; ++i)
            Inspect(*f.element, entries + size_t(i) * f.element->size, depth + 1);
        break;
    }
    default:
        break;
    }
    (void)r;
}

void Inspect(const WireRecord& r, const char* rec, int depth)
{
    fsrfuzz::Check(depth < 4, "records nested too deep");
    for (const WireField& f : r.fields)
        InspectField(r, f, rec, depth);
}

// Bytes of `rec` a re-encode may read: the record, plus the inline trailing data it announces.
size_t EncodableLength(const WireRecord& r, const char* rec, size_t validLen)
{
    size_t length = r.size;
    for (const WireField& f : r.fields)
        if (f.kind == WireKind::Trailing)
            length = std::max<size_t>(length, f.offset + size_t(WireGetU32(rec, f.countOffset)));
    return std::max(length, validLen);
}

void DecodeOne(unsigned long code, const char* body, size_t size, size_t destSize)
{
    std::unique_ptr<char[]> dest(destSize ? new char[destSize] : nullptr);
    void* arena = nullptr;
    size_t validLen = 0;
    CYvError err = WireDecodeBody(code, body, size, dest.get(), destSize, validLen, &arena);
    if (err.IsError()) {
        fsrfuzz::Check(arena == nullptr, "a failed decode kept its allocations");
        return;
    }
    fsrfuzz::Check(validLen <= destSize, "valid length beyond the buffer");
    const WireMessage* m = WireFindMessage(code);
    if (m && m->body == WireBody::Record && validLen > 0) {
        Inspect(*m->record, dest.get(), 0);
        size_t length = EncodableLength(*m->record, dest.get(), validLen);
        fsrfuzz::Check(length <= destSize, "decoded trailing data beyond the buffer");
        // Round trip: what we decoded must encode, and that encoding must be stable.
        std::vector<char> first;
        CYvError enc = WireEncodeBody(code, dest.get(), length, first);
        fsrfuzz::Check(!enc.IsError(), "a decoded record does not encode");
        std::unique_ptr<char[]> again(new char[destSize]);
        void* arena2 = nullptr;
        size_t validLen2 = 0;
        CYvError dec = WireDecodeBody(code, first.data(), first.size(), again.get(), destSize, validLen2, &arena2);
        fsrfuzz::Check(!dec.IsError(), "an encoded record does not decode");
        fsrfuzz::Check(validLen2 == validLen, "round trip changed the valid length");
        std::vector<char> second;
        enc = WireEncodeBody(code, again.get(), EncodableLength(*m->record, again.get(), validLen2), second);
        fsrfuzz::Check(!enc.IsError() && first == second, "round trip changed the encoding");
        WireArenaFree(&arena2);
    }
    WireArenaFree(&arena);
}

void DecodeUnderEveryLayout(const char* body, size_t size, size_t bufferSize)
{
    auto decodeBoth = [&](unsigned long code, size_t recordSize) {
        DecodeOne(code, body, size, recordSize ? recordSize : size);
        DecodeOne(code, body, size, bufferSize);
    };
    for (const WireMessage& m : WireMessages())
        decodeBoth(m.code, m.body == WireBody::Record ? m.record->size : 0);
    decodeBoth(kUnknownCode, 0);
}

uint32_t BigEndian(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

void ReceiveOverSocket(const uint8_t* stream, size_t size, size_t bufferSize)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        abort();
    std::thread writer([fd = fds[1], stream, size] {
        size_t sent = 0;
        while (sent < size) {
            ssize_t n = send(fd, stream + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        shutdown(fd, SHUT_WR);
    });
    {
        CWqNetwork net(fds[0]);
        std::unique_ptr<char[]> space(bufferSize ? new char[bufferSize] : nullptr);
        for (int i = 0; i < kMaxReceives && !net.IsBroken(); ++i) {
            wqsDatabuf_v2 buf;
            buf.setExternalBuffer(space.get(), static_cast<unsigned>(bufferSize));
            unsigned long code = 0;
            bool timedOut = false;
            CYvError err = net.ReceiveXDRMessage(code, &buf, nullptr, 0, 10, timedOut);
            fsrfuzz::Check(!timedOut, "a receive waited although the peer had closed");
            if (err.IsError())
                continue;
            fsrfuzz::Check(buf.getValidLen() <= bufferSize, "valid length beyond the receive buffer");
            const WireMessage* m = WireFindMessage(code);
            if (m && m->body == WireBody::Record && buf.getValidLen() > 0)
                Inspect(*m->record, space.get(), 0);
            net.FreeReceivedMessage(code, &buf);
        }
    }  // closes fds[0]: a writer still blocked gets EPIPE
    writer.join();
    close(fds[1]);
}

// A seed: one frame per known code, the body encoded from a record of zeros and a few texts.
std::vector<unsigned char> Frame(unsigned long code, const std::vector<char>& body)
{
    std::vector<unsigned char> out(8);
    uint32_t len = htonl(static_cast<uint32_t>(4 + body.size()));
    uint32_t c = htonl(static_cast<uint32_t>(code));
    std::memcpy(out.data(), &len, 4);
    std::memcpy(out.data() + 4, &c, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void WriteSeeds(const std::string& dir)
{
    static char text[] = "/src/dir/file.txt";
    int n = 0;
    std::vector<unsigned char> all = {6};  // 4096-byte receive buffer
    for (const WireMessage& m : WireMessages()) {
        std::vector<char> body;
        std::vector<char> record(4096, 0);
        if (m.body == WireBody::Record) {
            for (const WireField& f : m.record->fields)
                if (f.kind == WireKind::Text)
                    WireSetPointer(record.data(), f.offset, text);
            // One array entry with its texts, so the nested layouts are in the corpus.
            for (const WireField& f : m.record->fields)
                if (f.kind == WireKind::Array) {
                    WireSetU32(record.data(), f.countOffset, 1);
                    char* entry = record.data() + 1024;
                    for (const WireField& g : f.element->fields)
                        if (g.kind == WireKind::Text)
                            WireSetPointer(entry, g.offset, text);
                    WireSetPointer(record.data(), f.offset, entry);
                }
            if (WireEncodeBody(m.code, record.data(), m.record->size, body).IsError())
                continue;
        } else if (m.body == WireBody::Raw) {
            body.assign(24, 'r');
        }
        std::vector<unsigned char> frame = Frame(m.code, body);
        std::vector<unsigned char> seed = {6};
        seed.insert(seed.end(), frame.begin(), frame.end());
        fsrfuzz::WriteSeed(dir, "frame-" + std::to_string(n++), seed);
        all.insert(all.end(), frame.begin(), frame.end());
    }
    fsrfuzz::WriteSeed(dir, "all-frames", all);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fsrfuzz::SilenceLog();
    if (const char* dir = fsrfuzz::SeedDirectory()) {
        WriteSeeds(dir);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t bufferSize = kBufferSizes[data[0] % std::size(kBufferSizes)];
    const uint8_t* stream = data + 1;
    const size_t streamSize = size - 1;

    // Each frame of the stream as a body under every layout.
    size_t at = 0;
    while (streamSize - at >= 8) {
        uint32_t frameLen = BigEndian(stream + at);
        if (frameLen < 4 || frameLen > streamSize - at - 4)
            break;
        const char* body = reinterpret_cast<const char*>(stream + at + 8);
        DecodeUnderEveryLayout(body, frameLen - 4, bufferSize);
        at += 4 + size_t(frameLen);
    }
    if (at == 0 && streamSize > 0)
        DecodeUnderEveryLayout(reinterpret_cast<const char*>(stream), streamSize, bufferSize);

    ReceiveOverSocket(stream, streamSize, bufferSize);
    return 0;
}
