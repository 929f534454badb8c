// The pre-header of the next item (PL_FS_PREHDR). Its record is filled for the item header; what
// it asks beyond that, hard-link groups and storage-management stubs, is not built yet, and an
// item that depends on it is refused rather than restored as if that had been done.
#pragma once

#include <cstdint>

#include "platform/item_header.h"

// The item error code with which the item following `preHeader` is refused, 0 when the item is
// restored as usual. `options` are the job's restore option bits. Pipeline thread.
uint32_t FsrItemRefusedByPreHeader(const FSRPreHeader& preHeader, uint64_t options);
