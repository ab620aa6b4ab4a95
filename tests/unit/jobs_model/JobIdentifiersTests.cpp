// The class identifiers of the job classes and of the job event sink: the source that COM error
// information names, fixed once. Each is read through the class that uses it where that class
// exists, so a class identifier declared but never defined would not link.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include "jobs/BitsDownloadJob.h"
#include "jobs/JobIds.h"
#include "support/TestSupport.h"
#include "updater/WelkoUpdaterJobSink.h"

namespace {

TEST(JobIdentifiers, AreTheFixedOnes)
{
    const struct {
        const CLSID& clsid;
        const wchar_t* text;
        const char* what;
    } rows[] = {
        {CBitsDownloadJob::GetObjectCLSID(), L"{89BCEBA0-F660-4D56-BD36-AB2D4828AD88}", "the download job"},
        {CLSID_LaunchInstallerJob, L"{BE0472B9-D5D1-4125-9B3A-C29C9D1EF959}", "the installer job"},
        {CWelkoUpdaterJobSink::GetObjectCLSID(), L"{03F89924-727C-4EEA-9D29-F05E281D2FCC}",
         "the job event sink"},
    };
    for (const auto& row : rows) {
        wchar_t text[40] = {};
        ASSERT_EQ(39, ::StringFromGUID2(row.clsid, text, ARRAYSIZE(text))) << row.what;
        EXPECT_EQ(TestSupport::Narrow(row.text), TestSupport::Narrow(text)) << row.what;
    }
}

}  // namespace
