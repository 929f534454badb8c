/*
 * Turns an item's index metadata into the payloads of index-header buffers and back. The encoder
 * lays all records end to end and then cuts that run into pieces without regard to record borders,
 * so one piece may not be readable by itself. The parser therefore only collects bytes while the
 * more flag is set and reads the records once the last piece is in. Between calls it keeps the
 * pieces, the current item number and whether that item was refused, so buffers must be passed in
 * stream order.
 */
#include "restore/codec/index_metadata.h"

#include <algorithm>
#include <cstring>

namespace {

uint16_t Get16(const unsigned char* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The casts come before the shifts because a byte of 0x80 or more, promoted to a signed int, would
// not fit after a shift by 24.
uint32_t Get32(const unsigned char* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void Put16(std::vector<unsigned char>& out, uint16_t v)
{
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

void Put32(std::vector<unsigned char>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

void PutRecord(std::vector<unsigned char>& out, uint16_t kind, uint32_t id, const std::string& value)
{
    Put16(out, kind);
    Put16(out, 0);
    Put32(out, id);
    Put32(out, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// Fills a local object and moves it to `out` at the very end, so refused input leaves `out` as it
// was. Empty data is valid and gives metadata with nothing set.
bool ParseRecords(const std::vector<unsigned char>& data, IdxMetadata::IdxMetaData& out, std::string* error)
{
    IdxMetadata::IdxMetaData md;
    std::optional<std::string> user;
    std::optional<std::string> group;
    size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < FSR_IDX_RECORD_HEADER_SIZE) {
            *error = "index metadata record cut short";
            return false;
        }
        const unsigned char* p = data.data() + at;
        const uint16_t kind = Get16(p);
        const uint32_t id = Get32(p + 4);
        const size_t length = Get32(p + 8);
        at += FSR_IDX_RECORD_HEADER_SIZE;
        // Comparing with the bytes left avoids a sum that could wrap. With 20 bytes of data and
        // one header read, 8 remain, so a length of 9 is refused and 8 is taken.
        if (length > data.size() - at) {
            *error = "index metadata record runs past the metadata";
            return false;
        }
        std::string value(reinterpret_cast<const char*>(data.data() + at), length);
        at += length;
        // Runs before the kind and id are looked at, so the rule also holds for fields that are
        // skipped below.
        if (value.find('\0') != std::string::npos) {
            *error = "index metadata text holds a NUL";
            return false;
        }
        if (kind == FSR_IDX_KIND_ENTRY) {
            md.entries.emplace_back(id, std::move(value));
            continue;
        }
        if (kind != FSR_IDX_KIND_FIELD) {
            *error = "unknown index metadata record kind " + std::to_string(kind);
            return false;
        }
        std::optional<std::string>* field = id == FSR_IDX_FIELD_LONG_PATH      ? &md.longPath
                                            : id == FSR_IDX_FIELD_HADOOP_USER  ? &user
                                            : id == FSR_IDX_FIELD_HADOOP_GROUP ? &group
                                                                               : nullptr;
        if (field == nullptr)
            continue;  // a field of a later version: not ours to read
        if (field->has_value()) {
            *error = "index metadata field " + std::to_string(id) + " given twice";
            return false;
        }
        *field = std::move(value);
    }
    // Checked after the loop since the two records may come in either order. A user without a
    // group is accepted and gets an empty group name.
    if (group && !user) {
        *error = "index metadata has a Hadoop group without its user";
        return false;
    }
    if (user)
        md.hadoopOwner = IdxMetadata::HadoopOwner{*user, group.value_or(std::string())};
    out = std::move(md);
    return true;
}

}  // namespace

const std::string* IdxMetadata::IdxMetaData::entry(uint32_t id) const
{
    for (const auto& [entryId, value] : entries)
        if (entryId == id)
            return &value;
    return nullptr;
}

bool IndexMetaDataHelper::parseBuffer(const ParseBufferParams& params, IdxMetadata::IdxMetaData& out,
                                      std::string* error)
{
    std::string ignored;
    if (error == nullptr)
        error = &ignored;
    if (item_ != params.item) {
        pieces_.clear();  // what an earlier item left unfinished
        item_ = params.item;
        failed_ = false;
    }
    if (failed_) {
        // A piece after a refused one would be read from its middle.
        *error = "the item's index metadata was refused before";
        more_ = false;
        return false;
    }
    const auto fail = [&](const char* why) {
        *error = why;
        pieces_.clear();
        more_ = false;
        failed_ = true;
        return false;
    };
    const auto* p = static_cast<const unsigned char*>(params.payload);
    if (p == nullptr || params.length < FSR_IDX_PREFIX_SIZE)
        return fail("index header shorter than its prefix");
    if (Get32(p) != FSR_IDX_MAGIC || Get16(p + 4) != FSR_IDX_VERSION)
        return fail("index header of an unknown layout");
    const size_t piece = Get32(p + 8);
    if (piece > params.length - FSR_IDX_PREFIX_SIZE)
        return fail("index metadata piece longer than its buffer");
    // `pieces_` never grows past the limit, so the subtraction cannot wrap.
    if (piece > FSR_IDX_MAX_SIZE - pieces_.size())
        return fail("index metadata larger than the restore takes");
    pieces_.insert(pieces_.end(), p + FSR_IDX_PREFIX_SIZE, p + FSR_IDX_PREFIX_SIZE + piece);
    more_ = (Get16(p + 6) & FSR_IDX_FLAG_MORE) != 0;
    if (more_)
        return true;
    std::vector<unsigned char> whole;
    // Emptying the member before parsing means that neither outcome leaves old bytes behind.
    // Another buffer of the same item after a success starts a new set of metadata.
    whole.swap(pieces_);
    if (!ParseRecords(whole, out, error)) {
        failed_ = true;
        return false;
    }
    return true;
}

std::vector<std::vector<unsigned char>> EncodeIndexMetadataPayloads(const IdxMetadata::IdxMetaData& metadata,
                                                                    size_t maxPiece)
{
    std::vector<unsigned char> data;
    if (metadata.longPath)
        PutRecord(data, FSR_IDX_KIND_FIELD, FSR_IDX_FIELD_LONG_PATH, *metadata.longPath);
    if (metadata.hadoopOwner) {
        PutRecord(data, FSR_IDX_KIND_FIELD, FSR_IDX_FIELD_HADOOP_USER, metadata.hadoopOwner->user);
        PutRecord(data, FSR_IDX_KIND_FIELD, FSR_IDX_FIELD_HADOOP_GROUP, metadata.hadoopOwner->group);
    }
    for (const auto& [id, value] : metadata.entries)
        PutRecord(data, FSR_IDX_KIND_ENTRY, id, value);

    // A piece size of 0 would never advance `at`.
    maxPiece = std::max<size_t>(maxPiece, 1);
    std::vector<std::vector<unsigned char>> payloads;
    size_t at = 0;
    // The test comes last so that empty metadata still yields one payload, of length 0. For 25
    // bytes and a `maxPiece` of 10 the pieces are 10, 10 and 5, and only the first two carry the
    // more flag.
    do {
        const size_t piece = std::min(maxPiece, data.size() - at);
        std::vector<unsigned char> out;
        Put32(out, FSR_IDX_MAGIC);
        Put16(out, FSR_IDX_VERSION);
        Put16(out, at + piece < data.size() ? FSR_IDX_FLAG_MORE : 0);
        Put32(out, static_cast<uint32_t>(piece));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + piece));
        payloads.push_back(std::move(out));
        at += piece;
    } while (at < data.size());
    return payloads;
}
