// Hard-link groups and carriers. Two stream forms reach the restore:
//
// - Group form: a pre-header with PREHDR_FLAG_HLINK_FIRST opens a group; the next item header is
//   its primary, restored as any item; each later pre-header with PREHDR_FLAG_HLINK alone names
//   another name, linked at once to the primary's destination. The second header after the start
//   closes the group.
// - Carrier form: a header under HardLinkStagingPrefix while no group is open is held without an
//   object; its names arrive in PL_FS_OPT_HDR2 buffers. The first usable name becomes the carrier's
//   object, which takes the data; every further name is linked to it.
//
// A name is linked only to a primary or carrier this job restored, never to the name the stream
// gave (that could be any file of the host), and every link is made with the restore objects'
// rules (restore/objects/link_beneath.h).
//
// Pipeline thread only; no lock. The group state lives across items and archives of the job.
#include "restore/stream/hard_links.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/error_codes.h"
#include "platform/events.h"
#include "platform/jobcontrol.h"
#include "platform/log.h"
#include "platform/strings.h"
#include "restore/controller/exception.h"
#include "restore/controller/fclrestore.h"
#include "restore/factory/factory.h"
#include "restore/factory/option_bits.h"
#include "restore/objects/link_beneath.h"
#include "restore/objects/restore_object.h"
#include "restore/objects/unix_object.h"
#include "restore/unix/companion.h"

namespace {

FsRestoreUnixObjectsFactory* unixFactory(FsRestoreObjectsFactory* factory)
{
    return dynamic_cast<FsRestoreUnixObjectsFactory*>(factory);
}

void trimTrailingSlashes(std::string& path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
}

// Codes of a primary that was kept out rather than failed: its other names are kept out too.
bool isSkipCode(uint32_t code)
{
    return code == FCL_ERR_NOT_OVERWRITTEN || code == FCL_ERR_NOT_PRESENT || code == FCL_ERR_DO_NOT_OVERWRITE ||
           code == NoResultErrCode || code == NoResultErrCode2;
}

// Copies `name` into a header's name field, NUL-terminated; false when it does not fit.
bool setHeaderName(RZFileHeader& header, const std::string& name)
{
    if (name.size() >= sizeof header.h_filename)
        return false;
    std::memset(header.h_filename, 0, sizeof header.h_filename);
    std::memcpy(header.h_filename, name.data(), name.size());
    header.h_namelen = static_cast<uint32_t>(name.size() + 1);
    return true;
}

}  // namespace

bool IfHLToBeOverWritten(std::string& path, uint64_t archiveMtime, FsRestoreObjectsFactory* factory, EvEvent*,
                         bool& baseFileFlag, bool isPrimary)
{
    struct stat st {};
    const int rc = FsLstatBeneath(unixFactory(factory), path, &st);
    const int err = errno;
    FSR_LOG(2, "arvhive destLink time [%llu] ondisk destLink time [%llu] path [%s] ",
            static_cast<unsigned long long>(archiveMtime),
            static_cast<unsigned long long>(rc == 0 ? static_cast<uint64_t>(st.st_mtime) : 0), path.c_str());
    if (rc != 0) {
        if (err == ENOENT && factory != nullptr && factory->getRestoreOnlyIfExistsOption()) {
            if (isPrimary)
                baseFileFlag = true;
            FSR_LOG(2, "RestoreOnlyIfExistsOption is set");
            return false;
        }
        return true;
    }
    if (static_cast<int64_t>(st.st_mtime) < static_cast<int64_t>(archiveMtime))
        return true;
    FSR_LOG(2, "arvhive time is older than or equal to ondisk time");
    if (factory != nullptr && (factory->getOptions() & RESTORE_OPT_UNCONDITIONAL_OVERWRITE))
        return true;
    FSR_LOG(2, "UncondOverwrite flag not set");
    return false;
}

