// Application types (the restore kind of a job, word 2 of the initial data; the archive's and the
// destination's types use the same numbers). Each type that decides something alone has a name
// here, and each set of types one predicate; nothing else compares a type with a number.
#pragma once

#include <array>
#include <cstdint>

// Sybase: its device list is backed up under names that encode each device's path.
constexpr uint64_t kAppTypeSybase = 5;
// The agent whose smart-content folder is not restored as items.
constexpr uint64_t kAppTypeSmartContent = 22;
constexpr uint64_t kAppTypeMySql = 104;
constexpr uint64_t kAppTypeVirtualServer = 106;
constexpr uint64_t kAppTypePostgreSql = 125;
constexpr uint64_t kAppTypeDocumentum = 128;
constexpr uint64_t kAppTypeSalesforce = 134;
// The one type whose restore end is not announced to the Restore Head.
constexpr uint64_t kAppTypeWithoutRestoreHeadEnd = 11;

namespace app_types_detail {
template <size_t N>
constexpr bool contains(const std::array<uint64_t, N>& set, uint64_t appType)
{
    for (uint64_t member : set) {
        if (member == appType)
            return true;
    }
    return false;
}
}  // namespace app_types_detail

// The Unix file-system agents. Only their jobs run as the restore-as user from start-up on, give
// their items' results lines a " DATA" / " STUB" type, fail when nothing was restored and
// something failed, check stubs against the destination's storage management, restore folder
// time stamps, and use the Unix file-system seek rules.
constexpr std::array<uint64_t, 13> kUnixFileSystemAppTypes = {
    17, 18, 19, 20, 21, 29, 36, 40, 48, 63, 64, 74, kAppTypeSalesforce};
constexpr bool isUnixFileSystemAppType(uint64_t appType)
{
    return app_types_detail::contains(kUnixFileSystemAppTypes, appType);
}

// The database agents. Their results go to a raw file, a partial success is only logged, and the
// restore end writes their partial-restore summary.
constexpr std::array<uint64_t, 8> kDatabaseAppTypes = {5, 22, 37, 61, 62, 80, 103, 135};
constexpr bool isDatabaseAppType(uint64_t appType)
{
    return app_types_detail::contains(kDatabaseAppTypes, appType);
}

// Start-up's wider set: the jobs whose data go to raw devices and which may run as the database
// user. MySQL belongs to it, and file-system type 64 when `greenplumOption` (the Greenplum
// extended-restore option) is set.
constexpr bool isRawDeviceAppType(uint64_t appType, int greenplumOption)
{
    return isDatabaseAppType(appType) || appType == kAppTypeMySql || (appType == 64 && greenplumOption != 0);
}

// The databases that may be reverted before their restore: control messages are ignored until
// the revert's archive is closed.
constexpr bool isRevertAppType(uint64_t appType)
{
    return appType == kAppTypeMySql || appType == kAppTypePostgreSql;
}

// Jobs whose destinations keep the item's name when the item has a version: no ",<version>".
constexpr std::array<uint64_t, 4> kUnversionedNameAppTypes = {kAppTypeDocumentum, 103, 37, 62};
constexpr bool keepsNameWithoutVersion(uint64_t appType)
{
    return app_types_detail::contains(kUnversionedNameAppTypes, appType);
}

// The type whose progress interval a job of `appType` uses: 1028 shares the one of 75.
constexpr uint64_t progressIntervalAppType(uint64_t appType)
{
    return appType == 1028 ? 75 : appType;
}
