// Regular files of a Solr restore: in an in-place single-node restore, the index's metadata files
// are fed back into the index once written, then removed.
#pragma once

#include "platform/errors.h"
#include "restore/objects/file_object.h"

class FSRestoreSolrDBFile : public FsRestoreFile {
public:
    // `header` is the item's and stays valid until the end of the item.
    FSRestoreSolrDBFile(RZFileHeader* header, FsRestoreUnixObjectsFactory* factory);
    int closeObject() override;
    virtual CYvError CheckAndUpdateMetadata();

private:
    RZFileHeader* header_;
};