bool CreateHLDirTree(std::string& target, std::string& linkPath, uint64_t archiveMtime,
                     FsRestoreObjectsFactory* factory, EvEvent* event)
{
    FsRestoreUnixObjectsFactory* unix = unixFactory(factory);
    const auto fail = [&](bool setCode) {
        if (setCode && factory)
            factory->setErrCode(FCL_ERR_CREATE);
        FSR_LOG(2, "++++++++++++++Due to error Skipped creating hard Link [%s] to [%s] ", linkPath.c_str(),
                target.c_str());
        return false;
    };
    if (const char* reason = FsNameRefusedBeneath(unix, linkPath)) {
        FSR_LOG(-1, "Refusing to link [%s] to [%s]: %s", linkPath.c_str(), target.c_str(), reason);
        return fail(true);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (FsLinkBeneath(unix, target, linkPath) == 0) {
            if (factory)
                factory->setErrCode(0);
            FSR_LOG(2, "++++++++++++++created hard link [%s] to [%s] ", linkPath.c_str(), target.c_str());
            return true;
        }
        const int err = errno;
        if (attempt == 1) {
            FSR_LOG(-1, "Error [%d] after creating ancestors of link [%s] to [%s]", err, linkPath.c_str(),
                    target.c_str());
            FSR_LOG(-1, "Failed to create hard link %s pointing to %s:%s %d ", linkPath.c_str(), target.c_str(),
                    strerror(err), err);
            return fail(true);
        }
        if (err == ENOENT) {
            if (linkPath.find('/') == std::string::npos) {
                FSR_LOG(-1, "Bad link path [%s] to [%s]", linkPath.c_str(), target.c_str());
                return fail(true);
            }
            if (FsCreateParentsBeneath(unix, linkPath) != 0) {
                FSR_LOG(-1, "Error [%d] while creating ancestors of link [%s] to [%s]", errno, linkPath.c_str(),
                        target.c_str());
                return fail(true);
            }
            continue;
        }
        if (err == EEXIST) {
            if (linkPath == target) {
                FSR_LOG(-1, "Failed to create hard link %s pointing to %s:%s %d ", linkPath.c_str(), target.c_str(),
                        strerror(err), err);
                FSR_LOG(-1, "Not Deleting Same Path %s pointing to %s", linkPath.c_str(), target.c_str());
                return true;
            }
            // Already a name of the target's file (an earlier restore over the same tree): linked.
            struct stat at {
            }, to{};
            if (FsLstatBeneath(unix, linkPath, &at) == 0 && FsLstatBeneath(unix, target, &to) == 0 &&
                at.st_dev == to.st_dev && at.st_ino == to.st_ino) {
                if (factory)
                    factory->setErrCode(0);
                FSR_LOG(2, "++++++++++++++hard link [%s] to [%s] already in place ", linkPath.c_str(), target.c_str());
                return true;
            }
            bool scratch = false;
            if (IfHLToBeOverWritten(linkPath, archiveMtime, factory, event, scratch, false)) {
                FSR_LOG(2, "deleting ondisk file [%s] ", linkPath.c_str());
                if (FsUnlinkBeneath(unix, linkPath) == 0)
                    continue;
                FSR_LOG(-1, "Error [%d] while cleaning [%s] to create link to [%s]", errno, linkPath.c_str(),
                        target.c_str());
                return fail(true);
            }
            FSR_LOG(2, "++++++++++++++Link [%s] to [%s] already exists so not creating ", linkPath.c_str(),
                    target.c_str());
            if (factory)
                factory->setErrCode(FCL_ERR_NOT_OVERWRITTEN);
            return true;
        }
        FSR_LOG(-1, "link(%s, %s) failed with errno %d.", target.c_str(), linkPath.c_str(), err);
        return fail(false);
    }
    return fail(true);
}

std::string HLTranslatePathNameUsingRestoreObjFacotry(std::string& name, RZFileHeader* header,
                                                      FsRestoreObjectsFactory* factory, EvEvent*)
{
    FSR_LOG(2, "++++++++++++++in cross restore from %s ", name.c_str());
    FsRestoreUnixObjectsFactory* unix = unixFactory(factory);
    if (unix == nullptr)
        return std::string();
    std::string destination;
    std::string physical;
    try {
        unix->preapreFileName(name.c_str(), destination, physical, header);
    } catch (const ClExceptError& e) {
        if (static_cast<uint32_t>(e.getErrCode()) == FCL_ERR_NOT_MAPPED)
            FSR_LOG(3, "Mapping for [%s] is not provided and 'Restore unmapped' is not checked", name.c_str());
        else
            FSR_LOG(2, "Mapping for hard-link file '%s' is not provided. The hard-link group might not be recovered.",
                    name.c_str());
        return std::string();
    }
    FSR_LOG(2, "++++++++++++++ restore dest %s from %s ", destination.c_str(), name.c_str());
    TrimRight(destination, "/");
    return destination;
}

