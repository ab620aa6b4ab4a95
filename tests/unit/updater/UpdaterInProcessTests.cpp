// The updater object made inside the test process, on this thread's apartment: what it answers
// and how it relays its download job's events. BITS is Wine's; no download is started here.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "service/ServiceModule.h"
#include "support/ApartmentTest.h"
#include "support/InstallTestSupport.h"
#include "support/RecordingSink.h"
#include "support/UpdaterClient.h"
#include "updater/WelkoUpdater.h"

namespace {

// A client's sink for _IWelkoUpdaterEvents, owned by the test; onInvoke runs inside each call.
class ClientSink : public TestSupport::RecordingSink {
public:
    ClientSink() : RecordingSink(DIID__IWelkoUpdaterEvents) {}
};

ATL::CComPtr<IConnectionPoint> UpdaterEventsPoint(IUnknown* updater)
{
    ATL::CComPtr<IConnectionPointContainer> container;
    EXPECT_EQ(S_OK,
              updater->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)));
    ATL::CComPtr<IConnectionPoint> point;
    if (container) {
        EXPECT_EQ(S_OK, container->FindConnectionPoint(DIID__IWelkoUpdaterEvents, &point));
    }
    return point;
}

class UpdaterInProcess : public TestSupport::ApartmentTest {};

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

// A null out pointer is refused before anything is read or logged; a read logs the state it gave.
TEST_F(UpdaterInProcess, DownloadStateLogsOnlyWhatItAnswered)
{
    ATL::CComPtr<IWelkoUpdater> updater;
    ASSERT_EQ(S_OK, CWelkoUpdater::_CreatorClass::CreateInstance(IID_IWelkoUpdater,
                                                                 reinterpret_cast<void**>(&updater)));
    EnumJobState state = JobState_Error;
    struct Case {
        const char* name;
        EnumJobState* out;
        HRESULT result;
        std::vector<std::wstring> lines;
    };
    const Case kCases[] = {
        {"a null out pointer", nullptr, E_POINTER, {}},
        {"a read", &state, S_OK, {L"Updater: get download state=0"}},
    };
    for (const Case& c : kCases) {
        const InstallTest::LogMark mark;
        EXPECT_EQ(c.result, updater->get_DownloadState(c.out)) << c.name;
        // The job's event thread logs its own start whenever it gets there: only the updater's
        // lines are this call's.
        std::vector<std::wstring> lines;
        for (const std::wstring& line : mark.NewLines())
            if (line.rfind(L"Updater: ", 0) == 0) lines.push_back(line);
        EXPECT_EQ(c.lines, lines) << c.name;
    }
}

// A client that drops its last reference while it is being called (from another thread of its
// process, or because the call lets COM deliver it) must not free the updater under its own
// firing loop: the clients after it still get the event, and the updater goes once the loop ends.
TEST_F(UpdaterInProcess, LastReleaseDuringAnEventEndsTheUpdaterAfterTheLoop)
{
    const LONG before = _AtlModule.GetLockCount();
    ClientSink sinks[3];
    {
        IWelkoUpdater* updater = nullptr;
        ASSERT_EQ(S_OK, CWelkoUpdater::_CreatorClass::CreateInstance(IID_IWelkoUpdater,
                                                                     reinterpret_cast<void**>(&updater)));
        {
            ATL::CComPtr<IConnectionPoint> point = UpdaterEventsPoint(updater);
            ASSERT_TRUE(point);
            for (ClientSink& sink : sinks) {
                DWORD cookie = 0;
                ASSERT_EQ(S_OK, point->Advise(&sink, &cookie));
            }
        }
        ULONG laterSinkRefsInsideTheCall = 0;
        bool released = false;
        sinks[0].onInvoke = [&] {
            if (released) return;
            released = true;
            updater->Release();
            laterSinkRefsInsideTheCall = sinks[2].m_refs;
        };
        // What the job sink calls when the download job reports a state.
        static_cast<CWelkoUpdater*>(updater)->OnJobStateChange(JobState_Running);
        EXPECT_EQ(1u, laterSinkRefsInsideTheCall) << "the updater let its clients go inside its own event";
    }
    const std::vector<std::pair<DISPID, long>> expected = {{1, JobState_Running}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(expected, sinks[i].events) << "sink " << i;
        EXPECT_EQ(0u, sinks[i].m_refs) << "sink " << i << " is let go with the updater";
    }
    TestSupport::PumpUntil([&] { return _AtlModule.GetLockCount() == before; }, 5000);
    EXPECT_EQ(before, _AtlModule.GetLockCount()) << "every object went away";
}

}  // namespace
