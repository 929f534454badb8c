// Silo restores: an item path names a mount path of the media host; the media-management
// library answers where that mount path is, and the item is restored below it.
#include "restore/factory/silo_paths.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/log.h"
#include "platform/settings.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/factory/factory.h"
#include "restore/objects/unix_object.h"

namespace {
constexpr const char* kMediaLibraryName = "libWQMMclientAPI.so";
constexpr const char* kMountPathFunction = "getMMClientApiMountPathInfo22";
constexpr const char* kMagneticDir = "WQ_MAGNETIC";

// The text after `token` up to the next '/' (or the end), as a malloc'd copy; null without the
// token.
char* tokenText(char* path, const char* token)
{
    char* at = strstr(path, token);
    if (at == nullptr)
        return nullptr;
    at += strlen(token);
    const char* end = strchr(at, '/');
    char* text = nullptr;
    AllocAndSet(&text, at, end ? static_cast<size_t>(end - at) : strlen(at));
    return text;
}

// A missing token, a failed copy and text that does not start with a number all give 0. What
// follows the digits is ignored: "V_345x/f" gives 345.
uint64_t tokenNumber(char* path, const char* token)
{
    char* text = tokenText(path, token);
    if (text == nullptr)
        return 0;
    uint64_t value = strtoul(text, nullptr, 10);
    free(text);
    return value;
}

}  // namespace

// The caller releases the copy with free(). Whatever *out held before is overwritten, not freed,
// and *out is null when malloc fails. The source needs no NUL at n, so a piece can be cut out of a
// longer path, but n bytes must be readable at src.
void AllocAndSet(char** out, const char* src, size_t n)
{
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) {
        *out = nullptr;
        return;
    }
    memcpy(copy, src, n);
    copy[n] = '\0';
    *out = copy;
}

uint64_t getMountPathId(char* path, char** rest)
{
    char* at = strstr(path, "MPATHID_");
    if (at == nullptr)
        return 0;
    at += strlen("MPATHID_");
    char* slash = strchr(at, '/');
    // Unlike in tokenText, the end of the string does not close the number: without a '/' there is
    // no path below the mount path to hand back.
    if (slash == nullptr)
        return 0;
    char* number = nullptr;
    AllocAndSet(&number, at, static_cast<size_t>(slash - at));
    if (number == nullptr)
        return 0;
    uint64_t id = strtoul(number, nullptr, 10);
    free(number);
    // "MPATHID_12/V_3/f" gives 12 and "V_3/f". A path that ends at the slash gives an empty
    // string, not null, so it still counts as found.
    AllocAndSet(rest, slash + 1, strlen(slash + 1));
    return id;
}

uint64_t getVolumeId(char* path)
{
    return tokenNumber(path, "V_");
}

std::string getBrolmGUID(char* path)
{
    char* text = tokenText(path, "BROLM_");
    if (text == nullptr)
        return {};
    std::string guid = text;
    free(text);
    return guid;
}

uint64_t atoul2(char* text)
{
    uint64_t value = 0;
    // Takes no sign or leading blanks, unlike strtoul: "12ab" goes 0, 1, 12 and stops at 'a'.
    for (; *text >= '0' && *text <= '9'; ++text)
        value = value * 10 + static_cast<uint64_t>(*text - '0');
    return value;
}

// The library comes only from the absolute path the settings give ("MediaManagementLibrary"):
// a bare name would let the loader search directories the job does not control.
bool FsRestoreUnixObjectsFactory::loadMediaLibrary()
{
    std::string path = FsrPlatformSetting("MediaManagementLibrary");
    if (path.empty()) {
        FsrLogNotAvailable("The media-management library of silo restores");
    } else if (path[0] != '/') {
        FSR_LOG(-1, "Silo restore: the media-management library path [%s] is not absolute; not loaded", path.c_str());
    } else {
        // The handle stays in the factory for later items. After a failure it is still null, so
        // the next mount path that is not cached tries the load again.
        mediaLibraryHandle_ = dlopen(path.c_str(), RTLD_LAZY);
        if (mediaLibraryHandle_ == nullptr)
            FSR_LOG(0, "Silo restore: dlopen(%s): %s", path.c_str(), dlerror());
    }
    if (mediaLibraryHandle_ == nullptr) {
        FSR_LOG(-1, "Silo restore: Unable to load the library %s", kMediaLibraryName);
        return false;
    }
    return true;
}