void HLConvertWindowsPathToUnixPath(const char* path, std::string& out, FsRestoreObjectsFactory* factory, EvEvent*)
{
    if (path == nullptr)
        return;
    if (factory != nullptr && (factory->getOptions() & RESTORE_OPT_SYNTHETIC_FULL)) {
        out = path;
        FSR_LOG(2, "path '%s'", path);
        return;
    }
    std::string converted = (path[0] == '/' || path[0] == '\\') ? "" : "/";
    converted += path;
    if (converted.size() > 1024) {
        FSR_LOG(0, "path too long at %d bytes", static_cast<int>(converted.size()));
        throw ClExceptError(FCL_ERR_TRANSLATE_PATH);
    }
    for (char& c : converted)
        if (c == '\\')
            c = '/';
    out += converted;
}

// ---- The controller's steps ----

void FclRestore::hlGroupStart(const std::string& linkName, uint32_t flags)
{
    _RZHeaderCount = 0;
    if (!(flags & PREHDR_FLAG_STUB_WITH_DATA) && linkName == previousName) {
        FSR_LOG(2, "+++11+++HLDEBUG RBI CHECK FOR ERROR");
        return;
    }
    // The open group is closed before the new one starts, also when the new one carries the data:
    // its names still waiting get their result.
    if (!previousName.empty())
        hlGroupClose(false);
    _HLElementByIndex first;
    first.name = linkName;
    first.hasData = (flags & PREHDR_FLAG_STUB_WITH_DATA) != 0;
    // A fresh group: an entry left under the same name by an earlier group is not its primary.
    realLinkPathsMap[linkName] = std::vector<_HLElementByIndex>{first};
    previousName = linkName;
}

void FclRestore::hlGroupPrimary(const RZFileHeader* header, const FSRPreHeader* preHeader)
{
    if (header == nullptr || preHeader == nullptr)
        return;
    const uint32_t both = PREHDR_FLAG_HLINK | PREHDR_FLAG_HLINK_FIRST;
    if ((preHeader->flags & both) != both || previousName.empty())
        return;
    // Whatever becomes of the item, its end says whether the group has a restored primary.
    hlPrimaryPending = true;
    if (_ro == nullptr)
        return;
    translatedPrimaryName = _ro->getTranslatedPathname();
    auto group = realLinkPathsMap.find(previousName);
    if (group == realLinkPathsMap.end() || group->second.empty())
        return;
    _HLElementByIndex& primary = group->second.front();
    primary.name = translatedPrimaryName;
    // This primary's own flag: one left set by a carrier or an earlier group does not count.
    bool baseFile = false;
    primary.toBeOverwritten =
        IfHLToBeOverWritten(translatedPrimaryName, header->h_mtime, factory, event, baseFile, true);
    if (baseFile) {
        primary.baseFile = true;
        if (unixCompanion)
            unixCompanion->m_bHlinkBaseFile = true;
    }
    primary.archiveMtime = header->h_mtime;
    savedFileHeader = *header;
    savedPreHeader = *preHeader;
}

void FclRestore::hlPrimaryEnded(bool restored)
{
    if (!hlPrimaryPending)
        return;
    hlPrimaryPending = false;
    auto group = realLinkPathsMap.find(previousName);
    if (group == realLinkPathsMap.end() || group->second.empty())
        return;
    _HLElementByIndex& primary = group->second.front();
    primary.restored = restored && _ro != nullptr && primary.name == translatedPrimaryName;
    primary.code = factory ? static_cast<uint32_t>(factory->getErrCode()) : 0;
}

