// A media-management library for the silo tests, loaded by the restore at run time. Mount path
// 13 fails, 14 answers no path, 15 an empty one; any other id N is $FSR_TEST_MEDIA_ROOT/mpN.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" {
int fsrMediaDoubleCalls = 0;
uint64_t fsrMediaDoubleLastMountPath = 0;
uint64_t fsrMediaDoubleLastClient = 0;
uint64_t fsrMediaDoubleLastVolume = 0;
char fsrMediaDoubleLastGuid[256] = {};

int getMMClientApiMountPathInfo22(uint64_t mountPathId, uint64_t clientId, uint64_t volumeId, const char* guid,
                                  char** outPath)
{
    static std::string answer;
    ++fsrMediaDoubleCalls;
    fsrMediaDoubleLastMountPath = mountPathId;
    fsrMediaDoubleLastClient = clientId;
    fsrMediaDoubleLastVolume = volumeId;
    std::string g = guid ? guid : "(null)";
    g.copy(fsrMediaDoubleLastGuid, sizeof fsrMediaDoubleLastGuid - 1);
    fsrMediaDoubleLastGuid[std::min(g.size(), sizeof fsrMediaDoubleLastGuid - 1)] = '\0';
    if (mountPathId == 13)
        return 1;
    if (mountPathId == 14) {
        *outPath = nullptr;
        return 0;
    }
    const char* root = getenv("FSR_TEST_MEDIA_ROOT");
    answer = mountPathId == 15 ? "" : std::string(root ? root : "/mnt") + "/mp" + std::to_string(mountPathId);
    *outPath = answer.data();
    return 0;
}
}
