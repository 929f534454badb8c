/*
 * Checks the functions that sort numeric application types into sets, and the one that says whose
 * progress interval a type uses. The first test walks a table in which each row pairs a type with
 * its expected answer from each set, so a type that strays into a second set is noticed. The other
 * test needs no table.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "restore/controller/app_types.h"

// The types at the sets' edges: types in more than one set, the ones start-up adds to the
// database types, and types in none.
TEST(AppTypes, EachSetHoldsItsTypes)
{
    struct Case {
        const char* name;
        uint64_t type;
        bool fileSystem;
        bool database;
        bool rawDevice;           // without the Greenplum option
        bool rawDeviceGreenplum;  // with it
        bool revert;
        bool nameWithoutVersion;
    };
    // Type 0 must stay outside each set, because a job without initial data is asked about in the
    // same way as the others.
    const Case cases[] = {
        {"a Unix file-system type", 29, true, false, false, false, false, false},
        {"Salesforce restores as a file system", kAppTypeSalesforce, true, false, false, false, false, false},
        {"64 sends raw-device data only with the Greenplum option", 64, true, false, false, true, false, false},
        {"a database type", 22, false, true, true, true, false, false},
        {"a database type whose names get no version", 103, false, true, true, true, false, true},
        {"the last database type", 135, false, true, true, true, false, false},
        {"MySQL sends raw-device data and reverts, but is no database type", kAppTypeMySql, false, false, true, true,
         true, false},
        {"PostgreSQL only reverts", kAppTypePostgreSql, false, false, false, false, true, false},
        {"Documentum names get no version", kAppTypeDocumentum, false, false, false, false, false, true},
        {"the virtual-server type is in no set", kAppTypeVirtualServer, false, false, false, false, false, false},
        {"a job without initial data is in no set", 0, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isUnixFileSystemAppType(c.type), c.fileSystem);
        EXPECT_EQ(isDatabaseAppType(c.type), c.database);
        // The option is a separate argument, so each type is asked twice: 64 changes from false to
        // true, while 22 stays true and 29 stays false.
        EXPECT_EQ(isRawDeviceAppType(c.type, 0), c.rawDevice);
        EXPECT_EQ(isRawDeviceAppType(c.type, 1), c.rawDeviceGreenplum);
        EXPECT_EQ(isRevertAppType(c.type), c.revert);
        EXPECT_EQ(keepsNameWithoutVersion(c.type), c.nameWithoutVersion);
    }
}

TEST(AppTypes, OneTypeBorrowsAnothersProgressInterval)
{
    // 1028 gives 75; 75 and 29 come back unchanged.
    EXPECT_EQ(progressIntervalAppType(1028), 75u);
    EXPECT_EQ(progressIntervalAppType(75), 75u);
    EXPECT_EQ(progressIntervalAppType(29), 29u);
}
