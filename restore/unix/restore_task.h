// The job's restore task for the application helpers that read its options.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/errors.h"
#include "platform/log.h"
#include "platform/taskoptions.h"
#include "restore/unix/companion.h"

// The restore task of job `jobId` through the companion (which caches it); null, after a level -1
// line with the reason, when there is none.
inline std::shared_ptr<EvRstTask> FsrRestoreTaskOrLog(FclRestoreUNIX* companion, int64_t jobId)
{
    std::shared_ptr<EvRstTask> task;
    CYvError err = companion ? companion->getRestoreTaskObject(jobId, task, false)
                             : FXErrorUtil::ErrorWin32(FX_LOCATION, FXErrorUtil::kWin32FunctionFailed,
                                                       "no companion for the restore task");
    if (err.IsError() || !task) {
        FSR_LOG(-1, "%s", err.AsString(2).c_str());
        return nullptr;
    }
    return task;
}
