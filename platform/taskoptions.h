// The job's task options and XML option messages.
//
// Task options come from the INI file that "Platform"/"TaskOptionsFile" names (see
// docs/settings.md): section = category number in decimal for the scheduler's options, section
// "rst" for the properties of the job's task; key = option or property number in decimal (hex with
// 0x is accepted too). A missing file, section or key means "unset": the caller keeps its default.
// The file is reread when its modification time changes, so a peer may write it before the job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class SchedularInterfaceNet {
public:
    SchedularInterfaceNet() = default;

    // True when the option exists and reads as a boolean (1/0, true/false, yes/no, on/off).
    bool GetTaskOptionBoolean(int64_t jobId, int category, bool& out, int number);
    bool GetTaskOptionBoolean(int64_t jobId, int category, bool* out, int number)
    {
        return out && GetTaskOptionBoolean(jobId, category, *out, number);
    }
    // Fills `buffer` (terminated, cut to size-1); an empty buffer means unset. The text option of a
    // category is its number 0 unless the caller names another. True when found.
    bool GetTaskOptionString(int64_t jobId, int category, char* buffer, size_t size, int number = 0);

    void clearErrors()
    {
        errorCode_ = 0;
        errorText_.clear();
    }
    int getErrorCode() const { return errorCode_; }
    const std::string& getErrorText() const { return errorText_; }

private:
    int errorCode_ = 0;
    std::string errorText_;
};

// The job's task: properties of section "rst" (key "xml" holds the job's XML options). A list
// property N is key "N" followed by "N.1", "N.2", ... All readers return 0 on success and leave
// `out` unchanged otherwise.
class EvTask {
public:
    explicit EvTask(int64_t jobId, int reserved = 0, void* context = nullptr, bool flag = false,
                    bool fetchContent = false);
    virtual ~EvTask() = default;

    int64_t getJobId() const { return jobId_; }
    int getOptionBool(uint32_t propertyId, bool& out, void* reserved = nullptr);
    int getOptionInt(uint32_t propertyId, int64_t& out, void* reserved = nullptr);
    int getOptionInt(uint32_t propertyId, int& out, void* reserved = nullptr);
    int getOptionString(uint32_t propertyId, std::string& out, void* reserved = nullptr);
    int getOptionString(uint32_t propertyId, std::vector<std::string>& out, void* reserved = nullptr);
    int getOptionString(uint32_t propertyId, std::list<std::string>& out, void* reserved = nullptr);
    int getXMLOptions(std::string& out);

protected:
    // The raw text of a property of section "rst", by name.
    bool lookup(const std::string& key, std::string& out) const;
    // The option `key` as a number; false when unset or not a number (out untouched).
    bool lookupNumber(const std::string& key, int64_t& out) const;
    bool lookupId(uint32_t propertyId, std::string& out) const;
    int64_t jobId_;
};

// The restore task: also keys AppTypeId, SourceClientId, ToTime and DestinationInstanceId.
class EvRstTask : public EvTask {
public:
    explicit EvRstTask(int64_t jobId, int reserved = 0, void* context = nullptr, bool flag = false,
                       bool fetchContent = false)
        : EvTask(jobId, reserved, context, flag, fetchContent)
    {
    }

    int getAppTypeId(uint64_t& out, void* reserved = nullptr);
    int getSourceClientId(uint64_t& out, void* reserved = nullptr);
    int getToTime(int64_t& out, void* reserved = nullptr);
    int getDestinationInstanceId(uint64_t& out, void* reserved = nullptr);
};

// The administrative task of the job (same properties).
class EvAdmTask : public EvTask {
public:
    explicit EvAdmTask(int64_t jobId, int reserved = 0, void* context = nullptr, bool flag = false,
                       bool fetchContent = false)
        : EvTask(jobId, reserved, context, flag, fetchContent)
    {
    }
};

// A decoded XML message whose fields are read by number. The XML form is
//   <message><f1>text</f1><f2><f1>nested</f1></f2><f3>a</f3><f3>b</f3></message>
// (any root name; a field with child fields is a nested message; a repeated field is a list).
class CNMessageBase {
public:
    CNMessageBase();
    virtual ~CNMessageBase();
    CNMessageBase(const CNMessageBase& other);
    CNMessageBase& operator=(const CNMessageBase& other);

    // 0 = decoded. Replaces the message's content.
    int unserialize(const std::string& xml);

    bool has(int field) const;
    // 0 = found (first occurrence for a list).
    int getstring(int field, std::string& out) const;
    int getint(int field, int64_t& out) const;
    int getuint(int field, uint64_t& out) const;
    int getbool(int field, bool& out) const;
    int getmessage(int field, CNMessageBase& out) const;
    int getstringlist(int field, std::vector<std::string>& out) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace TMMsg {
class JobOption : public CNMessageBase {};
// Field 1 source path, field 2 destination path.
class MapFilePath : public CNMessageBase {};
}  // namespace TMMsg

namespace Ovk {
class BlockLevelMountInfo : public CNMessageBase {};
}  // namespace Ovk

class XMLDecoder {
public:
    // 0 = ready.
    int initialize() { return 0; }
    // 0 = decoded into `message`.
    int unSerialize(CNMessageBase& message, const std::string& xml, void* reserved = nullptr);
    int unSerialize(CNMessageBase* message, const std::string& xml, void* reserved = nullptr)
    {
        return message ? unSerialize(*message, xml, reserved) : -1;
    }
};

// Tests: forget the cached task-options file so the next read loads it again.
void FsrTaskOptionsReloadForTests();
