// Silo restores: item paths that name a media mount path are translated through the
// media-management library (a test double here), which is loaded only from its configured path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "log_capture.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "restore/controller/fclrestore.h"
#include "restore/controller/messages.h"
#include "restore/controller/not_available.h"
#include "restore/factory/factory.h"
#include "restore/factory/silo_paths.h"
#include "temp_dir.h"

namespace {

// Runs each parser over the same path, so a token one of them reads must not disturb the others: a
// path with only a volume still gives mount path 0 and no rest.
TEST(SiloTokens, ParsersReadTheirTokens)
{
    struct Case {
        const char* path;
        uint64_t mountPath;
        const char* rest;  // null: none given
        uint64_t volume;
        const char* guid;
    };
    // The fifth path holds empty tokens: a bare BROLM_ gives an empty GUID and a bare V_ gives
    // volume 0, while the slash that ends MPATHID_3/ makes the rest an empty string and not null.
    const Case cases[] = {
        {"/BROLM_x/MPATHID_12/V_7/a/b", 12, "V_7/a/b", 7, "x"},
        {"/MPATHID_12/a", 12, "a", 0, ""},
        {"/MPATHID_12", 0, nullptr, 0, ""},  // no '/' after the number
        {"/nothing/here", 0, nullptr, 0, ""},
        {"/BROLM_/V_/MPATHID_3/", 3, "", 0, ""},
        {"/V_99", 0, nullptr, 99, ""},
    };
    for (const Case& c : cases) {
        // The parsers are handed a non-const char*, so each case works on its own copy and not on
        // the literal.
        std::string path = c.path;
        char* rest = nullptr;
        EXPECT_EQ(getMountPathId(path.data(), &rest), c.mountPath) << c.path;
        if (c.rest == nullptr) {
            EXPECT_EQ(rest, nullptr) << c.path;
        } else {
            ASSERT_NE(rest, nullptr) << c.path;
            EXPECT_STREQ(rest, c.rest) << c.path;
        }
        // The caller owns the rest that getMountPathId hands back; when none was given this frees
        // null, which does nothing.
        free(rest);
        EXPECT_EQ(getVolumeId(path.data()), c.volume) << c.path;
        EXPECT_EQ(getBrolmGUID(path.data()), c.guid) << c.path;
    }
    char digits[] = "123abc";
    // Reading stops at the first character that is not a digit, so "123abc" gives 123.
    EXPECT_EQ(atoul2(digits), 123u);
}

class SiloTranslation : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fsrtest::MakeTempDir("fsr-silo");
        ASSERT_FALSE(root_.empty());
        savedLog_ = g_ptrLogWriter;
        g_ptrLogWriter = log_;
        FsrNotAvailableResetForTests();
        setenv("FSR_TEST_MEDIA_ROOT", "/media", 1);
        useLibrary(FSR_TEST_MEDIA_LIBRARY);
        controller_.siloJob = true;
        if (!controller_.initData)
            controller_.initData = new FSRInitData();
        setDestination("silo-host");
    }
    void TearDown() override
    {
        // The factory holds a pointer to controller_ and goes first, while the capturing log is
        // still installed.
        factory_.reset();
        g_ptrLogWriter = savedLog_;
        unsetenv("FSR_SETTINGS");
        unsetenv("FSR_TEST_MEDIA_ROOT");
        // Must follow the unsetenv calls, so that the settings of this test do not carry over into
        // the next one.
        WQPlatformInfo::ReloadForTests();
        fsrtest::RemoveTree(root_);
    }

    void useLibrary(const std::string& path)
    {
        const std::string settings = root_ + "/settings.ini";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // ReloadForTests reads it. ClientName equals the destination that SetUp chooses, which is
        // what lets the client id be found.
        std::ofstream(settings) << "[Platform]\nClientName=silo-host\nMediaManagementLibrary=" << path << "\n";
        setenv("FSR_SETTINGS", settings.c_str(), 1);
        WQPlatformInfo::ReloadForTests();
        auto* paths = new FSRSrcPath[1];
        paths[0].path = strdup("/");
        factory_ = std::make_unique<FsRestoreUnixObjectsFactory>(nullptr, paths, 1, const_cast<char*>("/dest"), 0,
                                                                 &controller_);
    }

    // The name is a heap copy because the next call frees it. The factory is not rebuilt: it
    // reaches the new name through its pointer to controller_.
    void setDestination(const char* name)
    {
        free(controller_.initData->destMachineName);
        controller_.initData->destMachineName = strdup(name);
    }

    // Gives a reference into the loaded test double, so a caller sees later changes. It needs an
    // earlier translation to have loaded the library.
    template <typename T>
    static T& doubleVariable(const char* name)
    {
        // RTLD_NOLOAD only finds a library that is already loaded, so a lookup here can never be
        // what loads it.
        void* handle = dlopen(FSR_TEST_MEDIA_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
        EXPECT_NE(handle, nullptr);
        void* symbol = handle ? dlsym(handle, name) : nullptr;
        // Drops just the reference taken above; the variable stays valid as long as the library is
        // held open elsewhere.
        if (handle)
            dlclose(handle);
        // Stands in for a missing symbol, so the caller's check fails on a zero value instead of
        // reading through null.
        static T none{};
        return symbol ? *static_cast<T*>(symbol) : none;
    }

    // The translated path, or "(failed)".
    std::string translate(const std::string& from)
    {
        std::string to;
        return factory_->translateSiloPathname(to, from) ? to : "(failed)";
    }

    std::string root_;
    FclRestore controller_;
    std::unique_ptr<FsRestoreUnixObjectsFactory> factory_;
    std::shared_ptr<fsrtest::CapturingLog> log_ = std::make_shared<fsrtest::CapturingLog>();
    std::shared_ptr<CLogWriterInterface> savedLog_;
};

