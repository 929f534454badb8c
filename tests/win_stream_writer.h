// The test-side writer of the Windows backup stream: records laid out as a Windows client's backup
// writes them.
#pragma once

#include <cstdint>
#include <string>

namespace fsrtest {

// Writes records in the Windows backup stream layout: a little-endian header of stream id,
// attributes, payload size and name length, then the name and the payload.
class WinStreamWriter {
public:
    enum : uint32_t {
        Data = 1,
        EaData = 2,
        Security = 3,
        AlternateData = 4,
        ObjectId = 7,
        Reparse = 8,
        SparseBlock = 9,
    };
    static constexpr uint32_t kSparseAttribute = 0x8;

    WinStreamWriter& record(uint32_t id, const std::string& payload, const std::string& name = "",
                            uint32_t attributes = 0)
    {
        header(id, payload.size(), static_cast<uint32_t>(name.size()), attributes);
        bytes_ += name;
        bytes_ += payload;
        return *this;
    }
    // A sparse block: its file offset, then the bytes that lie there.
    WinStreamWriter& sparse(uint64_t offset, const std::string& data)
    {
        std::string payload;
        put(payload, offset, 8);
        return record(SparseBlock, payload + data);
    }
    // A header alone (for streams that claim more than they carry).
    WinStreamWriter& header(uint32_t id, uint64_t size, uint32_t nameSize, uint32_t attributes = 0)
    {
        put(bytes_, id, 4);
        put(bytes_, attributes, 4);
        put(bytes_, size, 8);
        put(bytes_, nameSize, 4);
        return *this;
    }
    WinStreamWriter& raw(const std::string& bytes)
    {
        bytes_ += bytes;
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    static void put(std::string& out, uint64_t value, int width)
    {
        for (int i = 0; i < width; ++i)
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    std::string bytes_;
};

// A source platform code of Windows clients.
constexpr uint32_t kWindowsSourcePlatform = 2;

}  // namespace fsrtest
