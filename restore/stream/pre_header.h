// The pre-header of the next item (PL_FS_PREHDR). Its record is filled for the item header; an
// item that only the storage-management stub layer could make (not part of this library) is
// refused rather than restored as if it had been made.
#pragma once

#include <cstdint>

#include "platform/item_header.h"

// The item error code with which the item following `preHeader` is refused, 0 when the item is
// restored as usual. `options` are the job's restore option bits. Pipeline thread.
uint32_t FsrItemRefusedByPreHeader(const FSRPreHeader& preHeader, uint64_t options);
