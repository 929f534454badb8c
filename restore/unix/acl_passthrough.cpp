// ACL passthrough of restore-as-user jobs: an item whose ACLs grant other users or groups is
// restored only for its owner. The item's open waits for its first optional header, where the
// ACLs are, so that nothing is created for an item that is then refused.
#include "platform/log.h"
#include "restore/controller/restore_user.h"
#include "restore/objects/restore_object.h"
#include "restore/objects/unix_object.h"
#include "restore/unix/companion.h"

bool FclRestoreUNIX::IsDisableACLPassthroughFeatureConfigured() const
{
    return g_impersonated != 0 && m_bACLPassthroughDisabled;
}

bool FclRestoreUNIX::ProcessDisableACLPassthroughFeature(FsRestoreObject* object, void* payload, int length)
{
    if (!IsDisableACLPassthroughFeatureConfigured())
        return true;
    if (auto* unixObject = dynamic_cast<FsRestoreUnixObject*>(object)) {
        if (!unixObject->ShouldRestoreFileBasedOnACL(payload, length))
            return false;
    }
    // Opened once, at the first optional header; a later one finds the item open.
    if (!m_bACLPassthroughOpenHeld || object == nullptr)
        return true;
    m_bACLPassthroughOpenHeld = false;
    if (object->openObject() != 0)
        return true;
    FSR_LOG(1, "openObject() failed for '%s'", object->getTranslatedPathname().c_str());
    return false;
}
