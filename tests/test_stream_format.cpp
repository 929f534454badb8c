/*
 * Builds small directory trees and hand-made buffers, writes them as archive files and checks what
 * reads back. StreamTree prepares the source tree, WriteArchive turns it into an archive and loads
 * its buffers, and Replay folds those buffers into items again so that they can be compared with
 * the source. Other tests use the index, the cursor and the single encoders and decoders directly.
 * Damaged, cut and oversized input must give an error and never a read beyond the data. Fields are
 * stored big-endian, which matters wherever a test patches or reads raw bytes.
 */
#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "restore/codec/archive_file.h"
#include "restore/codec/format.h"
#include "restore/codec/stream_writer.h"

namespace fs = std::filesystem;

namespace {

// Owns one fresh directory and removes it with its contents. If the directory cannot be created,
// path() is empty and the destructor removes nothing.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "fsr-streamfmt-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's own writable
        // buffer; on success p points into tmpl, and the name is copied out before tmpl goes.
        char* p = ::mkdtemp(tmpl.data());
        if (p)
            path_ = p;
    }
    ~TempDir()
    {
        // The error_code form of remove_all reports a failure instead of throwing, since an
        // exception leaving a destructor would end the program.
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& text)
{
    // The stream is a temporary, closed and flushed at the end of this statement, so the next line
    // of a caller can read the file. An existing file is truncated first.
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One item as read back from the stream.
struct Item {
    RZFileHeader header;
    bool hasPreHeader = false;
    FSRPreHeader preHeader{};
    std::vector<FsrOptHeader> opts;
    std::string contents;  // data with holes filled by zeros
    uint64_t holeBytes = 0;
    uint32_t endType = 0;
};

// Replays a whole archive file the way the restore walks it.
std::map<std::string, Item> Replay(const std::vector<FsrBuffer>& buffers, std::vector<std::string>* order)
{
    // The loop keeps one open item. A pre-header waits in `pending` until the next file header
    // claims it; option headers, data and holes then add to `cur`, and the end buffer files it
    // under its name. Buffer types without a case are passed over, including the final
    // PL_FS_CLOSE_AFILE.
    std::map<std::string, Item> items;
    Item cur;
    bool open = false;
    FSRPreHeader pending{};
    bool havePending = false;
    for (const FsrBuffer& b : buffers) {
        FsrBufferView v = b.view();
        switch (b.type()) {
        case PL_FS_PREHDR: {
            EXPECT_FALSE(DecodePreHeaderPayload(v, &pending).IsError());
            havePending = true;
            // True when no bit other than PREHDR_FLAG_HLINK is set. The first name of a group also
            // carries PREHDR_FLAG_HLINK_FIRST, so it fails this test and waits for its file
            // header, whereas a later name has no header of its own and is recorded at once.
            if ((pending.flags & ~PREHDR_FLAG_HLINK) == 0) {  // another name of the open group
                Item link;
                link.hasPreHeader = true;
                link.preHeader = pending;
                items[pending.linkName] = link;
                order->push_back(std::string("link:") + pending.linkName);
                havePending = false;
            }
            break;
        }
        case PL_FS_HDR:
            cur = Item();
            EXPECT_FALSE(DecodeFileHeaderPayload(v, &cur.header).IsError());
            cur.hasPreHeader = havePending;
            // Copied even when no pre-header is waiting, in which case it holds an older one.
            // hasPreHeader says whether the copy belongs to this item.
            cur.preHeader = pending;
            havePending = false;
            open = true;
            break;
        case PL_FS_OPT_HDR: {
            FsrOptHeader opt;
            EXPECT_FALSE(DecodeOptHeaderPayload(b.payload(), b.payloadLength(), &opt).IsError());
            cur.opts.push_back(opt);
            break;
        }
        case PL_DATA:
            EXPECT_LE(b.payloadLength(), FSR_MAX_DATA_PAYLOAD);
            cur.contents.append(reinterpret_cast<const char*>(b.payload()), b.payloadLength());
            break;
        case PL_HOLE: {
            FsrHole h;
            EXPECT_FALSE(DecodeHolePayload(v, &h).IsError());
            // Data and holes must follow each other without gap or overlap. After 4096 bytes of
            // data, for example, the next hole has to start at offset 4096. That is why appending
            // zeros rebuilds the file exactly.
            EXPECT_EQ(h.offset, cur.contents.size());
            cur.contents.append(h.length, '\0');
            cur.holeBytes += h.length;
            break;
        }
        case PL_FS_EOF:
        case PL_FS_BAD_FILE:
            EXPECT_TRUE(open);
            cur.endType = b.type();
            // The item is stored by copy, and `cur` keeps its contents until the next file header
            // resets it. A later item with the same name replaces the earlier one in the map,
            // while `order` keeps both.
            items[cur.header.h_filename] = cur;
            order->push_back(cur.header.h_filename);
            open = false;
            break;
        default:
            break;
        }
    }
    return items;
}

bool SupportsHoles(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    // A file has an implicit hole at its end, so a file system that does not report holes answers
    // with the file size. Only a smaller offset shows a real hole. A failed seek gives -1 and
    // counts as no support.
    off_t data = ::lseek(fd, 0, SEEK_HOLE);
    ::close(fd);
    return data >= 0 && data < static_cast<off_t>(fs::file_size(path));
}

// A small real tree: directories, a multi-buffer file, a sparse file, a symbolic link, two hard
// links, a FIFO, an extended attribute and an ACL where the file system allows them.
class StreamTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path().empty());
        src_ = tmp_.path() + "/src";
        archive_ = tmp_.path() + "/archive";
        fs::create_directories(src_ + "/a/deep");
        fs::create_directories(src_ + "/b");
        WriteFile(src_ + "/a/small.txt", "hello");
        // This makes 200000 bytes, three full 64 KiB stretches and a remainder, so the data does
        // not end on a round boundary.
        big_.resize(3 * 65536 + 3392);
        // i * 7 alone repeats every 256 bytes, and swapped 64 KiB chunks would look the same. The
        // i / 251 term shifts the pattern: 65536 / 251 is 261, which is 5 modulo 256, so equal
        // places in neighbouring chunks differ.
        for (size_t i = 0; i < big_.size(); ++i)
            big_[i] = static_cast<char>(i * 7 + i / 251);
        WriteFile(src_ + "/a/big.bin", big_);
        {
            int fd = ::open((src_ + "/b/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            std::string block(4096, 's');
            ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), 4096);
            // The second block starts at 1 MiB, which leaves a gap after the first one. Extending
            // the file to 2 MiB adds a hole with no data behind it, a case a writer that looks
            // only between data ranges would lose.
            ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 1 << 20), 4096);
            ASSERT_EQ(::ftruncate(fd, 2 << 20), 0);  // ends in a hole
            ::close(fd);
        }
        ASSERT_EQ(::symlink("a/small.txt", (src_ + "/link").c_str()), 0);
        WriteFile(src_ + "/a/hl1", "linked data");
        ASSERT_EQ(::link((src_ + "/a/hl1").c_str(), (src_ + "/b/hl2").c_str()), 0);
        ASSERT_EQ(::mkfifo((src_ + "/fifo").c_str(), 0640), 0);
        // Not every file system takes user attributes or ACLs, so the outcome is recorded rather
        // than asserted, and the tests check only what could be set. The length 2 stores "v1"
        // without a terminating zero.
        haveXattr_ = ::setxattr((src_ + "/a/small.txt").c_str(), "user.fsrtest", "v1", 2, 0) == 0;
        // An ACL with a named user must also have a mask entry, or the system refuses it as
        // invalid; hence the m:: part.
        acl_t acl = acl_from_text("u::rw-,u:12345:r--,g::r--,m::r--,o::---");
        haveAcl_ = acl != nullptr && acl_set_file((src_ + "/a/small.txt").c_str(), ACL_TYPE_ACCESS, acl) == 0;
        if (acl)
            acl_free(acl);
        haveHoles_ = SupportsHoles(src_ + "/b/sparse");
        {
            int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(sock, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::string name = src_ + "/sock";
            // The name must be strictly shorter than sun_path, because the copy below takes one
            // byte more than size() for the terminating zero.
            ASSERT_LT(name.size(), sizeof addr.sun_path);
            std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
            // Binding creates the socket node in the tree, and the node stays after the descriptor
            // is closed. That is all the test needs; nothing listens on it.
            ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ::close(sock);
        }
        // Device nodes need root; without it the tree simply has none.
        haveDevice_ = ::geteuid() == 0 && ::mknod((src_ + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
        // The expected walk goes by name within each directory and visits a directory before its
        // contents. At the top level "dev" falls between "b" and "fifo", which is why it is added
        // conditionally between the two parts.
        order_ = {
            src_,        src_ + "/a",     src_ + "/a/big.bin", src_ + "/a/deep", src_ + "/a/hl1", src_ + "/a/small.txt",
            src_ + "/b", src_ + "/b/hl2", src_ + "/b/sparse"};
        if (haveDevice_)
            order_.push_back(src_ + "/dev");
        for (const char* n : {"/fifo", "/link", "/sock"})
            order_.push_back(src_ + n);
    }

    void WriteArchive(FsrStreamWriterOptions options = {})
    {
        FsrArchiveFileWriter out;
        ASSERT_FALSE(out.Open(archive_, 7).IsError());
        FsrStreamWriter writer(out, options);
        ASSERT_FALSE(writer.WriteTree(src_).IsError());
        // The writer has to be closed before the reader opens the same archive, as the closing
        // step completes the files. Both sides name the archive by the same id, 7.
        ASSERT_FALSE(out.Close().IsError());
        EXPECT_EQ(writer.stats().skipped, 0u);
        EXPECT_EQ(writer.stats().badFiles, 0u);
        ASSERT_FALSE(reader_.Open(archive_, 7).IsError());
        ASSERT_FALSE(reader_.ReadAll(&buffers_).IsError());
    }

    TempDir tmp_;
    std::string src_, archive_, big_;
    bool haveXattr_ = false, haveAcl_ = false, haveHoles_ = false, haveDevice_ = false;
    std::vector<std::string> order_;  // expected walk order
    FsrArchiveFileReader reader_;
    std::vector<FsrBuffer> buffers_;
};

TEST_F(StreamTree, ItemsReadBackWithHeadersDataAndHoles)
{
    WriteArchive();
    // A failed ASSERT inside WriteArchive returns only from that helper, so this check stops the
    // test before back() is called on an empty vector.
    ASSERT_FALSE(buffers_.empty());
    EXPECT_EQ(buffers_.back().type(), PL_FS_CLOSE_AFILE);
    for (size_t i = 0; i < buffers_.size(); ++i) {
        // Sequence numbers start at 0 and rise by one with each buffer, across item boundaries
        // too.
        EXPECT_EQ(buffers_[i].header.sequence, i);
        EXPECT_EQ(buffers_[i].header.archiveId, 7u);
    }

    std::vector<std::string> order;
    std::map<std::string, Item> items = Replay(buffers_, &order);
    EXPECT_EQ(order, order_);

    const Item& dir = items[src_ + "/a"];
    EXPECT_EQ(dir.header.fileType(), RZ_MODE_DIR);
    EXPECT_EQ(dir.header.h_platform, RZ_PLATFORM_UNIX);
    // The stored name length includes the terminating zero.
    EXPECT_EQ(dir.header.h_namelen, (src_ + "/a").size() + 1);

    const Item& big = items[src_ + "/a/big.bin"];
    EXPECT_EQ(big.header.fileType(), RZ_MODE_REG);
    EXPECT_EQ(big.header.h_size, big_.size());
    EXPECT_EQ(big.contents, big_);
    EXPECT_EQ(big.endType, PL_FS_EOF);

    const Item& sparse = items[src_ + "/b/sparse"];
    EXPECT_EQ(sparse.contents, ReadFile(src_ + "/b/sparse"));
    if (haveHoles_) {
        // The holes can be at most 2 MiB less the two written blocks of 4096 bytes. A further
        // 65536 bytes per block are allowed for file systems that allocate in larger units, which
        // leaves 1957888 bytes as the minimum.
        EXPECT_GE(sparse.holeBytes, (2u << 20) - 2 * 4096 - 2 * 65536);
    }

    const Item& link = items[src_ + "/link"];
    EXPECT_EQ(link.header.fileType(), RZ_MODE_LNK);
    // The target text of a symbolic link travels as the item's data, exactly as it was given to
    // symlink() and not resolved.
    EXPECT_EQ(link.contents, "a/small.txt");
    EXPECT_TRUE(link.opts.empty());

    const Item& hl1 = items[src_ + "/a/hl1"];
    const Item& hl2 = items[src_ + "/b/hl2"];
    EXPECT_EQ(hl1.header.h_nlink, 2u);
    EXPECT_EQ(hl1.header.inode(), hl2.header.inode());
    EXPECT_EQ(hl1.header.h_dev, hl2.header.h_dev);
    EXPECT_EQ(hl2.contents, "linked data");  // every name carries the data in this form
    EXPECT_FALSE(hl1.hasPreHeader);

    const Item& fifo = items[src_ + "/fifo"];
    EXPECT_EQ(fifo.header.fileType(), RZ_MODE_FIFO);
    EXPECT_TRUE(fifo.contents.empty());

    EXPECT_EQ(items[src_ + "/sock"].header.fileType(), RZ_MODE_SOCK);
    if (haveDevice_) {
        const Item& dev = items[src_ + "/dev"];
        EXPECT_EQ(dev.header.fileType(), RZ_MODE_CHR);
        EXPECT_EQ(dev.header.h_rdev, makedev(1, 3));
        EXPECT_TRUE(dev.contents.empty());
    }

    const Item& small = items[src_ + "/a/small.txt"];
    EXPECT_EQ(small.contents, "hello");
    if (haveXattr_ || haveAcl_) {
        ASSERT_EQ(small.opts.size(), 1u);
        const FsrOptHeader& opt = small.opts[0];
        if (haveXattr_) {
            ASSERT_EQ(opt.xattrs.size(), 1u);
            EXPECT_EQ(opt.xattrs[0].name, "user.fsrtest");
            EXPECT_EQ(std::string(opt.xattrs[0].value.begin(), opt.xattrs[0].value.end()), "v1");
        }
        if (haveAcl_) {
            // The entry as set by the text "u:12345:r--": a named user, permission 4 for read, and
            // the user id.
            FsrAclEntry named{FSR_ACL_TAG_USER, 4, 12345};
            EXPECT_NE(std::find(opt.accessAcl.begin(), opt.accessAcl.end(), named), opt.accessAcl.end());
        }
    }
    EXPECT_TRUE(items[src_ + "/a/big.bin"].opts.empty()) << "a trivial ACL is not carried";
}

TEST_F(StreamTree, IndexLocatesEveryItem)
{
    WriteArchive();
    ASSERT_EQ(reader_.items().size(), order_.size());
    // Items lie back to back from offset 0, so the start of each must equal the end of the one
    // before. A gap or an overlap in the index shows at the first entry it affects.
    uint64_t expectedOffset = 0;
    for (const FsrIndexEntry& e : reader_.items()) {
        EXPECT_EQ(e.offset, expectedOffset) << e.path;
        std::vector<FsrBuffer> item;
        uint64_t next = 0;
        ASSERT_FALSE(reader_.ReadItem(e.offset, &item, &next).IsError()) << e.path;
        EXPECT_EQ(next, e.end) << e.path;
        ASSERT_EQ(item.front().type(), PL_FS_HDR);
        EXPECT_TRUE(item.front().header.flags & FSR_BUF_FLAG_ITEM_START);
        EXPECT_EQ(item.back().type(), PL_FS_EOF);
        RZFileHeader h;
        ASSERT_FALSE(DecodeFileHeaderPayload(item.front().view(), &h).IsError());
        EXPECT_EQ(e.path, h.h_filename);
        EXPECT_EQ(e.size, h.h_size);
        EXPECT_EQ(e.mtime, h.h_mtime);
        expectedOffset = e.end;
    }
    // Entry 0 is the root of the tree and entry 1 its first subdirectory, following the walk
    // order.
    EXPECT_TRUE(reader_.items()[1].flags & FSR_INDEX_DIR);
    const FsrIndexEntry* sparse = nullptr;
    for (const FsrIndexEntry& e : reader_.items())
        if (e.path == src_ + "/b/sparse")
            sparse = &e;
    ASSERT_NE(sparse, nullptr);
    if (haveHoles_) {
        EXPECT_TRUE(sparse->flags & FSR_INDEX_SPARSE);
    }
}

TEST_F(StreamTree, HardLinkGroupsSendLaterNamesAsPreHeaders)
{
    FsrStreamWriterOptions options;
    options.hardLinkGroups = true;
    WriteArchive(options);
    std::vector<std::string> order;
    std::map<std::string, Item> items = Replay(buffers_, &order);
    auto primary = std::find(order.begin(), order.end(), src_ + "/a/hl1");
    ASSERT_NE(primary, order.end());
    // Checked before *(primary + 1) is read, since the primary could be the last element.
    ASSERT_NE(primary + 1, order.end());
    EXPECT_EQ(*(primary + 1), "link:" + src_ + "/b/hl2") << "the secondary must follow its primary";
    EXPECT_EQ(std::count(order.begin(), order.end(), src_ + "/b/hl2"), 0);
    const Item& hl1 = items[src_ + "/a/hl1"];
    ASSERT_TRUE(hl1.hasPreHeader);
    // The first name carries both bits, which is how Replay tells it from a later name.
    EXPECT_EQ(hl1.preHeader.flags, PREHDR_FLAG_HLINK | PREHDR_FLAG_HLINK_FIRST);
    EXPECT_STREQ(hl1.preHeader.linkName, (src_ + "/a/hl1").c_str());

    const FsrIndexEntry* secondary = nullptr;
    for (const FsrIndexEntry& e : reader_.items())
        if (e.path == src_ + "/b/hl2")
            secondary = &e;
    ASSERT_NE(secondary, nullptr);
    EXPECT_TRUE(secondary->flags & FSR_INDEX_HL_SECONDARY);
    std::vector<FsrBuffer> item;
    ASSERT_FALSE(reader_.ReadItem(secondary->offset, &item).IsError());
    // The index entry of a later name leads to the pre-header alone. The data has to be found
    // through the first name of its group.
    ASSERT_EQ(item.size(), 1u);
    EXPECT_EQ(item[0].type(), PL_FS_PREHDR);
}

// The carrier form: a multiply-linked file is one item under a staging name, its names in
// PL_FS_OPT_HDR2 buffers before its data; the index knows it by its first name.
TEST_F(StreamTree, HardLinkCarriersSendTheFileOnceWithItsNames)
{
    FsrStreamWriterOptions options;
    options.hardLinkCarriers = true;
    WriteArchive(options);
    const FsrIndexEntry* carrier = nullptr;
    for (const FsrIndexEntry& e : reader_.items()) {
        EXPECT_NE(e.path, src_ + "/b/hl2") << "a later name is no item of its own";
        if (e.path == src_ + "/a/hl1")
            carrier = &e;
    }
    ASSERT_NE(carrier, nullptr);
    EXPECT_TRUE(carrier->flags & FSR_INDEX_HL_CARRIER);
    std::vector<FsrBuffer> item;
    ASSERT_FALSE(reader_.ReadItem(carrier->offset, &item).IsError());
    // Guards the fixed positions read below: the file header, one buffer for each of the two
    // names, and the first data buffer.
    ASSERT_GE(item.size(), 4u);
    RZFileHeader h;
    ASSERT_FALSE(DecodeFileHeaderPayload(item[0].view(), &h).IsError());
    // rfind with position 0 can match only at the very start, so a result of 0 means that the name
    // begins with the prefix.
    EXPECT_EQ(std::string(h.h_filename).rfind(FSR_HARDLINK_STAGING_PREFIX, 0), 0u) << h.h_filename;
    std::vector<std::string> names;
    for (const FsrBuffer& b : item)
        if (b.type() == PL_FS_OPT_HDR2)
            names.emplace_back(reinterpret_cast<const char*>(b.view().payload()), b.view().payloadLength());
    EXPECT_EQ(names, (std::vector<std::string>{src_ + "/a/hl1", src_ + "/b/hl2"}));
    EXPECT_EQ(item[1].type(), PL_FS_OPT_HDR2);
    EXPECT_EQ(item[2].type(), PL_FS_OPT_HDR2);
    EXPECT_EQ(item[3].type(), PL_DATA);
    EXPECT_EQ(item.back().type(), PL_FS_EOF);
}

// The cursor returns views into its own memory rather than copies. They must stay valid until a
// call to Next has to read the file again, and NextNeedsRead announces that beforehand, so a
// caller knows when to finish with its views.
TEST_F(StreamTree, CursorHandsOutEveryBufferInPlaceAndKeepsThemUntilItReads)
{
    WriteArchive();
    struct Case {
        const char* what;
        size_t readAhead;
    };
    const Case cases[] = {
        {"one buffer a read", 0},
        {"read-ahead shorter than most buffers", 1000},
        {"the usual read-ahead, the whole file in one read", FsrArchiveCursor::kReadAhead},
    };
    for (const Case& c : cases) {
        FsrArchiveCursor cursor(reader_, c.readAhead);
        // The views since the last read: none of them may have been overwritten.
        std::vector<std::pair<FsrBufferView, size_t>> held;
        size_t reads = 0;
        for (size_t i = 0; i < buffers_.size(); ++i) {
            ASSERT_EQ(cursor.offset(), buffers_[i].offset) << c.what;
            // The held views are compared now, at the last moment they are promised to be valid,
            // and then dropped, because the coming read may reuse their memory.
            if (cursor.NextNeedsRead()) {
                for (const auto& [view, index] : held)
                    ASSERT_EQ(0, std::memcmp(view.buffer, buffers_[index].bytes.data(), view.length)) << c.what;
                held.clear();
                ++reads;
            }
            FsrBufferView view;
            ASSERT_FALSE(cursor.Next(&view).IsError()) << c.what << ", buffer " << i;
            ASSERT_EQ(view.length, buffers_[i].bytes.size()) << c.what;
            ASSERT_EQ(0, std::memcmp(view.buffer, buffers_[i].bytes.data(), view.length)) << c.what;
            EXPECT_EQ(view.header.type, buffers_[i].type());
            held.emplace_back(view, i);
        }
        EXPECT_EQ(cursor.offset(), reader_.size());
        EXPECT_TRUE(cursor.NextNeedsRead());
        FsrBufferView view;
        EXPECT_TRUE(cursor.Next(&view).IsError()) << c.what << ": nothing after the end";
        // With the usual read-ahead the whole test archive comes in at once. With the smaller
        // sizes the number of reads is bounded only from below, since several short buffers, such
        // as an end buffer without payload, can fit into one read.
        if (c.readAhead == FsrArchiveCursor::kReadAhead) {
            EXPECT_EQ(reads, 1u);
            // A seek back into the window reads nothing.
            cursor.Seek(buffers_[2].offset);
            EXPECT_FALSE(cursor.NextNeedsRead());
            ASSERT_FALSE(cursor.Next(&view).IsError());
            EXPECT_EQ(view.header.sequence, 2u);
        } else {
            EXPECT_GT(reads, buffers_.size() / 2) << c.what;
        }
    }

    // A damaged buffer inside the window is refused without moving on; the one before it and its
    // view stay good.
    size_t bad = 0;
    // Finds the first data buffer. It must not be buffer 0, because the checks at the end compare
    // against the buffer before it.
    while (bad < buffers_.size() && buffers_[bad].type() != PL_DATA)
        ++bad;
    ASSERT_LT(bad, buffers_.size());
    ASSERT_GT(bad, 0u);
    std::string bytes = ReadFile(FsrArchiveFilePath(archive_, 7));
    // One bit of the payload is changed and the header is left alone, so lengths and positions
    // still fit and the payload checksum has to catch it.
    bytes[buffers_[bad].offset + FSR_PIPELINE_HEADER_SIZE] ^= 0x01;
    const std::string damaged = tmp_.path() + "/damaged.afile";
    WriteFile(damaged, bytes);
    FsrArchiveFileReader r;
    ASSERT_FALSE(r.OpenFiles(damaged, "").IsError());
    FsrArchiveCursor cursor(r);
    FsrBufferView view;
    for (size_t i = 0; i < bad; ++i)
        ASSERT_FALSE(cursor.Next(&view).IsError());
    EXPECT_TRUE(cursor.Next(&view).IsError());
    // A refused buffer changes neither the position nor the caller's view: the offset still points
    // at the damaged buffer, and `view` still shows the last good one.
    EXPECT_EQ(cursor.offset(), buffers_[bad].offset);
    EXPECT_EQ(0, std::memcmp(view.buffer, buffers_[bad - 1].bytes.data(), view.length));
}

TEST_F(StreamTree, DamagedArchiveFilesGiveErrors)
{
    WriteArchive();
    const std::string good = ReadFile(FsrArchiveFilePath(archive_, 7));
    const std::string damaged = tmp_.path() + "/damaged.afile";
    const uint64_t firstEnd = buffers_[0].bytes.size();

    struct Case {
        const char* what;
        std::string bytes;
    };
    std::vector<Case> cases;
    // The pipeline header is 96 bytes long, so 50 bytes cannot hold one. The next case has a whole
    // header but loses the last 10 bytes of the payload it announces.
    cases.push_back({"cut inside the first header", good.substr(0, 50)});
    cases.push_back({"cut inside the first payload", good.substr(0, firstEnd - 10)});
    std::string flipped = good;
    flipped[FSR_PIPELINE_HEADER_SIZE + 20] ^= 0x40;
    cases.push_back({"payload byte changed", flipped});
    std::string huge = good;
    // The value is converted to big-endian before it is patched in, as the reader will convert it
    // back. The claimed length of nearly 2 GiB has to be compared with the file before anything of
    // that size is read.
    uint32_t len = htobe32(0x7FFFFFF0);
    std::memcpy(huge.data() + 36, &len, 4);
    cases.push_back({"payload length beyond the file", huge});
    std::string moved = good;
    uint64_t off = htobe64(12345);
    std::memcpy(moved.data() + 24, &off, 8);
    cases.push_back({"buffer not where it says", moved});
    // The bytes look random but come from a fixed formula, so a failure can be repeated.
    std::string garbage(5000, '\0');
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
    cases.push_back({"garbage", garbage});

    for (const Case& c : cases) {
        WriteFile(damaged, c.bytes);
        FsrArchiveFileReader r;
        ASSERT_FALSE(r.OpenFiles(damaged, "").IsError()) << c.what;
        std::vector<FsrBuffer> out;
        EXPECT_TRUE(r.ReadAll(&out).IsError()) << c.what;
        std::vector<FsrBuffer> item;
        // The damage in each case lies in the first buffer, so reading just the item at offset 0
        // must fail like reading the whole file.
        EXPECT_TRUE(r.ReadItem(0, &item).IsError()) << c.what;
    }

    // Every cut point: an error or a clean shorter read, never a read past the data.
    for (size_t cut = 0; cut < std::min<size_t>(good.size(), 6000); cut += 13) {
        WriteFile(damaged, good.substr(0, cut));
        FsrArchiveFileReader r;
        ASSERT_FALSE(r.OpenFiles(damaged, "").IsError());
        std::vector<FsrBuffer> out;
        CYvError err = r.ReadAll(&out);
        if (!err.IsError()) {
            uint64_t total = 0;
            for (const FsrBuffer& b : out)
                total += b.bytes.size();
            EXPECT_EQ(total, cut);
        }
    }

    // A damaged index line is refused; a line past the end of a cut archive file is not damaged.
    WriteFile(FsrArchiveIndexPath(archive_, 7), "{\"item\":1,\"path\":\"/x\",\"offset\":0,\"end\":9999\n");
    FsrArchiveFileReader r;
    EXPECT_TRUE(r.Open(archive_, 7).IsError());
    WriteFile(FsrArchiveIndexPath(archive_, 7), "{\"item\":1,\"path\":\"/x\",\"offset\":0,\"end\":99999999}\n");
    // Opening does not compare an entry's end with the size of the archive file; the entry is kept
    // and can still be listed.
    ASSERT_FALSE(r.Open(archive_, 7).IsError());
    EXPECT_EQ(r.items().size(), 1u);
}

}  // namespace

