// The rows of the job's restore performance counters (FclRestoreUNIX::buildPerfCounterTable builds
// them in this order; row i is registered as counter i). Every timer names its row here.
#pragma once

enum FsrPerfCounter : int {
    kCounterRecvRestoreMsgs = 0,          // "recvRestMsgs"
    kCounterSendToRestoreHead = 1,        // "sendMsgToRestHead"
    kCounterNetworkRead = 2,              // "NetworkRead"
    kCounterSendToFir = 3,                // "sendMsgToFIR"
    kCounterRecvData = 4,                 // "RecvData"
    kCounterRecvHole = 5,                 // "RecvHole"
    kCounterRecvEof = 6,                  // "RecvEOF"
    kCounterCloseAFile = 7,               // "Close AFile"
    kCounterHiWater = 8,                  // "Hi Water"
    kCounterLoWater = 9,                  // "Lo Water"
    kCounterSlotWait = 10,                // "Slot Wait"
    kCounterQueueWait = 11,               // "RestQue Msg Wait"
    kCounterDiskWrite = 12,               // "DiskWrite" (bytes)
    kCounterRecvRestoreMsgsBytes = 13,    // "Read recvRestMsgs" (bytes)
    kCounterSendToFirBytes = 14,          // "Send sendMsgToFIR" (bytes)
    kCounterReadPipelineBytes = 15,       // "readPipeline" (bytes)
    kCounterSendToRestoreHeadBytes = 16,  // "sendMsgToRestHead" (bytes)
    kCounterOpenFile = 17,                // "Open File"
    kCounterSeekDecision = 18,            // "Seek Decision"
    kCounterWriteOptHeader = 19,          // "Write Opt Hdr"
};
