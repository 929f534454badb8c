// Reference-copy restores: the backup names each item below the GUID of the client it came
// from; the restore shows it below that client's short name.
#include <string>

#include "platform/log.h"
#include "platform/settings.h"
#include "restore/controller/messages.h"
#include "restore/factory/factory.h"
#include "restore/unix/companion.h"

namespace {

// A client name that, put in front of a path, keeps that path where it was meant to be.
bool isPlainComponent(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

int FclRestoreUNIX::CheckIfRefCopyRestore(const FSRInitData* initData)
{
    bool flag = false;
    WQClient client(initData && initData->srcMachineName ? initData->srcMachineName : "");
    if (client.isReferenceCopyClient(flag) != 0) {
        FSR_LOG(-1, "error checking reference copy restore");
        return -1;
    }
    m_bRefCopyRestore = flag;
    FSR_LOG(0, "reference copy restore [%d]", flag ? 1 : 0);
    return 0;
}

int FclRestoreUNIX::GetClientNameFromGuid(const std::string& guid, std::string& name)
{
    if (guid.empty())
        return -1;
    auto known = m_clientGuidToShortName.find(guid);
    if (known != m_clientGuidToShortName.end()) {
        if (known->second.empty())
            return -3;
        name = known->second;
        return 0;
    }
    std::string found;
    const int rc = WQClient(guid).getShortName(found);
    // The name takes the GUID's place in every path: one that would move the path elsewhere
    // counts as not found.
    if (rc != 0 || !isPlainComponent(found)) {
        FSR_LOG(-1, "error [%d] mapping guid [%s]", rc, guid.c_str());
        m_clientGuidToShortName[guid] = std::string();
        return -2;
    }
    if (found.size() > guid.size())
        found.resize(guid.size());
    m_clientGuidToShortName[guid] = found;
    FSR_LOG(0, "mapped guid [%s] to [%s]", guid.c_str(), found.c_str());
    name = found;
    return 0;
}

int FclRestoreUNIX::GetRefCopyPath(const char* path, std::string& out)
{
    if (path == nullptr || path[0] == '\0') {
        out = path ? path : "";
        return -1;
    }
    const std::string whole = path;
    const size_t slash = whole.find('/', 1);
    const std::string guid = whole.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string name;
    const int rc = GetClientNameFromGuid(guid, name);
    if (rc != 0) {
        out = whole;
        return rc;
    }
    out = "/" + name + (slash == std::string::npos ? std::string() : whole.substr(slash));
    return 0;
}

bool FclRestoreUNIX::TranslateRefCopyName(FsRestoreUnixObjectsFactory* factory, const char* name, uint64_t options,
                                          std::string& out)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    std::string unixName = name;
    if (name[0] != '/' && (factory == nullptr || !factory->windowsPathToUnixPath(name, unixName, options)))
        return false;
    return GetRefCopyPath(unixName.c_str(), out) == 0;
}
