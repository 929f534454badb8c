// A read error of the backup side (PL_FS_READ_ERR): the job stops when it was told to fail on
// seek failures. Reporting the failed read to FIR (FSR_MSG_ERROR_REPORT, whose reply records the
// item) is not built yet; the item that was cut short is recorded as failed when the next item
// header finds it without its end.
//
// Pipeline thread only.
#include "platform/log.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/not_available.h"

int FclRestore::OnBufferPlFsReadErr(void*)
{
    if (failOnSeekFailure) {
        FSR_LOG(-1, "Failing the restore as the option to FailonSeekFailure is selected and a seek failure happened.");
        terminateOnFatalError();
    } else {
        FSR_LOG(0, "Continuing the restore as the option to Fail on Seek Failure is not selected.");
    }
    FsrLogNotAvailable("Reporting read errors to FIR");
    return 1;
}
