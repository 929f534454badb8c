// Item paths of a silo restore name a mount path of the media host by id, a volume and the
// backup domain; these read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One resolved silo mount path: the low 32 bits of its id and its local root (the mount path's
// root followed by "/WQ_MAGNETIC").
struct CpMMSMountpathInfo {
    uint32_t mountPathId = 0;
    std::string path;
};

// The media-management library's mount-path query: 1 = failure, else *outPath is the root.
using FsrMountPathInfoFunc = int (*)(uint64_t mountPathId, uint64_t clientId, uint64_t volumeId, const char* domainGuid,
                                     char** outPath);

// The number after "MPATHID_"; *rest receives a malloc'd copy of the path after the '/' that ends
// it. 0 with *rest untouched when the token or that '/' is missing.
uint64_t getMountPathId(char* path, char** rest);
// The number after "V_" up to the next '/' (or the end); 0 without the token.
uint64_t getVolumeId(char* path);
// The text after "BROLM_" up to the next '/' (or the end); empty without the token.
std::string getBrolmGUID(char* path);
// *out receives a malloc'd copy of the n bytes at src and a NUL.
void AllocAndSet(char** out, const char* src, size_t n);
// The value of the decimal digits at the start of `text` (no overflow check).
uint64_t atoul2(char* text);