void FclRestore::hlSecondaryLink(const std::string& linkName)
{
    auto group = previousName.empty() ? realLinkPathsMap.end() : realLinkPathsMap.find(previousName);
    if (group == realLinkPathsMap.end() || group->second.empty()) {
        FSR_LOG(2, "+++22+++HLDEBUG RBI CHECK FOR ERROR");
        return;
    }
    std::string name = linkName;
    std::string destination = HLTranslatePathNameUsingRestoreObjFacotry(name, &savedFileHeader, factory, event);
    if (destination.empty()) {
        FSR_LOG(2, "+++22+++mapping information tell to not restore this file");
        return;
    }
    std::vector<_HLElementByIndex>& members = group->second;
    _HLElementByIndex member;
    member.name = destination;
    bool scratch = false;
    member.toBeOverwritten =
        IfHLToBeOverWritten(destination, members.front().archiveMtime, factory, event, scratch, false);
    members.push_back(member);

    const bool validateOnly = factory && factory->getValidateOnlyOption();
    for (size_t i = 1; i < members.size(); ++i) {
        _HLElementByIndex& e = members[i];
        if (e.completed)
            continue;
        e.completed = 1;
        // Copied: the vector does not change below, but the primary's fields are read by value.
        const _HLElementByIndex primary = members.front();
        int code;
        if (validateOnly) {
            code = factory ? static_cast<int>(factory->getErrCode()) : 0;
        } else if (!primary.restored) {
            // Nothing this job restored to link to: the stream's own name of the primary may be
            // any file of the host.
            code = static_cast<int>(isSkipCode(primary.code) ? FCL_ERR_NOT_PRESENT : FCL_ERR_CREATE);
            FSR_LOG(0, "Hard link [%s] not made: its primary [%s] was not restored", e.name.c_str(),
                    primary.name.c_str());
        } else if (e.toBeOverwritten) {
            std::string target = primary.name;
            const bool made = CreateHLDirTree(target, e.name, primary.archiveMtime, factory, event);
            code = made ? static_cast<int>(factory->getErrCode()) : static_cast<int>(FCL_ERR_CREATE);
        } else {
            code = static_cast<int>(FCL_ERR_NOT_PRESENT);
        }
        if (factory)
            factory->setErrCode(static_cast<u_long>(static_cast<uint32_t>(code)));
        HandleRestoreFileUpdate(e.name.c_str(), code, _ro, std::string());
    }
}

void FclRestore::hlGroupClose(bool atHeader)
{
    if (atHeader)
        FSR_LOG(4, "_RZHeaderCount=%d previousName [%s] realLinkPathsMap.size=%zu", _RZHeaderCount,
                previousName.c_str(), realLinkPathsMap.size());
    auto group = realLinkPathsMap.find(previousName);
    if (group != realLinkPathsMap.end()) {
        std::vector<_HLElementByIndex>& members = group->second;
        for (size_t i = 1; i < members.size(); ++i) {
            if (members[i].completed)
                continue;
            members[i].completed = 1;
            HandleRestoreFileUpdate(members[i].name.c_str(), static_cast<int>(FCL_ERR_NOT_PRESENT), _ro, std::string());
        }
    }
    if (unixCompanion && unixCompanion->IsHlinkBaseFile()) {
        unixCompanion->m_bHlinkBaseFile = false;
        // Only a base file this group's own primary made and this job restored is removed; a flag
        // left by a carrier or an earlier group never removes this group's primary.
        if (group != realLinkPathsMap.end() && !group->second.empty() && group->second.front().baseFile &&
            group->second.front().restored) {
            const std::string& base = group->second.front().name;
            FSR_LOG(4, atHeader ? "Unlinking HlinkBaseFile = %s" : "Unlinking %s ", base.c_str());
            FsUnlinkBeneath(factory, base);
        }
    }
    if (group != realLinkPathsMap.end())
        realLinkPathsMap.erase(group);
    previousName.clear();
    if (atHeader)
        _RZHeaderCount = 1;
}

