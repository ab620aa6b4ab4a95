// The download end to end: a client in this process activates the updater in the real service,
// which downloads through Wine's BITS from the local update server on 127.0.0.1. The service is
// the product, pointed at that server by the administrator's UpdateBaseUrl setting.
//
// Wine's BITS crashes when a job is cancelled while it transfers, so cancels here happen while
// the server holds its answer back (the job is still connecting).
#include <gtest/gtest.h>

#include "platform/atl/CComBSTR.h"
#include "support/ApartmentTest.h"
#include "support/FixedIds.h"
#include "support/ProductUnderTest.h"
#include "support/ServiceHarness.h"
#include "support/UpdaterClient.h"

using namespace TestSupport;

namespace {

ProductUnderTest g_product;

std::string RequestLog()
{
    return ReadServerLog("WELKO_UPDATE_REQUEST_LOG");
}

class Download : public ApartmentTest {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(KeepThreadInApartmentForTheProcess());
        ASSERT_NO_FATAL_FAILURE(g_product.Install());
        ASSERT_NO_FATAL_FAILURE(RequireUpdateServer());
        g_product.RegisterService();
    }
    static void TearDownTestSuite() { g_product.Remove(); }
    void SetUp() override
    {
        ApartmentTest::SetUp();
        if (HasFatalFailure()) return;
        g_product.SetBaseUrl(UpdateServerUrl());
    }

    static std::wstring LastErrorDescription()
    {
        ATL::CComPtr<IErrorInfo> info;
        if (::GetErrorInfo(0, &info) != S_OK || !info) return std::wstring();
        ATL::CComBSTR text;
        info->GetDescription(&text);
        return text.m_str ? text.m_str : L"";
    }
};

