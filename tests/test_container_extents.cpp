// The container map and its operations, the names of extents, the extent payloads' parsing and
// fit checks, and the result handling of containers restored as extent items.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "platform/error_codes.h"
#include "platform/extent_names.h"
#include "platform/log.h"
#include "restore/codec/extent_format.h"
#include "restore/controller/fclrestore.h"
#include "restore/unix/companion.h"
#include "restore/unix/container_config.h"

namespace {

using CapturingLog = fsrtest::CapturingLog;

// Fixture that swaps the global log writer for a capturing one, so the tests can check messages as
// well as return values. The previous writer goes back in TearDown, because g_ptrLogWriter
// outlives a single test.
class ContainerExtents : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_ = std::make_shared<CapturingLog>();
        // The old writer has to be saved before the next line overwrites the global, or TearDown
        // would have nothing to put back.
        savedLog_ = g_ptrLogWriter;
        g_ptrLogWriter = log_;
    }
    void TearDown() override { g_ptrLogWriter = savedLog_; }

    // Builds a header from scratch for the tests that register containers or report extents. The
    // two times differ on purpose, so a record that swapped them would fail the GetATime and
    // GetMTime checks.
    static RZFileHeader Header(const char* name, uint64_t size, uint32_t flags = RZ_FLAG_CONTAINER)
    {
        RZFileHeader h;
        // Zeroing first also supplies the terminator: strncpy copies at most one byte less than
        // the field holds, so the last byte stays 0 even for a name that is cut.
        std::memset(static_cast<void*>(&h), 0, sizeof h);
        std::strncpy(h.h_filename, name, sizeof h.h_filename - 1);
        h.h_size = size;
        h.h_mtime = 1500000000;
        h.h_atime = 1400000000;
        h.h_flags = flags;
        return h;
    }

    std::shared_ptr<CapturingLog> log_;
    std::shared_ptr<CLogWriterInterface> savedLog_;
};

