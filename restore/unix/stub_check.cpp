// The cross-platform stub check: once per job, whether the source client's kind decides how its
// storage-management stubs are restored, and which kind it is. Stubs made on Windows, on a NAS
// filer or on a Unix client carry their stub data in different streams.
//
// Threads: the pipeline thread, through the Windows-file object's constructor; the companion's
// forwards are the only callers, and no other thread asks.
#include <cstdint>
#include <string>

#include "platform/log.h"
#include "platform/settings.h"
#include "platform/taskoptions.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/unix/companion.h"

namespace {

// Operating-system ids of the client directory that are Unix clients.
constexpr int kUnixOsIds[] = {
    6,   7,   14,  15,  20,  22,  23,  25,  26,  28,  30,  33,  36,  38,  40,  42,  43,  44,  47,  49,  50,
    51,  52,  53,  54,  57,  58,  59,  60,  61,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,
    80,  81,  82,  83,  85,  86,  87,  88,  89,  90,  91,  92,  95,  96,  97,  98,  100, 101, 102, 103, 104,
    105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 201, 202, 203, 204, 205, 206, 207,
};
static_assert(sizeof kUnixOsIds / sizeof kUnixOsIds[0] == 81);

constexpr int kOsIdCelerra = 17;
constexpr int kOsIdNas = 16;
constexpr int kOsIdBluearc = 29;
// The application type under which a Celerra client keeps its CIFS path.
constexpr int kAppTypeCelerra = 33;

bool IsUnixOsId(int id)
{
    for (int unix : kUnixOsIds)
        if (unix == id)
            return true;
    return false;
}

// The stub type of a source client of operating system `osId` that is not the destination's.
_StubType ClassifySourceClient(uint64_t sourceClientId, int osId)
{
    if (IsUnixOsId(osId)) {
        FSR_LOG(0, "Source client is Unix");
        return STUB_TYPE_UNIX;
    }
    if (osId == kOsIdBluearc) {
        FSR_LOG(0, "Source client is Bluearc");
        return STUB_TYPE_NAS;
    }
    if (osId == kOsIdNas) {
        FSR_LOG(0, "Source client is NAS");
        return STUB_TYPE_NAS;
    }
    if (osId == kOsIdCelerra) {
        std::string cifsPath;
        ApplicationTypeFS(sourceClientId, kAppTypeCelerra).getCeleraCIFSpath(cifsPath, nullptr);
        if (cifsPath.empty()) {
            FSR_LOG(0, "Source client is Celerra DMNas");
            return STUB_TYPE_NAS;
        }
        FSR_LOG(0, "Source client is Celerra");
        return STUB_TYPE_CELERRA;
    }
    bool nas = false;
    WQClient(sourceClientId).isNASClient(&nas, nullptr);
    if (nas) {
        FSR_LOG(0, "Source client is NAS");
        return STUB_TYPE_NAS;
    }
    FSR_LOG(0, "Source client is Windows");
    return STUB_TYPE_WINDOWS;
}

}  // namespace

void FclRestoreUNIX::InitializeCrossPlatformStubCheckParams()
{
    if (m_bStubCheckParamsInitialised)
        return;
    m_bStubCheckParamsInitialised = true;

    uint64_t disabled = 0;
    if (WQPlatformInfo().getNumber("FileSystemAgent", "nDisableCrossPlatformStubRestoreCheck", &disabled) &&
        disabled != 0) {
        FSR_LOG(0, "Cross platform stub check is disabled via regkey");
        m_bCrossPlatformStubCheck = false;
        return;
    }
    const FSRInitDataVer2* initV2 = m_owner ? m_owner->getInitDataVer2() : nullptr;
    if (!initV2) {
        FSR_LOG(0, "Cross platform stub check is disabled. No restore init data v2 found");
        m_bCrossPlatformStubCheck = false;
        return;
    }
    uint64_t sourceClientId = initV2->srcClientId;
    if (sourceClientId == 0) {
        const FSRInitData* init = m_owner->getInitData();
        if (!init) {
            m_bCrossPlatformStubCheck = false;
            FSR_LOG(0, "Cross platform stub check is disabled. No restore init data found");
            return;
        }
        EvRstTask(static_cast<int64_t>(init->jobId), 0, nullptr, false, false)
            .getSourceClientId(sourceClientId, nullptr);
    }
    const uint64_t destClientId = initV2->destClientId;
    if (destClientId == sourceClientId) {
        FSR_LOG(0, "Same machine restore. Cross platform stub check will not be done");
        m_bCrossPlatformStubCheck = false;
        return;
    }

    int sourceOsId = 0;
    int destOsId = 0;
    const bool sourceKnown = WQClient(sourceClientId).getOperatingSystemId(&sourceOsId, nullptr) == 0;
    WQClient(destClientId).getOperatingSystemId(&destOsId, nullptr);
    FSR_LOG(0, "Source Client Id=[%ld], Destination Client Id=[%lu], SrcOSID=[%d], DestOSID=[%d]",
            static_cast<long>(sourceClientId), static_cast<unsigned long>(destClientId), sourceOsId, destOsId);
    // A source whose operating system is unknown is of no kind: taking it for Windows would read
    // a Unix or NAS stub's data from the wrong stream.
    if (!sourceKnown) {
        FSR_LOG(0, "Operating system of source client %ld is not known. Cross platform stub check will not be done",
                static_cast<long>(sourceClientId));
        m_bCrossPlatformStubCheck = false;
        return;
    }
    if (sourceOsId == destOsId) {
        m_bCrossPlatformStubCheck = false;
        FSR_LOG(0, "Source and Destination os id %d is same. Stub conversion check will not be done", sourceOsId);
        return;
    }
    m_sourceStubType = ClassifySourceClient(sourceClientId, sourceOsId);
}
