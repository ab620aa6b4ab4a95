// The updater object made inside the test process, on this thread's apartment: what it answers
// and how it relays its download job's events. BITS is Wine's; no download is started here.
#include <gtest/gtest.h>

#include "service/ServiceModule.h"
#include "support/UpdaterClient.h"
#include "updater/WelkoUpdater.h"

namespace {

class UpdaterInProcess : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitialize(nullptr))); }
    void TearDown() override { ::CoUninitialize(); }
};

TEST_F(UpdaterInProcess, CreationMakesItsJobAndSinkAndTakesLocks)
{
    const LONG before = _AtlModule.GetLockCount();
    {
        ATL::CComPtr<IWelkoUpdater> updater;
        ASSERT_EQ(S_OK, CWelkoUpdater::_CreatorClass::CreateInstance(IID_IWelkoUpdater,
                                                                     reinterpret_cast<void**>(&updater)));
        // The updater, its download job and its sink each hold the module.
        EXPECT_EQ(before + 3, _AtlModule.GetLockCount());
        ATL::CComPtr<IDispatch> dispatch;
        EXPECT_EQ(E_NOINTERFACE, updater->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
        EnumJobState state = JobState_Error;
        EXPECT_EQ(S_OK, updater->get_DownloadState(&state));
        EXPECT_EQ(JobState_None, state);
        // Across processes the proxy refuses a null out pointer itself; in the apartment the
        // updater answers it.
        EnumJobState* nullState = nullptr;
        EXPECT_EQ(E_POINTER, updater->get_DownloadState(nullState));
        ATL::CComPtr<ISupportErrorInfo> errorInfo;
        ASSERT_EQ(S_OK, updater->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&errorInfo)));
        EXPECT_EQ(S_OK, errorInfo->InterfaceSupportsErrorInfo(IID_IWelkoUpdater));
        EXPECT_EQ(S_FALSE, errorInfo->InterfaceSupportsErrorInfo(IID_IConnectionPointContainer));
    }
    // The last sink leaving stops the job's event thread, which holds the job until it ends: at
    // its next look at the stop event, within about a second.
    const DWORD released = ::GetTickCount();
    TestSupport::PumpUntil([&] { return _AtlModule.GetLockCount() == before; }, 5000);
    EXPECT_EQ(before, _AtlModule.GetLockCount()) << "every object went away";
    EXPECT_LE(::GetTickCount() - released, 1500u) << "the event thread outlived its last sink";
}

}  // namespace
