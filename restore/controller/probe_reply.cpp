// The Restore Head's echo of a seek marker: it arrives through the data stream once the items
// sought before the marker have been sent, and reopens the seek window by one batch.
#include <endian.h>

#include <cstring>

#include "platform/log.h"
#include "restore/codec/format.h"
#include "restore/controller/fclrestore.h"
#include "restore/unix/companion.h"

int FclRestore::OnBufferPlFSProbeReply(void* buffer, int length)
{
    // Token and flags are two big-endian words; a shorter payload carries neither.
    constexpr int kReplySize = 16;
    if (!buffer || length < kReplySize) {
        FSR_LOG(-1, "Probe Head Reply of %d bytes is too short; ignored", length);
        return 1;
    }
    unsigned char* payload = static_cast<unsigned char*>(buffer) + FSR_PIPELINE_HEADER_SIZE;
    uint64_t token;
    uint64_t flags;
    std::memcpy(&token, payload, 8);
    std::memcpy(&flags, payload + 8, 8);
    token = be64toh(token);
    flags = be64toh(flags);
    std::memcpy(payload, &token, 8);
    std::memcpy(payload + 8, &flags, 8);
    FSR_LOG(0, "Processing Probe Head Reply. Flags = %llX, Token = %llu ", static_cast<unsigned long long>(flags),
            static_cast<unsigned long long>(token));
    if ((flags & 1) && unixCompanion) {
        unixCompanion->m_seeksAllowed.fetch_add(unixCompanion->m_seekMarkerBatch.load());
        seekWindowWidened();
    }
    return 1;
}