// The number is what follows the last "/", and the rest is the container, so "/data/disk.img//7"
// keeps one slash in its container name. Digits are limited in count as well as in value: the
// 21-digit case is only the number 1 and is still refused.
TEST_F(ContainerExtents, ExtentNamesGiveTheirContainerAndNumber)
{
    const struct Case {
        const char* name;
        bool ok;
        const char* container;
        uint64_t number;
    } cases[] = {
        {"/data/disk.img/3", true, "/data/disk.img", 3},
        {"/data/disk.img//7", true, "/data/disk.img/", 7},
        {"/c/18446744073709551615", true, "/c", UINT64_MAX},
        {"/c/18446744073709551616", false, "", 0},   // one past 64 bits
        {"/c/000000000000000000001", false, "", 0},  // 21 digits
        {"/c/", false, "", 0},
        {"/c/x3", false, "", 0},
        {"/c/-1", false, "", 0},
        {"plain", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sentinel values: a refused name must leave both outputs as they were, which the two
        // checks below compare against "untouched" and 42.
        std::string container = "untouched";
        uint64_t number = 42;
        const CYvError err = ExtentNameConverter::GetFileNameAndExtentNumber(c.name, container, number);
        EXPECT_EQ(!err.IsError(), c.ok);
        EXPECT_EQ(container, c.ok ? c.container : "untouched");
        EXPECT_EQ(number, c.ok ? c.number : 42u);
    }
    // Building a name drops the trailing slashes of the container before adding one separator, so
    // it is not an exact inverse of the parsing above.
    EXPECT_EQ(ExtentNameConverter::MakeExtentName("/data/disk.img//", 12), "/data/disk.img/12");
}

// Follows one container record from creation to removal: register the header, give it its extent
// count, report results extent by extent, then ask for totals.
TEST_F(ContainerExtents, TheMapCountsExtentsAndFailuresPerContainer)
{
    FclRestoreUNIX companion(nullptr);
    RZFileHeader h = Header("/data/disk.img", 10 * 4096);
    ASSERT_FALSE(companion.AddContainerItem(&h, "/dest/data/disk.img").IsError());
    // The call takes the path of an extent, but the count and size belong to the container's
    // record: 10 extents of 4096 bytes match the 40960 bytes in the header.
    ASSERT_FALSE(companion.UpdateContainerItemWithIdxMeta("/data/disk.img/0", 10, 4096).IsError());
    EXPECT_TRUE(log_->has("Updating IdxMeta Extent#=10 ExtentSize=4096 for item=/data/disk.img/0"));

    std::string mapped;
    EXPECT_TRUE(companion.GetMappedPathForHdrPath("/data/disk.img", mapped));
    EXPECT_EQ(mapped, "/dest/data/disk.img");
    uint64_t size = 0;
    // A trailing "/" after the conversion finds the container without it.
    EXPECT_TRUE(companion.GetContainerFileSizeForExtentPath("/data/disk.img//4", size));
    EXPECT_EQ(size, 10u * 4096);

    // Ten extents of ten, one of them failed: all processed, not complete.
    for (int i = 0; i < 10; ++i) {
        // The question comes before the report, so extent 6 is still allowed although it is the
        // one that fails. From 7 on the recorded failure makes the answer false, yet reports for 7
        // to 9 are still accepted and counted.
        EXPECT_EQ(companion.ShouldRestoreCurrFileExtent("/data/disk.img/" + std::to_string(i)), i <= 6);
        EXPECT_TRUE(companion.HandleRestoreExtentUpdate("/data/disk.img/" + std::to_string(i),
                                                        i == 6 ? static_cast<int>(FCL_ERR_WRITE) : 0));
    }
    uint64_t processed = 0;
    bool failed = false;
    EXPECT_TRUE(companion.GetProcessedExtentsForExtentPath("/data/disk.img/9", processed, failed));
    // Processed means reported, whatever the result: nine successes and one failure give 10. The
    // separate flag carries the failure.
    EXPECT_EQ(processed, 10u);
    EXPECT_TRUE(failed);
    // Extent 3 itself succeeded; the refusal applies to the whole container once one of its
    // extents has failed.
    EXPECT_FALSE(companion.ShouldRestoreCurrFileExtent("/data/disk.img/3"));
    EXPECT_FALSE(companion.AreAllExtentsRestoredForContainerFile("/data/disk.img"));
    EXPECT_TRUE(log_->hasError("ExtentRestore: Total(10) processed(10) AnyExtentFailure(YES) rc(" +
                               std::to_string(static_cast<int>(FCL_ERR_WRITE)) + ")"));

    ASSERT_FALSE(companion.RemoveContainerFileEntry("/data/disk.img").IsError());
    // The second removal fails because the first one took the record out of the map.
    EXPECT_TRUE(companion.RemoveContainerFileEntry("/data/disk.img").IsError());
}

// A container has a result code of its own, apart from its extents' failures. The first nonzero
// code here has to survive a later zero, and both kinds of failure keep the container from
// counting as restored.
TEST_F(ContainerExtents, AContainerResultOfZeroLeavesAnEarlierFailureAndUnknownContainersAreQuiet)
{
    FclRestoreUNIX companion(nullptr);
    RZFileHeader h = Header("/c", 100);
    companion.AddContainerItem(&h, "/dest/c");
    companion.UpdateContainerItemWithIdxMeta("/c/0", 1, 100);
    companion.HandleRestoreExtentUpdate("/c/0", 0);
    // Baseline: one extent of one has succeeded, so the false answer further down can only come
    // from the container's own result code.
    EXPECT_TRUE(companion.AreAllExtentsRestoredForContainerFile("/c"));

    EXPECT_TRUE(companion.HandleRestoreContainerUpdate("/c", static_cast<int>(FCL_ERR_CREATE)));
    EXPECT_TRUE(companion.HandleRestoreContainerUpdate("/c", 0));
    CContainerConfig record;
    ASSERT_FALSE(companion.GetFileExtentContainerConfigs()->Query("/c", record).IsError());
    EXPECT_EQ(record.m_resultCode, static_cast<int32_t>(FCL_ERR_CREATE));
    // The creation failure must not show up as an extent failure, although it does make the next
    // check false.
    EXPECT_FALSE(record.AnyExtentRestoreFailed());
    EXPECT_FALSE(companion.AreAllExtentsRestoredForContainerFile("/c"));
    EXPECT_EQ(record.GetATime(), 1400000000u);
    EXPECT_EQ(record.GetMTime(), 1500000000u);

    // Unknown containers: quiet where the operation says so, an error where it does not.
    const int before = log_->count("");
    // An update for an unknown container reports success with nothing to update, while the
    // question on the next line answers false. Neither may add a log line, hence the count taken
    // before them.
    EXPECT_TRUE(companion.HandleRestoreContainerUpdate("/unknown", static_cast<int>(FCL_ERR_CREATE)));
    EXPECT_FALSE(companion.ShouldRestoreCurrFileExtent("/unknown/1"));
    EXPECT_EQ(log_->count(""), before) << "a container without a record was logged";
    // Starts at 7 to show that a failed size lookup writes 0 to its output, unlike the name
    // parser, which leaves its outputs alone.
    uint64_t size = 7;
    EXPECT_FALSE(companion.GetContainerFileSizeForExtentPath("/unknown/1", size));
    EXPECT_EQ(size, 0u);
    // An extent result, in contrast to a container result, needs an existing record: without one
    // it fails and logs an error.
    EXPECT_FALSE(companion.HandleRestoreExtentUpdate("/unknown/1", 0));
    EXPECT_TRUE(log_->hasError("An entry does not exists for container file=/unknown"));
    std::string mapped;
    EXPECT_FALSE(companion.GetMappedPathForHdrPath("/unknown", mapped));
    EXPECT_STREQ(FILEEXTENT_RESTORE::RestoreStatusToString(3), "PROGRESSING");
}

// Covers the two payload formats by encoding and decoding them, then damages them. Decoding checks
// only that a table agrees with its own length; whether its extents lie inside a container is a
// separate check that needs the container's size.
TEST_F(ContainerExtents, ExtentTablesAreParsedWithinTheirLengthAndMustFitTheirContainer)
{
    FsrExtentTable table;
    table.extentSize = 4096;
    // The second extent leaves a hole after byte 4095 and is shorter than extentSize, so the round
    // trip must keep offsets and lengths as given and not derive them from the extent size.
    table.extents = {{0, 4096}, {8192, 100}};
    std::vector<unsigned char> payload = EncodeExtentTablePayload(table);
    FsrExtentTable back;
    ASSERT_FALSE(DecodeExtentTablePayload(payload.data(), payload.size(), &back).IsError());
    EXPECT_EQ(back.extentSize, 4096u);
    EXPECT_EQ(back.extents, table.extents);

    // Damaged tables: short, cut, a count that the length does not carry, none, too many.
    EXPECT_TRUE(DecodeExtentTablePayload(payload.data(), 15, &back).IsError());
    // One byte less leaves the count at two while the second entry is no longer whole.
    EXPECT_TRUE(DecodeExtentTablePayload(payload.data(), payload.size() - 1, &back).IsError());
    std::vector<unsigned char> claims = payload;
    // The count fills the first eight bytes with the highest byte first, so byte 7 is its lowest.
    // Setting it to 3 claims one extent more than the payload carries.
    claims[7] = 3;
    EXPECT_TRUE(DecodeExtentTablePayload(claims.data(), claims.size(), &back).IsError());
    // A table that announces no extents is refused, even though bytes follow the count.
    claims[7] = 0;
    EXPECT_TRUE(DecodeExtentTablePayload(claims.data(), claims.size(), &back).IsError());
    // Byte 7 is still 0 from the step above, so the count now reads 0xff00000000000000.
    claims[0] = 0xff;  // 2^63 and more: the length check must not wrap
    EXPECT_TRUE(DecodeExtentTablePayload(claims.data(), claims.size(), &back).IsError());

    // Judged against a container of 100 bytes. {99, 1} ends exactly at 100 and fits; {50, 51} ends
    // at 101 and does not. {10, UINT64_MAX - 5} would end at 4 after wrapping, so a plain offset
    // plus length comparison would accept it. In the overlap case 60-69 and 55-64 collide but are
    // not neighbours in the list, so comparing adjacent entries as given would miss it.
    const struct Case {
        const char* what;
        std::vector<FsrExtent> extents;
        bool fits;
    } cases[] = {
        {"extents with a hole between", {{0, 10}, {50, 50}}, true},
        {"the last byte of the container", {{99, 1}}, true},
        {"touching extents", {{10, 10}, {0, 10}}, true},
        {"one byte past the end", {{50, 51}}, false},
        {"an offset past the end", {{101, 1}}, false},
        {"an end that wraps 64 bits", {{10, UINT64_MAX - 5}}, false},
        {"an offset near 2^64", {{UINT64_MAX, 1}}, false},
        {"overlapping in any order", {{60, 10}, {0, 10}, {55, 10}}, false},
        {"no bytes", {{0, 0}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FsrExtentTable t;
        t.extents = c.extents;
        std::string why;
        EXPECT_EQ(FsrExtentTableFits(t, 100, &why), c.fits) << why;
        // The reason is filled exactly when the table is refused, so callers can rely on an empty
        // string after a fit.
        EXPECT_EQ(why.empty(), c.fits);
    }

    const char bytes[] = "abc";
    std::vector<unsigned char> data = EncodeExtentDataPayload(2, 8192, bytes, 3);
    FsrExtentPiece piece;
    ASSERT_FALSE(DecodeExtentDataPayload(data.data(), data.size(), &piece).IsError());
    EXPECT_EQ(piece.extent, 2u);
    EXPECT_EQ(piece.offset, 8192u);
    // The piece carries a length and no terminator, so the string is built from both.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(piece.data), piece.length), "abc");
    // A payload cut to its prefix holds an extent number and offset but no data, and that is an
    // error.
    EXPECT_TRUE(DecodeExtentDataPayload(data.data(), FSR_EXTENT_DATA_PREFIX, &piece).IsError());
}

// A host restoring a container as extent items: the last extent decides the container's result.
TEST_F(ContainerExtents, ExtentItemResultsUpdateTheirContainerAndTheLastOneChecksIt)
{
    const struct Case {
        const char* what;
        // Fed in one by one. With {0, FCL_ERR_WRITE, 0} the last extent succeeds, but its code is
        // turned into FCL_ERR_FAILED because the container is incomplete.
        std::vector<int> codes;  // of the extents in order, the last one flagged as last
        int lastCodeAfter;
        // Whether the last extent's result counts on its own. It does when that extent itself
        // failed, and its own code is then kept.
        bool lastAccounted;
    } cases[] = {
        {"all three restored", {0, 0, 0}, 0, false},
        {"an earlier extent failed", {0, static_cast<int>(FCL_ERR_WRITE), 0}, static_cast<int>(FCL_ERR_FAILED), false},
        {"the last extent failed after another",
         {static_cast<int>(FCL_ERR_WRITE), 0, static_cast<int>(FCL_ERR_WRITE)},
         static_cast<int>(FCL_ERR_WRITE),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new controller for each case, since records and failure flags would otherwise carry
        // over under the same name "/c".
        FclRestore controller;
        FclRestoreUNIX& companion = *controller.unixCompanion;
        RZFileHeader container = Header("/c", 300);
        companion.AddContainerItem(&container, "/dest/c");
        companion.UpdateContainerItemWithIdxMeta("/c/0", c.codes.size(), 100);
        RZFileHeader extent = Header("/c/0", 100, RZ_FLAG_EXTENT);
        int code = 0;
        bool account = false;
        for (size_t i = 0; i < c.codes.size(); ++i) {
            const bool last = i + 1 == c.codes.size();
            // The update call has no argument for the extent's path or for its being the last, so
            // both are set on the companion beforehand.
            companion.setEBLongRealPath("/c/" + std::to_string(i));
            companion.SetContainerFileLastExtent(last);
            // Reloaded on each pass because the call takes code by reference and may replace it.
            code = c.codes[i];
            controller.HandleRestoreFileUpdateForExtentBasedRestore("/dest/c", code, "", nullptr, "", &extent, account);
        }
        EXPECT_EQ(code, c.lastCodeAfter);
        EXPECT_EQ(account, c.lastAccounted);
        // Set even when all extents succeed, so it is no sign of failure.
        EXPECT_TRUE(controller.extentResultFlag);
        uint64_t processed = 0;
        bool failed = false;
        EXPECT_TRUE(companion.GetProcessedExtentsForExtentPath("/c/0", processed, failed));
        EXPECT_EQ(processed, c.codes.size());

        // The container's own failure is recorded, and it does not count on its own.
        companion.setEBLongRealPath("/c");
        code = static_cast<int>(FCL_ERR_CREATE);
        controller.HandleRestoreFileUpdateForExtentBasedRestore("/dest/c", code, "", nullptr, "", &container, account);
        // In the third case account comes in as true from the last extent, so the call has to
        // clear it and not merely leave it.
        EXPECT_FALSE(account);
        CContainerConfig record;
        ASSERT_FALSE(companion.GetFileExtentContainerConfigs()->Query("/c", record).IsError());
        EXPECT_NE(record.m_resultCode, 0);
    }

    // An extent of a container without a record counts on its own and changes nothing.
    FclRestore controller;
    controller.unixCompanion->setEBLongRealPath("/none/1");
    RZFileHeader extent = Header("/none/1", 100, RZ_FLAG_EXTENT);
    int code = 0;
    bool account = false;
    controller.HandleRestoreFileUpdateForExtentBasedRestore("/none", code, "", nullptr, "", &extent, account);
    // No container was registered for "/none", so there is no record to take the result, and
    // account changes from false to true.
    EXPECT_TRUE(account);
    EXPECT_EQ(code, 0);
    // Without a current object the times of a container need no disk.
    EXPECT_FALSE(controller.UpdateFileTimes("/none").IsError());
}

}  // namespace