TEST_F(Download, BeginDownloadReportsRunningProgressAndFinished)
{
    UpdaterConnection client = ConnectUpdater();
    ASSERT_EQ(S_OK, client.activation) << "COM activation starts the service";
    ASSERT_EQ(S_OK, client.advise);

    ASSERT_EQ(S_OK, client.updater->BeginDownload());
    // The poll that sees the transfer done pushes the state, then the percentage.
    const auto sawProgress100 = [&] {
        for (const auto& e : client.sink->Events())
            if (e.first == 2 && e.second == 100) return true;
        return false;
    };
    ASSERT_TRUE(
        PumpUntil([&] { return client.sink->HasState(JobState_Finished) && sawProgress100(); }, 60000))
        << "no DownloadStateChange(2) and DownloadProgressChange(100) within 60 s";
    const std::vector<long> states = client.sink->States();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(JobState_Running, states.front()) << "DownloadStateChange(1) comes first";
    EXPECT_EQ(JobState_Finished, states.back());
    bool sawProgress = false;
    for (const auto& e : client.sink->Events())
        if (e.first == 2) {
            sawProgress = true;
            EXPECT_GE(e.second, 0);
            EXPECT_LE(e.second, 100);
        }
    EXPECT_TRUE(sawProgress) << "at least one DownloadProgressChange";

    EnumJobState state = JobState_None;
    EXPECT_EQ(S_OK, client.updater->get_DownloadState(&state));
    EXPECT_EQ(JobState_Finished, state);
    // No client is installed on this machine: the address carries version 0.0.0.0.
    EXPECT_NE(std::string::npos, RequestLog().find("GET /ui/0/0.0.0.0/en/upgrade")) << RequestLog();

    // Cancelling the finished download clears the record.
    EXPECT_EQ(S_OK, client.updater->CancelDownload());
    EXPECT_EQ(S_OK, client.updater->get_DownloadState(&state));
    EXPECT_EQ(JobState_None, state);
    EXPECT_EQ(TestIds::kNoJobIdText,
              ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobId").value_or(L"(missing)"));
    EXPECT_EQ(L"", ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobFile").value_or(L"(missing)"));
    EXPECT_EQ(S_OK, DisconnectUpdater(client));
}

TEST_F(Download, WhileRunningBeginDownloadIsRefusedAndCancelEndsIt)
{
    g_product.SetBaseUrl(UpdateServerUrl(L"/slow"));
    UpdaterConnection client = ConnectUpdater();
    ASSERT_EQ(S_OK, client.activation);
    ASSERT_EQ(S_OK, client.updater->BeginDownload());
    ASSERT_TRUE(PumpUntil([&] { return client.sink->HasState(JobState_Running); }, 20000));

    EXPECT_EQ(static_cast<HRESULT>(0x80040202), client.updater->BeginDownload());
    // Wine does not carry COM error information between processes; where it arrives it must be
    // the job's. (In-process the description is checked by the job model's tests.)
    const std::wstring description = LastErrorDescription();
    if (!description.empty()) {
        EXPECT_EQ(L"Invalid state", description);
    }

    // The server holds its answer back: BITS is still connecting when the cancel comes.
    EXPECT_EQ(S_OK, client.updater->CancelDownload());
    EnumJobState state = JobState_Running;
    EXPECT_EQ(S_OK, client.updater->get_DownloadState(&state));
    EXPECT_EQ(JobState_None, state);
    EXPECT_EQ(JobState_None, client.sink->States().back());
    EXPECT_EQ(TestIds::kNoJobIdText,
              ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobId").value_or(L"(missing)"));
    EXPECT_EQ(S_OK, DisconnectUpdater(client));
}

TEST_F(Download, MissingInstallerEndsInError)
{
    g_product.SetBaseUrl(UpdateServerUrl(L"/missing"));
    UpdaterConnection client = ConnectUpdater();
    ASSERT_EQ(S_OK, client.activation);
    ASSERT_EQ(S_OK, client.updater->BeginDownload());
    ASSERT_TRUE(PumpUntil([&] { return client.sink->HasState(JobState_Error); }, 60000))
        << "a 404 never showed as JobState_Error";
    EnumJobState state = JobState_None;
    EXPECT_EQ(S_OK, client.updater->get_DownloadState(&state));
    EXPECT_EQ(JobState_Error, state);
    EXPECT_EQ(S_OK, client.updater->CancelDownload());
    EXPECT_EQ(S_OK, DisconnectUpdater(client));
}

TEST_F(Download, TheUpdaterAnswersItsInterfacesButNotIDispatch)
{
    UpdaterConnection client = ConnectUpdater();
    ASSERT_EQ(S_OK, client.activation);
    ATL::CComPtr<IDispatch> dispatch;
    EXPECT_EQ(E_NOINTERFACE,
              client.updater->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
    ATL::CComPtr<ISupportErrorInfo> errorInfo;
    ASSERT_EQ(S_OK,
              client.updater->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&errorInfo)));
    EXPECT_EQ(S_OK, errorInfo->InterfaceSupportsErrorInfo(IID_IWelkoUpdater));
    EXPECT_EQ(S_FALSE, errorInfo->InterfaceSupportsErrorInfo(IID_IConnectionPointContainer));

    // IDispatch's members through IWelkoUpdater.
    const wchar_t* const kNames[] = {L"BeginDownload", L"CancelDownload", L"InstallUpdate", L"DownloadState"};
    for (int i = 0; i < 4; ++i) {
        LPOLESTR name = const_cast<LPOLESTR>(kNames[i]);
        DISPID id = 0;
        EXPECT_EQ(S_OK, client.updater->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id)) << i;
        EXPECT_EQ(i + 1, id);
    }
    VARIANT result;
    ::VariantInit(&result);
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    EXPECT_EQ(S_OK, client.updater->Invoke(4, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                                           &result, nullptr, nullptr));
    EXPECT_EQ(VT_I4, result.vt);
    EXPECT_EQ(JobState_None, result.lVal);

    EXPECT_EQ(static_cast<HRESULT>(0x80040202), client.updater->InstallUpdate(VARIANT_TRUE))
        << "no finished download: the download job refuses to hand over a file";
    EXPECT_EQ(S_OK, DisconnectUpdater(client));
}

TEST_F(Download, TwoClientsGetTheirOwnObjectsAndSeeTheOneDownload)
{
    UpdaterConnection first = ConnectUpdater(/*failingSink=*/true);
    UpdaterConnection second = ConnectUpdater();
    ASSERT_EQ(S_OK, first.activation);
    ASSERT_EQ(S_OK, second.activation);
    EXPECT_NE(static_cast<IWelkoUpdater*>(first.updater), static_cast<IWelkoUpdater*>(second.updater));

    ASSERT_EQ(S_OK, first.updater->BeginDownload());
    ASSERT_TRUE(PumpUntil(
        [&] { return first.sink->HasState(JobState_Finished) && second.sink->HasState(JobState_Finished); },
        60000));
    // The first client's sink fails every call and still hears everything.
    EXPECT_EQ(JobState_Running, first.sink->States().front());
    EnumJobState state = JobState_None;
    EXPECT_EQ(S_OK, second.updater->get_DownloadState(&state));
    EXPECT_EQ(JobState_Finished, state);
    EXPECT_EQ(S_OK, second.updater->CancelDownload());
    EXPECT_EQ(S_OK, DisconnectUpdater(first));
    EXPECT_EQ(S_OK, DisconnectUpdater(second));
}

}  // namespace

