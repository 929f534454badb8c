// Items of Oracle backups carry a name that encodes an Oracle element (a data file, a control
// file...) rather than a path. Their per-item handler decodes it, names the file the item is
// restored to and passes the item's data through unchanged.
#pragma once

#include <functional>
#include <memory>
#include <string>

class EvEvent;
struct RZFileHeader;

// An application's per-item data handler, owned by the factory for one item.
class OvkRestoreHandler {
public:
    virtual ~OvkRestoreHandler() = default;
    virtual bool fromString(const RZFileHeader& header) = 0;
    // The byte count of the data as the handler leaves it.
    virtual long long& writeToDataHandler(const int& handle, void** data, long long& length) = 0;
    virtual int finalizeData(const int& handle, void** data, long long& length) = 0;
    virtual bool finalize(bool ok) { return ok; }
    virtual std::string getActualFileName() const = 0;
    virtual int getType() const = 0;
};

// One element of an Oracle database; a default element has an empty name.
struct OraElement {
    std::string name;
};

// The Oracle database-information layer that decodes item names. It belongs to the Oracle agent,
// which this host does not have: this base decodes nothing (and says so once in the log).
class OraDBInfo {
public:
    virtual ~OraDBInfo() = default;
    virtual OraElement createOraElement(const std::string& itemName, int, int, int);
};

// Tests put their own decoder in place; an empty function restores the base one.
void FsrSetOraDBInfoMaker(std::function<std::unique_ptr<OraDBInfo>()> maker);

class OracleRestoreHandler : public OvkRestoreHandler {
public:
    static constexpr int kType = 2;

    explicit OracleRestoreHandler(EvEvent* event) : event_(event) {}

    // Decodes the element from the header's name; true when it names a file.
    bool fromString(const RZFileHeader& header) override;
    long long& writeToDataHandler(const int& handle, void** data, long long& length) override;
    int finalizeData(const int& handle, void** data, long long& length) override;
    std::string getActualFileName() const override { return element_.name; }
    int getType() const override { return kType; }

private:
    OraElement element_;
    [[maybe_unused]] int reserved_[2] = {0, 0};
    [[maybe_unused]] EvEvent* event_;  // the job's, not owned
    long long written_ = 0;
};