// The payload checksum is the IEEE CRC-32 (as in zlib, gzip and PNG): archives written before
// and after a change of its implementation must stay readable.
TEST(StreamFormat, PayloadChecksumIsTheIeeeCrc32)
{
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t crc;
    };
    const Case cases[] = {
        {"nothing", "", 0x00000000u},
        {"one letter", "a", 0xE8B7BE43u},
        {"the check string", "123456789", 0xCBF43926u},
        {"a sentence", "The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {"32 zero bytes", std::string(32, '\0'), 0x190A55ADu},
        {"32 0xff bytes", std::string(32, '\xff'), 0xFF6CAB0Bu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FsrCrc32(c.bytes.data(), c.bytes.size()), c.crc) << c.what;
    // A null pointer is accepted when the length is 0, so an empty payload needs no special case.
    EXPECT_EQ(FsrCrc32(nullptr, 0), 0u);

    // The checksum a buffer carries is the one of its payload, and a parse checks it.
    std::vector<unsigned char> buf = BuildPipelineBuffer(PL_DATA, "123456789", 9);
    uint32_t stored;
    // The checksum sits at byte 48 of the header. It is copied out with memcpy and then converted
    // from big-endian, and must equal the value of the check string above.
    std::memcpy(&stored, buf.data() + 48, 4);
    EXPECT_EQ(be32toh(stored), 0xCBF43926u);
    buf[FSR_PIPELINE_HEADER_SIZE + 4] ^= 0x01;
    FsrBufferView v;
    EXPECT_TRUE(ParsePipelineBuffer(buf.data(), buf.size(), &v).IsError());
}

TEST(StreamFormat, ParseIsBoundedByTheBuffer)
{
    std::vector<unsigned char> buf = BuildPipelineBuffer(PL_DATA, "abcdef", 6);
    FsrBufferView v;
    ASSERT_FALSE(ParsePipelineBuffer(buf.data(), buf.size(), &v).IsError());
    EXPECT_EQ(v.payloadLength(), 6u);
    EXPECT_EQ(be32toh(*reinterpret_cast<const uint32_t*>(buf.data() + 40)), 6u) << "stored length at 40";
    // The buffer is whole but the caller states one byte less, so the parser must go by the length
    // it is given. The next call gives 95 bytes, one less than a header.
    EXPECT_TRUE(ParsePipelineBuffer(buf.data(), buf.size() - 1, &v).IsError());
    EXPECT_TRUE(ParsePipelineBuffer(buf.data(), 95, &v).IsError());
    EXPECT_TRUE(ParsePipelineBuffer(nullptr, 0, &v).IsError());

    // Payload decoders refuse payloads shorter than their record.
    std::vector<unsigned char> shortHdr = BuildPipelineBuffer(PL_FS_HDR, "x", 1);
    // The one-byte payload is valid as a pipeline buffer, whose parse knows nothing of records.
    // Each decoder must compare the payload length with its own record before reading any field.
    ASSERT_FALSE(ParsePipelineBuffer(shortHdr.data(), shortHdr.size(), &v).IsError());
    RZFileHeader h;
    EXPECT_TRUE(DecodeFileHeaderPayload(v, &h).IsError());
    FSRPreHeader p;
    EXPECT_TRUE(DecodePreHeaderPayload(v, &p).IsError());
    FsrHole hole;
    EXPECT_TRUE(DecodeHolePayload(v, &hole).IsError());
}

TEST(StreamFormat, HoleAndProbePayloadsAreBigEndian)
{
    std::vector<unsigned char> buf =
        BuildPipelineBuffer(PL_HOLE, EncodeHolePayload({0x12345, 0x100000}).data(), FSR_HOLE_PAYLOAD_SIZE);
    // The length comes first and the offset second. 0x12345 is stored as 00 01 23 45;
    // little-endian storage would begin with 45.
    const unsigned char expect[4] = {0x00, 0x01, 0x23, 0x45};
    EXPECT_EQ(std::memcmp(buf.data() + FSR_PIPELINE_HEADER_SIZE, expect, 4), 0) << "length at byte 96";
    FsrBufferView v;
    ASSERT_FALSE(ParsePipelineBuffer(buf.data(), buf.size(), &v).IsError());
    FsrHole hole;
    ASSERT_FALSE(DecodeHolePayload(v, &hole).IsError());
    EXPECT_EQ(hole.length, 0x12345u);
    EXPECT_EQ(hole.offset, 0x100000u);

    // The encoder's result is a temporary that lives until the end of the full statement, so
    // data() stays valid while the buffer is built from it.
    std::vector<unsigned char> probe =
        BuildPipelineBuffer(PL_FS_PROBE_REPLY, EncodeProbeReplyPayload({42, 1}).data(), 16);
    ASSERT_FALSE(ParsePipelineBuffer(probe.data(), probe.size(), &v).IsError());
    FsrProbeReply reply;
    ASSERT_FALSE(DecodeProbeReplyPayload(v, &reply).IsError());
    EXPECT_EQ(reply.token, 42u);
    EXPECT_EQ(reply.flags, 1u);
}

TEST(StreamFormat, OptionHeaderRoundTripAndTruncation)
{
    FsrOptHeader opt;
    opt.accessAcl = {{FSR_ACL_TAG_USER_OBJ, 6, FSR_ACL_NO_QUALIFIER},
                     {FSR_ACL_TAG_USER, 4, 1001},
                     {FSR_ACL_TAG_MASK, 4, FSR_ACL_NO_QUALIFIER}};
    opt.defaultAcl = {{FSR_ACL_TAG_OTHER, 0, FSR_ACL_NO_QUALIFIER}};
    // The second attribute has an empty value, and the round trip must keep it as present but
    // empty instead of dropping it.
    opt.xattrs = {{"user.a", {1, 2, 3}}, {"security.capability", {}}};
    std::vector<unsigned char> payload = EncodeOptHeaderPayload(opt);

    FsrOptHeader back;
    ASSERT_FALSE(DecodeOptHeaderPayload(payload.data(), payload.size(), &back).IsError());
    EXPECT_EQ(back.accessAcl, opt.accessAcl);
    EXPECT_EQ(back.defaultAcl, opt.defaultAcl);
    EXPECT_EQ(back.xattrs, opt.xattrs);
    // The codec receives the data after the 16-byte prefix.
    ASSERT_FALSE(
        DecodeOptHeaderData(payload.data() + FSR_OPTHDR_PREFIX_SIZE, payload.size() - FSR_OPTHDR_PREFIX_SIZE, &back)
            .IsError());
    EXPECT_EQ(back.xattrs, opt.xattrs);

    // Record ends: access ACL (12 + 3 * 8), default ACL (12 + 8), "user.a" (12 + 6 + 3),
    // "security.capability" (12 + 19). A cut anywhere else is an error.
    std::vector<size_t> ends = {36, 56, 77, 108};
    ASSERT_EQ(payload.size() - FSR_OPTHDR_PREFIX_SIZE, ends.back());
    for (size_t cut = 1; cut < ends.back(); ++cut) {
        FsrOptHeader o;
        CYvError err = DecodeOptHeaderData(payload.data() + FSR_OPTHDR_PREFIX_SIZE, cut, &o);
        // A cut at a record end leaves whole records, which decode as a shorter list. The data
        // alone cannot show that something is missing there; the full payload with its prefix can,
        // as the check after the loop shows.
        bool boundary = std::find(ends.begin(), ends.end(), cut) != ends.end();
        EXPECT_EQ(err.IsError(), !boundary) << "cut at " << cut;
    }
    EXPECT_TRUE(DecodeOptHeaderPayload(payload.data(), payload.size() - 1, &back).IsError());
    EXPECT_TRUE(DecodeOptHeaderPayload(payload.data(), 8, &back).IsError());
}

TEST(StreamFormat, HandWrittenHostileItems)
{
    TempDir tmp;
    FsrArchiveFileWriter out;
    ASSERT_FALSE(out.Open(tmp.path(), 3).IsError());
    FsrStreamWriter w(out);

    RZFileHeader h;
    // The name field is cleared as a whole because the strcpy below fills only its beginning, and
    // the header is later encoded again as raw bytes.
    std::memset(h.h_filename, 0, sizeof h.h_filename);
    h.h_mode = 0100644;
    h.h_size = 4;
    std::strcpy(h.h_filename, "/tmp/src/../../etc/passwd");
    ASSERT_FALSE(w.BeginItem(h.h_filename, h).IsError());
    // The name goes through the writer and comes back from the decoder with its ".." segments
    // intact. This layer carries names as they are, so whoever turns one into a path has to deal
    // with such segments.
    ASSERT_FALSE(w.WriteFileHeader(h).IsError());
    ASSERT_FALSE(w.WriteData("evil", 4).IsError());
    ASSERT_FALSE(w.WriteEof().IsError());
    ASSERT_FALSE(w.EndItem().IsError());

    // A header whose name fills all 1028 bytes, written raw, past the writer's own conversion.
    std::vector<unsigned char> raw = EncodeFileHeaderPayload(h);
    // Every byte of the name field becomes 'z', leaving no terminating zero. The decoder must cut
    // the name to 1027 characters to make room for one, as checked by strnlen below.
    std::memset(raw.data() + RZ_FILE_HEADER_FIXED_SIZE, 'z', RZ_FILE_HEADER_NAME_SIZE);
    ASSERT_FALSE(out.BeginItem(FsrIndexEntry{}).IsError());
    ASSERT_FALSE(out.AppendBuffer(PL_FS_HDR, raw).IsError());
    ASSERT_FALSE(out.AppendBuffer(PL_FS_EOF, nullptr, 0).IsError());
    ASSERT_FALSE(out.Close().IsError());

    FsrArchiveFileReader r;
    ASSERT_FALSE(r.Open(tmp.path(), 3).IsError());
    std::vector<FsrBuffer> all;
    ASSERT_FALSE(r.ReadAll(&all).IsError());
    // The six buffers are header, data and end for the first item, header and end for the second,
    // and the closing buffer. That places the two headers at 0 and 3.
    ASSERT_EQ(all.size(), 6u);
    RZFileHeader back;
    ASSERT_FALSE(DecodeFileHeaderPayload(all[0].view(), &back).IsError());
    EXPECT_STREQ(back.h_filename, "/tmp/src/../../etc/passwd");
    ASSERT_FALSE(DecodeFileHeaderPayload(all[3].view(), &back).IsError());
    EXPECT_EQ(strnlen(back.h_filename, sizeof back.h_filename), RZ_FILE_HEADER_NAME_SIZE - 1);
    EXPECT_EQ(all[5].type(), PL_FS_CLOSE_AFILE);
}

TEST(StreamFormat, MkstreamToolWritesArchiveAndIndex)
{
    TempDir tmp;
    fs::create_directories(tmp.path() + "/src/d");
    WriteFile(tmp.path() + "/src/d/f", "abc");
    const std::string out = tmp.path() + "/out.txt";
    const std::string cmd = std::string(FSR_BUILD_DIR "/fsr-mkstream ") + tmp.path() + "/src " + tmp.path() +
                            "/arch --archive-id 42 > " + out + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("archive 42: 3 items, 3 data bytes"), std::string::npos) << ReadFile(out);
    FsrArchiveFileReader r;
    ASSERT_FALSE(r.Open(tmp.path() + "/arch", 42).IsError());
    // The root, the directory "d" and the file "f" make three items, and the three data bytes are
    // the file's "abc".
    ASSERT_EQ(r.items().size(), 3u);
    EXPECT_EQ(r.items()[2].path, tmp.path() + "/src/d/f");
    // The closing buffer has no payload, so it is exactly one pipeline header long and accounts
    // for all that follows the last item.
    EXPECT_EQ(r.items()[2].end + FSR_PIPELINE_HEADER_SIZE, r.size()) << "then only PL_FS_CLOSE_AFILE";

    const std::string bad = std::string(FSR_BUILD_DIR "/fsr-mkstream ") + tmp.path() + "/src > " + out + " 2>&1";
    EXPECT_NE(std::system(bad.c_str()), 0) << "ARCHIVE_DIR is required";
}

TEST(StreamFormat, MissingSourceTreeIsAnError)
{
    TempDir tmp;
    FsrArchiveFileWriter out;
    ASSERT_FALSE(out.Open(tmp.path(), 1).IsError());
    FsrStreamWriter w(out);
    // The caller gets the system's own error code and not just a general failure. The archive
    // writer stays usable after it and can still be closed.
    EXPECT_TRUE(FXErrorUtil::IsErrNo(w.WriteTree(tmp.path() + "/nothing-here"), ENOENT));
    EXPECT_FALSE(out.Close().IsError());
}