namespace {

TEST_F(Download, FoundAgainAfterTheServiceRestarts)
{
    g_product.SetBaseUrl(UpdateServerUrl(L"/slow"));
    const std::wstring none = TestIds::kNoJobIdText;
    std::wstring recorded;
    {
        UpdaterConnection client = ConnectUpdater();
        ASSERT_EQ(S_OK, client.activation);
        ASSERT_EQ(S_OK, client.updater->BeginDownload());
        recorded = WaitForRecordedJob(20000);
        ASSERT_NE(none, recorded) << "the worker never recorded its BITS job";
        DisconnectUpdater(client);
    }
    // The service goes away while BITS is still connecting. (Killing its process would be the
    // harder case, but Wine's service control manager then keeps reporting it as running, and
    // COM never starts it again.)
    SERVICE_STATUS status = {};
    ASSERT_EQ(0u, ControlServiceCode(SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 20000));

    // A new client starts the service again, which finds the download by its recorded id.
    UpdaterConnection client = ConnectUpdater();
    ASSERT_EQ(S_OK, client.activation);
    EnumJobState state = JobState_None;
    EXPECT_EQ(S_OK, client.updater->get_DownloadState(&state));
    EXPECT_EQ(JobState_Running, state) << "the recorded BITS job is still connecting";
    EXPECT_EQ(recorded, RecordedJobId());
    EXPECT_EQ(S_OK, client.updater->CancelDownload());
    EXPECT_EQ(none, ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobId").value_or(L"(missing)"));
    EXPECT_EQ(S_OK, DisconnectUpdater(client));
}

}  // namespace

namespace {

// A stop through the service control manager while a client holds the updater, with its sink
// connected and the download running (the server holds its answer back, so BITS is connecting):
// the job threads end before the service does, the record keeps the download, and the next start
// finds it by its id and follows it to the end.
TEST_F(Download, StopWhileAClientHoldsTheUpdaterDuringTheDownload)
{
    g_product.SetBaseUrl(UpdateServerUrl(L"/slow"));
    const std::wstring none = TestIds::kNoJobIdText;
    UpdaterConnection client = ConnectUpdater();
    ASSERT_EQ(S_OK, client.activation);
    ASSERT_EQ(S_OK, client.advise);
    ASSERT_EQ(S_OK, client.updater->BeginDownload());
    const std::wstring recorded = WaitForRecordedJob(20000, client.sink);
    ASSERT_NE(none, recorded) << "the worker never recorded its BITS job, or the client never heard it run";
    const std::wstring file = RecordedJobFile();
    EXPECT_NE(L"", file);

    SERVICE_STATUS status = {};
    ASSERT_EQ(0u, ControlServiceCode(SERVICE_CONTROL_STOP, &status));
    // This apartment keeps delivering calls meanwhile: the service may still call the client's sink.
    ASSERT_TRUE(PumpUntil(
        [] {
            const auto now = QueryServiceStatusNow();
            return now && now->dwCurrentState == SERVICE_STOPPED;
        },
        30000))
        << "the service did not stop";
    EXPECT_EQ(0u, QueryServiceStatusNow()->dwWin32ExitCode);
    // Every job thread of the service ended, each by its end event, before the service stopped.
    const size_t eventThreads = CountInProductLog(L"BitsJob: event thread started");
    EXPECT_LE(1u, eventThreads);
    EXPECT_EQ(eventThreads, CountInProductLog(L"BitsJob: event thread exit [0x0]"))
        << "an event thread outlived the service";
    EXPECT_EQ(CountInProductLog(L"BitsJob: worker thread started"),
              CountInProductLog(L"BitsJob: worker thread exit"))
        << "a worker outlived the service";
    EXPECT_EQ(0u, CountInProductLog(L"Service: job threads still running at the stop"));

    // The client's calls fail once the process has ended; the record still names the download.
    EnumJobState state = JobState_None;
    EXPECT_TRUE(FAILED(client.updater->get_DownloadState(&state)));
    EXPECT_EQ(recorded, RecordedJobId());
    EXPECT_EQ(file, RecordedJobFile());
    client.updater.Release();

    // The next start finds the download by its id and follows it until BITS has the whole file.
    UpdaterConnection again = ConnectUpdater();
    ASSERT_EQ(S_OK, again.activation);
    ASSERT_EQ(S_OK, again.advise);
    EXPECT_EQ(S_OK, again.updater->get_DownloadState(&state));
    EXPECT_EQ(JobState_Running, state) << "the recorded BITS job is still connecting";
    EXPECT_EQ(recorded, RecordedJobId());
    EXPECT_TRUE(PumpUntil([&] { return again.sink->HasState(JobState_Finished); }, 90000))
        << "the download found again never finished";
    EXPECT_EQ(S_OK, again.updater->CancelDownload());
    EXPECT_EQ(none, ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobId").value_or(L"(missing)"));
    EXPECT_EQ(S_OK, DisconnectUpdater(again));
}

// The first download job of a service process loads the record; a BitsJobId that is no GUID
// makes that fail, and with it the job's construction, the updater's and the client's
// activation, with the record's HRESULT. The next activation loads the record again.
TEST_F(Download, AGarbledRecordFailsTheActivationWithTheRecordsHResult)
{
    const std::wstring none = TestIds::kNoJobIdText;
    // A service process that has not loaded the record yet.
    SERVICE_STATUS status = {};
    if (ControlServiceCode(SERVICE_CONTROL_STOP, &status) == 0) {
        ASSERT_TRUE(WaitForServiceState(SERVICE_STOPPED, 20000));
    }
    RegistryValueGuard jobId(HKEY_LOCAL_MACHINE, kSettingsKey, L"BitsJobId");
    jobId.SetString(L"not a job id");
    {
        UpdaterConnection client = ConnectUpdater();
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), client.activation);
        EXPECT_FALSE(client.updater) << "no object comes into being";
    }
    jobId.SetString(none);
    UpdaterConnection client = ConnectUpdater();
    ASSERT_EQ(S_OK, client.activation) << "the record is loaded again once it reads";
    EnumJobState state = JobState_Error;
    EXPECT_EQ(S_OK, client.updater->get_DownloadState(&state));
    EXPECT_EQ(JobState_None, state);
    EXPECT_EQ(S_OK, DisconnectUpdater(client));
}

}  // namespace
