#include <gtest/gtest.h>

#include <cstdint>

#include "platform/error_codes.h"

// The numbers travel to the host and the job's events; these are the codes that no test of their
// own checks by number.
TEST(ErrorCodes, NamesKeepTheirNumbers)
{
    struct Case {
        const char* name;
        uint32_t code;
        uint32_t number;
    };
    const Case cases[] = {
        {"FCL_ERR_NO_MEMORY", FCL_ERR_NO_MEMORY, 0x1700000b},
        {"FCL_ERR_ATTRIBUTE", FCL_ERR_ATTRIBUTE, 0x17000014},
        {"FCL_ERR_STRIP_LEVEL", FCL_ERR_STRIP_LEVEL, 0x17000039},
        {"FCL_ERR_IMPERSONATION", FCL_ERR_IMPERSONATION, 0x1700003b},
        {"FCL_ERR_RESTORED", FCL_ERR_RESTORED, 0x1700003f},
        {"FCL_ERR_TEXT_FILE_BUSY", FCL_ERR_TEXT_FILE_BUSY, 0x1700004c},
        {"FCL_ERR_SEMAPHORE", FCL_ERR_SEMAPHORE, 0x17000028},
        {"FCL_ERR_THREAD", FCL_ERR_THREAD, 0x1700002a},
        {"FCL_ERR_NOTHING_MAPPED", FCL_ERR_NOTHING_MAPPED, 0x1700005d},
        {"FCL_ERR_AUTOMOUNT", FCL_ERR_AUTOMOUNT, 0x170000b7},
        {"FCL_ERR_FACTORY_EXCEPTION", FCL_ERR_FACTORY_EXCEPTION, 0x1c000080},
        {"FCL_ERR_NO_MEMORY_JOB", FCL_ERR_NO_MEMORY_JOB, 0x1c000082},
        {"FCL_ERR_SPANNER", FCL_ERR_SPANNER, 0x13000359},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.code, c.number) << c.name;
}
