// The companion's collection of an item's index metadata, one index-header buffer at a time.
//
// Pipeline thread only (the parser keeps the pieces of the current item).
#include <algorithm>
#include <memory>
#include <string>

#include "platform/log.h"
#include "platform/pipeline_wire.h"
#include "restore/codec/format.h"
#include "restore/codec/index_metadata.h"
#include "restore/unix/companion.h"

int FclRestoreUNIX::CollateIdxMetadataIfRequired(void* buffer, int length, ParseBufferParams& params,
                                                 IdxMetadata::IdxMetaData& out)
{
    if (!m_indexMetaDataHelper)
        m_indexMetaDataHelper = std::make_shared<IndexMetaDataHelper>();
    // The pipeline header says how long the payload is; never more than the buffer holds.
    FsrPipelineHeader header;
    size_t payload = length > 0 ? static_cast<size_t>(length) : 0;
    if (buffer != nullptr && !DecodePipelineHeader(buffer, FSR_PIPELINE_HEADER_SIZE + payload, &header).IsError())
        payload = std::min<size_t>(payload, header.payloadLength);
    params.payload = buffer != nullptr ? static_cast<const char*>(buffer) + FSR_PIPELINE_HEADER_SIZE : nullptr;
    params.length = payload;

    std::string error;
    if (!m_indexMetaDataHelper->parseBuffer(params, out, &error)) {
        FSR_LOG(-1, "Failed to parse IndexHeader buffer");
        FSR_LOG(1, "Index header of %zu bytes: %s", payload, error.c_str());
        return -1;
    }
    if (m_indexMetaDataHelper->isMultiBuffer()) {
        FSR_LOG(3, "Awaiting more data in indexMetadata...");
        return 1;
    }
    return 0;
}
