// What the access ACL of a file grants one named user, as the tests of the restore-as user read it.
#pragma once

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/types.h>

#include <string>

namespace fsrtest {

// "rwx", "r--" and the like; "none" without an entry for `uid`, "no acl" when it cannot be read.
inline std::string NamedUserPerms(const std::string& path, uid_t uid)
{
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl)
        return "no acl";
    char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    const std::string all = text ? text : "";
    acl_free(text);
    acl_free(acl);
    const std::string tag = "user:" + std::to_string(uid) + ":";
    const size_t at = all.find(tag);
    return at == std::string::npos ? std::string("none") : all.substr(at + tag.size(), 3);
}

}  // namespace fsrtest