TEST_F(SiloTranslation, MountPathRootsComeFromTheLibraryOncePerMountPath)
{
    // Backslashes become slashes, everything up to MPATHID_12 is replaced by the library's root
    // for 12, and V_7/a/b is appended.
    EXPECT_EQ(translate("\\BROLM_x\\MPATHID_12\\V_7\\a\\b"), "/media/mp12/WQ_MAGNETIC/V_7/a/b");
    // A reference and not a copy: compared with the snapshot in after, it shows whether the second
    // translation called the library again.
    int& calls = doubleVariable<int>("fsrMediaDoubleCalls");
    const int after = calls;
    EXPECT_EQ(doubleVariable<uint64_t>("fsrMediaDoubleLastMountPath"), 12u);
    EXPECT_EQ(doubleVariable<uint64_t>("fsrMediaDoubleLastVolume"), 7u);
    EXPECT_STREQ(doubleVariable<char[256]>("fsrMediaDoubleLastGuid"), "x");
    EXPECT_EQ(doubleVariable<uint64_t>("fsrMediaDoubleLastClient"), 1u);

    // The same mount path again: the cache answers.
    EXPECT_EQ(translate("/MPATHID_12/c"), "/media/mp12/WQ_MAGNETIC/c");
    EXPECT_EQ(calls, after);
    EXPECT_TRUE(log_->has("Silo restore: cached mountPathId 12"));
    // No volume and no domain: 0 and an empty GUID are asked for.
    EXPECT_EQ(translate("/MPATHID_20/d"), "/media/mp20/WQ_MAGNETIC/d");
    EXPECT_EQ(doubleVariable<uint64_t>("fsrMediaDoubleLastVolume"), 0u);
    EXPECT_STREQ(doubleVariable<char[256]>("fsrMediaDoubleLastGuid"), "");
}

TEST_F(SiloTranslation, ItemsTheLibraryOrTheirPathCannotPlaceFail)
{
    for (const char* from : {"/MPATHID_13/a",                         // the library fails
                             "/MPATHID_14/a",                         // no path
                             "/MPATHID_15/a",                         // an empty path
                             "/V_7/a/b",                              // no mount path at all
                             "/MPATHID_12",                           // nothing after it
                             "/MPATHID_12/../../etc",                 // climbs out of the mount path
                             "/MPATHID_12/a/..", "/MPATHID_15/a"}) {  // an empty path
        // Clearing per path ties each error to its own path. It also means that only the last
        // path's lines remain after the loop, which is why /MPATHID_15/a is repeated at the end.
        log_->clear();
        EXPECT_EQ(translate(from), "(failed)") << from;
        EXPECT_TRUE(log_->hasError("")) << from;
    }
    EXPECT_TRUE(log_->has("Silo restore: getMMClientApiMountPathInfo22 failed for path [/MPATHID_15/a]"));
}

TEST_F(SiloTranslation, TheLibraryLoadsOnlyFromAConfiguredAbsolutePath)
{
    // Unset, bare name, relative and absolute but absent. A bare name matters because dlopen would
    // look for it in the system's library directories.
    for (const char* configured : {"", "libWQMMclientAPI.so", "relative/lib.so", "/no/such/lib.so"}) {
        useLibrary(configured);
        log_->clear();
        // No other test uses mount path 31, so no earlier answer can stand in for the library.
        EXPECT_EQ(translate("/MPATHID_31/a"), "(failed)") << configured;
        EXPECT_TRUE(log_->has("Silo restore: Unable to load the library libWQMMclientAPI.so")) << configured;
    }
    // An unknown destination client: no client id, nothing asked.
    useLibrary(FSR_TEST_MEDIA_LIBRARY);
    // The working library is configured again first, so the failure can only come from the client
    // name.
    setDestination("unknown-client");
    EXPECT_EQ(translate("/MPATHID_31/a"), "(failed)");
    EXPECT_TRUE(log_->has("Error in getting the client id"));
}

}  // namespace