bool FsRestoreUnixObjectsFactory::translateSiloPathname(std::string& to, const std::string& from)
{
    const FSRInitData* init = owner_ ? owner_->getInitData() : nullptr;
    uint64_t clientId = 0;
    // The client id is an argument of the library query, but it is required up front: without it
    // even an item whose mount path is cached fails.
    if (init == nullptr || init->destMachineName == nullptr ||
        WQClient(init->destMachineName, 0, 0).getClientId(&clientId) != 0) {
        FSR_LOG(-1, "Error in getting the client id");
        return false;
    }

    std::string copy = from;
    // Must come before the parsing: the token readers stop at '/' alone, so in "MPATHID_12\V_3"
    // the number would have no end.
    std::replace(copy.begin(), copy.end(), '\\', '/');
    char* restText = nullptr;
    const uint64_t mountPathId = getMountPathId(copy.data(), &restText);
    std::unique_ptr<char, decltype(&free)> restOwner(restText, &free);
    const uint64_t volumeId = getVolumeId(copy.data());
    const std::string vol = std::to_string(volumeId);
    FSR_LOG(0, "Silo restore: fileHdr path [%s], mountPathId = %ld,vol = [%s]", copy.c_str(),
            static_cast<long>(mountPathId), vol.c_str());
    // The text is tested rather than the id, because an id of 0 also comes from a token whose
    // number reads as 0.
    if (restText == nullptr) {
        FSR_LOG(-1, "Silo restore: no mount path id (MPATHID_<n>/) in [%s]", copy.c_str());
        return false;
    }
    std::string rest = restText;
    // The stream chooses the part below the mount path's root: it may not climb out of it.
    if (FsPathHasDotDot(rest)) {
        FSR_LOG(-1, "Silo restore: [%s] climbs out of its mount path", copy.c_str());
        return false;
    }
    if (!siloCache_)
        siloCache_ = std::make_shared<std::map<u_long, std::shared_ptr<CpMMSMountpathInfo>>>();

    std::string root;
    auto cached = siloCache_->find(mountPathId);
    // An id found here skips both the library load and the query. Failed queries are not stored,
    // so the next item of that mount path asks again.
    if (cached != siloCache_->end()) {
        FSR_LOG(0, "Silo restore: cached mountPathId %lu", static_cast<unsigned long>(mountPathId));
        root = cached->second->path;
    } else {
        if (mediaLibraryHandle_ == nullptr && !loadMediaLibrary())
            return false;
        // dlsym gives an untyped address, so FsrMountPathInfoFunc has to match the exported
        // function; the compiler cannot check it.
        auto query = reinterpret_cast<FsrMountPathInfoFunc>(dlsym(mediaLibraryHandle_, kMountPathFunction));
        if (query == nullptr) {
            FSR_LOG(-1, "Silo restore: Unable to get address for the function %s", kMountPathFunction);
            return false;
        }
        const std::string guid = getBrolmGUID(copy.data());
        FSR_LOG(0, "Silo restore: getBrolmGUID [%s]", guid.c_str());
        char* answer = nullptr;
        // A null or empty answer is refused along with the return value 1: an empty root would
        // place the item under "/WQ_MAGNETIC".
        if (query(mountPathId, clientId, volumeId, guid.c_str(), &answer) == 1 || answer == nullptr ||
            answer[0] == '\0') {
            FSR_LOG(-1, "Silo restore: %s failed for path [%s]", kMountPathFunction, copy.c_str());
            return false;
        }
        auto info = std::make_shared<CpMMSMountpathInfo>();
        info->mountPathId = static_cast<uint32_t>(mountPathId);
        info->path = std::string(answer) + "/" + kMagneticDir;
        root = info->path;
        (*siloCache_)[mountPathId] = std::move(info);
    }

    // With the answer "/mnt/m" and the rest "V_3/f" this gives "/mnt/m/WQ_MAGNETIC/V_3/f".
    std::string result = root + "/" + rest;
    std::replace(result.begin(), result.end(), '\\', '/');
    FSR_LOG(2, "Silo restore: cpminfo.path [%s] translated to path [%s]", copy.c_str(), result.c_str());
    // Assigned last, so a failed translation leaves the caller's string as it was.
    to = std::move(result);
    return true;
}
