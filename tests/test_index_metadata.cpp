// The index metadata of an item: what the writer splits into index-header pieces the parser
// joins again, per item, and what cannot be read is refused as a whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restore/codec/index_metadata.h"

namespace {

using Payloads = std::vector<std::vector<unsigned char>>;

IdxMetadata::IdxMetaData Sample()
{
    // The sample holds each form of metadata the tests compare: a path of 306 bytes, so small
    // pieces must split it, both Hadoop names, and three entries. The last entry has an empty
    // value, so a record with no value bytes must survive the trip too.
    IdxMetadata::IdxMetaData md;
    md.longPath = "/data/" + std::string(300, 'p');
    md.hadoopOwner = IdxMetadata::HadoopOwner{"hdfs", "hadoop"};
    md.entries = {{FSR_IDX_ENTRY_NUM_EXTENTS, "12"}, {FSR_IDX_ENTRY_EXTENT_SIZE, "1048576"}, {7, ""}};
    return md;
}

// Feeds `payloads` of `item`; the result of the last, with `out` filled when it completed.
bool Feed(IndexMetaDataHelper& helper, const Payloads& payloads, uint64_t item, IdxMetadata::IdxMetaData& out,
          std::string* error = nullptr)
{
    // Only the last payload's result is kept and a refusal does not stop the loop. A caller that
    // expects failure therefore learns that the final piece was refused as well, not merely an
    // earlier one. With no payloads the result is true and the output is untouched.
    bool ok = true;
    for (const std::vector<unsigned char>& p : payloads)
        ok = helper.parseBuffer({p.data(), p.size(), item}, out, error);
    return ok;
}

TEST(IndexMetadata, PiecesOfOneItemAreJoinedWhateverTheirSize)
{
    const IdxMetadata::IdxMetaData md = Sample();
    // One-byte pieces cut through every record header and value, while a piece of 1 MiB takes the
    // whole sample, so the loop below runs once and the helper must be finished straight away.
    for (size_t piece : {size_t{1}, size_t{5}, size_t{64}, size_t{1 << 20}}) {
        SCOPED_TRACE(piece);
        const Payloads payloads = EncodeIndexMetadataPayloads(md, piece);
        IndexMetaDataHelper helper;
        IdxMetadata::IdxMetaData out;
        for (size_t i = 0; i < payloads.size(); ++i) {
            ASSERT_TRUE(helper.parseBuffer({payloads[i].data(), payloads[i].size(), 1}, out, nullptr));
            // The helper must report an unfinished item after each piece but the last. With three
            // payloads that is true, true, false; with one it is false at once.
            EXPECT_EQ(helper.isMultiBuffer(), i + 1 < payloads.size());
        }
        EXPECT_EQ(out.longPath, md.longPath);
        ASSERT_TRUE(out.hadoopOwner.has_value());
        EXPECT_EQ(out.hadoopOwner->user, "hdfs");
        EXPECT_EQ(out.hadoopOwner->group, "hadoop");
        EXPECT_EQ(out.entries, md.entries);
        // A missing entry is reported as a null pointer, so this is asserted before the value is
        // dereferenced.
        ASSERT_NE(out.entry(FSR_IDX_ENTRY_EXTENT_SIZE), nullptr);
        EXPECT_EQ(*out.entry(FSR_IDX_ENTRY_EXTENT_SIZE), "1048576");
        EXPECT_EQ(out.entry(FSR_IDX_ENTRY_CI_PATH), nullptr);
    }
}

TEST(IndexMetadata, AnUnfinishedItemIsForgottenByTheNext)
{
    IdxMetadata::IdxMetaData first;
    first.longPath = "/first/" + std::string(100, 'f');
    IdxMetadata::IdxMetaData second;
    second.longPath = "/second";
    // The path is 107 bytes long, so pieces of 16 bytes cannot finish it with the first payload
    // and the item stays open.
    const Payloads firstPieces = EncodeIndexMetadataPayloads(first, 16);
    IndexMetaDataHelper helper;
    IdxMetadata::IdxMetaData out;
    ASSERT_TRUE(helper.parseBuffer({firstPieces[0].data(), firstPieces[0].size(), 1}, out, nullptr));
    ASSERT_TRUE(helper.isMultiBuffer());
    // The item number changes from 1 to 2 while pieces of item 1 are still kept. The new number
    // has to discard them, or the second path would be joined to the start of the first.
    ASSERT_TRUE(Feed(helper, EncodeIndexMetadataPayloads(second, 1024), 2, out));
    EXPECT_FALSE(helper.isMultiBuffer());
    EXPECT_EQ(out.longPath, second.longPath);
}

// Records that contradict themselves are refused; a piece after a refused one is never read
// from its middle as if it began the metadata.
TEST(IndexMetadata, MetadataThatCannotBeReadIsRefusedWhole)
{
    // Builds one record by hand, big-endian: two bytes of kind, two zero bytes, four of id, four
    // of value length, then the value. The path "/a" thus gives 12 header bytes and 2 value bytes,
    // 14 in all.
    auto record = [](uint16_t kind, uint32_t id, const std::string& value) {
        std::vector<unsigned char> out = {static_cast<unsigned char>(kind >> 8), static_cast<unsigned char>(kind), 0,
                                          0};
        for (uint32_t v : {id, static_cast<uint32_t>(value.size())})
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<unsigned char>(v >> shift));
        out.insert(out.end(), value.begin(), value.end());
        return out;
    };
    // Puts the 12-byte prefix before the records, its last four bytes being their total size,
    // big-endian. For the 14-byte path record these are 0, 0, 0, 14.
    auto payload = [](const std::vector<unsigned char>& records) {
        std::vector<unsigned char> out = {0x46, 0x53, 0x52, 0x49, 0, 1, 0, 0};
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<unsigned char>(records.size() >> shift));
        out.insert(out.end(), records.begin(), records.end());
        return out;
    };
    auto join = [](std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto path = record(FSR_IDX_KIND_FIELD, FSR_IDX_FIELD_LONG_PATH, "/a");
    std::vector<unsigned char> wrongVersion = payload(path);
    // Byte 5 of the prefix is 1 in a readable payload; changing it alone leaves the records valid,
    // so only the version can cause the refusal.
    wrongVersion[5] = 2;
    struct Case {
        const char* what;
        std::vector<unsigned char> payload;
    };
    // Each case breaks one rule and keeps the rest intact. The shortened header has 7 of its 12
    // bytes, yet the prefix also says 7, so the piece size agrees with the buffer and the record
    // itself must be refused.
    const std::vector<Case> cases = {
        {"a field given twice", payload(join(path, path))},
        {"a Hadoop group without its user", payload(record(FSR_IDX_KIND_FIELD, FSR_IDX_FIELD_HADOOP_GROUP, "g"))},
        {"an unknown record kind", payload(record(9, 1, "x"))},
        {"a record header cut short", payload(std::vector<unsigned char>(path.begin(), path.begin() + 7))},
        {"an unknown version", wrongVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases use item number 1, and a refused item stays refused, so each needs a fresh
        // helper to be judged by its own bytes.
        IndexMetaDataHelper helper;
        IdxMetadata::IdxMetaData out;
        std::string error;
        EXPECT_FALSE(helper.parseBuffer({c.payload.data(), c.payload.size(), 1}, out, &error));
        EXPECT_FALSE(error.empty());
        // No partial result may leak out: in the repeated-field case the first path record is
        // valid by itself, but it must not appear in the output.
        EXPECT_FALSE(out.longPath.has_value());
    }

    // A field of a later version is passed over.
    IndexMetaDataHelper helper;
    IdxMetadata::IdxMetaData out;
    // The unknown field comes first, so the parser must step over its value by the stated length
    // to find the path. An unknown field id is tolerated, unlike the unknown record kind among the
    // cases above.
    const std::vector<unsigned char> later = payload(join(record(FSR_IDX_KIND_FIELD, 99, "new"), path));
    ASSERT_TRUE(helper.parseBuffer({later.data(), later.size(), 1}, out, nullptr));
    EXPECT_EQ(out.longPath, std::optional<std::string>("/a"));

    // The first piece is refused: the rest of that item is too, the next item is read again.
    IdxMetadata::IdxMetaData md;
    md.longPath = "/" + std::string(40, 'x');
    Payloads pieces = EncodeIndexMetadataPayloads(md, 10);
    pieces[0][4] = 9;  // unknown layout
    EXPECT_FALSE(Feed(helper, pieces, 5, out));
    EXPECT_FALSE(helper.isMultiBuffer());
    const Payloads whole = EncodeIndexMetadataPayloads(md, 1024);
    // The same metadata, now whole and readable, is still refused under number 5, because the
    // helper remembers the refused item. Only the change to number 6 lets it read again.
    EXPECT_FALSE(Feed(helper, whole, 5, out));
    ASSERT_TRUE(Feed(helper, whole, 6, out));
    EXPECT_EQ(out.longPath, md.longPath);
}

}  // namespace