bool FclRestore::hlRedirectOrHold(RZFileHeader* header, const FSRPreHeader* preHeader)
{
    const bool staged = std::strncmp(header->h_filename, HardLinkStagingPrefix, kHardLinkStagingPrefixLength) == 0;
    auto group = previousName.empty() ? realLinkPathsMap.end() : realLinkPathsMap.find(previousName);
    if (group != realLinkPathsMap.end() && !group->second.empty()) {
        const _HLElementByIndex& primary = group->second.front();
        const bool hasData = primary.hasData && !g_bStubWithNoData;
        if (staged || hasData || bHLExchange) {
            if (bHLExchange) {
                FSR_LOG(4, "will copy preHeader name '%s'", primary.name.c_str());
                bHLExchange = false;
            } else if (!hasData) {
                FSR_LOG(2, "++++++HLDEBUG RBI Received Phony Name %s", header->h_filename);
            }
            if (!setHeaderName(*header, primary.name))
                FSR_LOG(-1, "Group name [%s] does not fit the item header; [%s] keeps its own", primary.name.c_str(),
                        header->h_filename);
            bIgnoreOptHeaders = true;
        }
        return true;
    }
    if (bHLExchange) {
        FSR_LOG(2, "++++++HLDEBUG RBJ Exchange flag has been set for %s", header->h_filename);
        return false;
    }
    if (staged) {
        FSR_LOG(2, "++++++HLDEBUG RBJ Received Phony Name %s", header->h_filename);
        bDelayOpenObject = true;
        savedFileHeader = *header;
        if (preHeader)
            savedPreHeader = *preHeader;
        else
            std::memset(static_cast<void*>(&savedPreHeader), 0, sizeof savedPreHeader);
        hlCarrierNames.clear();
        hlCarrierBaseFile = false;
        // The header returns before it forgets an earlier item's delayed open, whose kept state
        // would drop the carrier's data.
        bOpenDelayed = false;
        savedOptHeaderSize = 0;
        free(savedOptHeader);
        savedOptHeader = nullptr;
        return false;
    }
    return true;
}

