// The Solr index database of Solr restores. Item names of such a job are dummy paths that the
// index translates into real file paths; single-node indexes also take metadata files back. The
// index classes belong to the Solr agent, which this host does not have: the base library makes
// no index object (and says so), so a Solr job fails at its set-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/errors.h"

class WQJobCtrlClient;

class IDBBackup {
public:
    virtual ~IDBBackup() = default;
    // The real path of an item restored in place; `excluded` when the item is not to be restored.
    virtual CYvError GetInplaceRestorePath(const std::string& dummyPath, std::string& path, bool& excluded) = 0;
    // The real path of an item restored below `destDir`.
    virtual CYvError GetOutOfPlaceRestorePath(const std::string& dummyPath, const std::string& destDir,
                                              std::string& path, bool& excluded) = 0;
};

class CSolrCloudApi : public IDBBackup {
public:
    virtual void SetNodeHostName(const std::string& host) = 0;
    // Reads what an in-place restore needs about the collections from the job's results directory.
    virtual CYvError PopulateCollectionsInfo(const std::string& resultsDir) = 0;
};

class CSolrIndexApi : public IDBBackup {
public:
    // Feeds an index metadata file, restored at `path`, back into the index.
    virtual CYvError UpdateMetadataFromFile(const std::string& path, bool inPlace) = 0;
};

// Kinds of dummy paths the parsers answer.
constexpr int kSolrMetadataFileKind = 3;  // a single-node index's metadata file
constexpr int kSolrCloudIndexFileKind = 4;

// The Solr agent's constructors and dummy-path parsers.
class FsrSolrLibrary {
public:
    virtual ~FsrSolrLibrary() = default;
    // Null when the object cannot be made.
    virtual std::shared_ptr<CSolrCloudApi> MakeCloudApi(uint64_t clientId, WQJobCtrlClient* jobControl);
    virtual std::shared_ptr<CSolrIndexApi> MakeIndexApi(uint64_t clientId, WQJobCtrlClient* jobControl);
    virtual CYvError ParseCloudDummyFilePath(const std::string& name, int& kind, bool& excluded);
    virtual CYvError ParseDummyFilePath(const std::string& name, int& kind, bool& excluded);
};

// Tests put their own library in place; an empty function restores the base one.
void FsrSetSolrLibraryMaker(std::function<std::unique_ptr<FsrSolrLibrary>()> maker);
std::unique_ptr<FsrSolrLibrary> FsrMakeSolrLibrary();