int FclRestore::OnBufferPlFsOptHdr2(void* buffer, int size)
{
    if (bIgnoreOptHeaders) {
        FSR_LOG(2, "++++++HLDEBUG RBI Ignoring Optional Header for %s", savedFileHeader.h_filename);
        return 1;
    }
    if (!bDelayOpenObject) {
        FSR_LOG(0, "WARNING:  Ignoring PL_FS_OPT_HDR2 buffer as not relevant on Unix.");
        return 1;
    }
    // The name must fit the saved header's name field with its terminator.
    if (buffer == nullptr || size <= 0 || static_cast<size_t>(size) >= sizeof savedFileHeader.h_filename) {
        FSR_LOG(-1, "Hard-link name of %d bytes refused", size);
        return 1;
    }
    const char* payload = static_cast<const char*>(buffer) + FSR_PIPELINE_HEADER_SIZE;
    std::string name(payload, strnlen(payload, static_cast<size_t>(size)));
    if (factory == nullptr)
        return 1;
    std::string destination = HLTranslatePathNameUsingRestoreObjFacotry(name, &savedFileHeader, factory, event);

    if (hlRestoreObject == nullptr) {
        if (destination.empty()) {
            FSR_LOG(2, "+++23+++mapping information tell to not restore this file");
            return 1;
        }
        bool baseFile = false;  // this name's own, as for a group primary
        const bool overwrite =
            IfHLToBeOverWritten(destination, savedFileHeader.h_mtime, factory, event, baseFile, true);
        if (baseFile && unixCompanion) {
            unixCompanion->m_bHlinkBaseFile = true;
            hlCarrierBaseFile = true;
        }
        if (!overwrite && !baseFile) {
            setHeaderName(savedFileHeader, destination);
            factory->setErrCode(FCL_ERR_NOT_OVERWRITTEN);
            HandleRestoreFileUpdate(destination.c_str(), static_cast<int>(FCL_ERR_NOT_OVERWRITTEN), nullptr,
                                    std::string());
            return 1;
        }
        trimTrailingSlashes(name);
        setHeaderName(savedFileHeader, name);
        factory->setErrCode(0);
        const uint32_t value = (savedPreHeader.flags & PREHDR_FLAG_HAS_VALUE) ? savedPreHeader.value : 0;
        try {
            hlRestoreObject = factory->createRestoreObject(&savedFileHeader, value);
        } catch (const ClExceptError& e) {
            factory->setErrCode(static_cast<uint32_t>(e.getErrCode()));
            hlRestoreObject = nullptr;
        } catch (const std::bad_alloc&) {
            hlRestoreObject = nullptr;
        }
        if (hlRestoreObject == nullptr && factory->getErrCode() == 0)
            failObjectAllocation();
        if (hlRestoreObject != nullptr) {
            hlRestoreObject->setArchFileAppType(archiveAppType);
            hlRestoreObject->setDocRestore(m_docRestore);
            if (hlRestoreObject->openObject() == 0) {
                FSR_LOG(1, "openObject() failed for '%s'", hlRestoreObject->getTranslatedPathname().c_str());
                delete hlRestoreObject;
                hlRestoreObject = nullptr;
            }
        }
        if (hlRestoreObject == nullptr) {
            // Not made: the next name is tried as the carrier.
            if (hlCarrierBaseFile && unixCompanion) {
                unixCompanion->m_bHlinkBaseFile = false;
                hlCarrierBaseFile = false;
            }
            HandleRestoreFileUpdate(destination.c_str(), static_cast<int>(factory->getErrCode()), nullptr,
                                    std::string());
            return 1;
        }
        // The carrier's result waits for its data and its close.
        hlCarrierNames.emplace_back(hlRestoreObject->getTranslatedPathname(), 0);
        return 1;
    }

    if (destination.empty()) {
        FSR_LOG(2, "+++24+++mapping information tell to not restore this file");
        return 1;
    }
    // The link must not erase an error the carrier's own item already has.
    const uint64_t carrierCode = factory->getErrCode();
    bool scratch = false;
    int code;
    if (!IfHLToBeOverWritten(destination, savedFileHeader.h_mtime, factory, event, scratch, false)) {
        code = static_cast<int>(FCL_ERR_NOT_PRESENT);
    } else {
        std::string target = hlRestoreObject->getTranslatedPathname();
        if (CreateHLDirTree(target, destination, savedFileHeader.h_mtime, factory, event)) {
            FSR_LOG(2, "sending update for %s", destination.c_str());
            code = static_cast<int>(factory->getErrCode());
        } else {
            code = static_cast<int>(FCL_ERR_CREATE);
        }
    }
    factory->setErrCode(static_cast<u_long>(carrierCode));
    hlCarrierNames.emplace_back(destination, code);
    return 1;
}

void FclRestore::hlCarrierEnded(int carrierCode)
{
    // A name linked to a carrier whose data failed holds the failed data too.
    for (size_t i = 0; i < hlCarrierNames.size(); ++i) {
        const auto& [name, linkCode] = hlCarrierNames[i];
        const int code = (i == 0 || linkCode == 0) ? carrierCode : linkCode;
        HandleRestoreFileUpdate(name.c_str(), code, nullptr, std::string());
    }
    hlCarrierNames.clear();
    if (hlCarrierBaseFile && unixCompanion) {
        unixCompanion->m_bHlinkBaseFile = false;
        hlCarrierBaseFile = false;
    }
}

void FclRestore::abandonHeldCarrier()
{
    if (!bDelayOpenObject)
        return;
    FSR_LOG(0, "Hard-link carrier ended without its end of item; it and its names fail");
    if (hlRestoreObject != nullptr && hlRestoreObject == _ro) {
        // The carrier took data and is the current object: the missing end closes and records it
        // under its own name, the first of the names.
        if (!hlCarrierNames.empty())
            hlCarrierNames.erase(hlCarrierNames.begin());
    } else if (hlRestoreObject != nullptr) {
        (void)FsCloseFailedItem(hlRestoreObject);
        delete hlRestoreObject;
    }
    hlRestoreObject = nullptr;
    hlCarrierEnded(static_cast<int>(FCL_ERR_FAILED));
    bDelayOpenObject = false;
    bIgnoreOptHeaders = false;
}
