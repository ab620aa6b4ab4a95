// The message boxes of /UnregServer, read and answered as the administrator who runs it would. The
// prefix has Wine's null display driver (suite.cmake), so a box really waits for its OK; without a
// driver it would return at once unseen.
//
// Stopping the service is part of unregistering it: a service that is not running needs no stop
// and gets no message, while a stop that fails for any other reason says so, and the service is
// deleted all the same.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/ScopedHolder.h"
#include "support/ProductUnderTest.h"
#include "support/ServiceHarness.h"
#include "support/TestSupport.h"

namespace {

using namespace TestSupport;

// Every message box captioned "WelkoUpdate" on the desktop, its text recorded and OK pressed.
class MessageBoxAnswerer {
public:
    MessageBoxAnswerer() : m_thread([this] { Watch(); }) {}
    ~MessageBoxAnswerer()
    {
        m_stop = true;
        m_thread.join();
    }
    MessageBoxAnswerer(const MessageBoxAnswerer&) = delete;
    MessageBoxAnswerer& operator=(const MessageBoxAnswerer&) = delete;

    // The texts answered since the last call.
    std::vector<std::wstring> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::wstring> texts;
        texts.swap(m_texts);
        return texts;
    }

private:
    void Watch()
    {
        std::set<HWND> answered;
        while (!m_stop) {
            for (HWND box = ::FindWindowExW(nullptr, nullptr, L"#32770", L"WelkoUpdate"); box;
                 box = ::FindWindowExW(nullptr, box, L"#32770", L"WelkoUpdate")) {
                if (!answered.insert(box).second) continue;
                wchar_t text[512] = {};
                ::GetDlgItemTextW(box, 0xFFFF, text, ARRAYSIZE(text));  // the box's static text
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_texts.push_back(text);
                }
                ::PostMessageW(box, WM_COMMAND, IDOK, 0);
            }
            ::Sleep(50);
        }
    }

    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::wstring> m_texts;
    std::thread m_thread;
};

std::vector<std::string> Narrowed(const std::vector<std::wstring>& texts)
{
    std::vector<std::string> narrow;
    for (const auto& text : texts) narrow.push_back(Narrow(text));
    return narrow;
}

class RegistrationMessages : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_exe = InstallProductCopy(TestSupport::kProductFolder); }
    static std::wstring s_exe;
    MessageBoxAnswerer m_answerer;
};
std::wstring RegistrationMessages::s_exe;

// The box can only be seen if the driver makes one: a box the test shows itself proves the
// answerer sees and answers what the product's boxes would be.
TEST_F(RegistrationMessages, AnswererSeesABoxOfTheSameKind)
{
    EXPECT_EQ(IDOK, ::MessageBoxW(nullptr, L"a box of the test's own", L"WelkoUpdate", MB_OK));
    EXPECT_EQ(std::vector<std::string>{"a box of the test's own"}, Narrowed(m_answerer.Take()));
}

TEST_F(RegistrationMessages, UnregServerOfAServiceThatIsNotRunningShowsNoMessage)
{
    ASSERT_FALSE(s_exe.empty()) << "WELKO_EXE must name the built executable";
    ASSERT_EQ(0u, RunProduct(s_exe, L"/Service").exitCode);
    ASSERT_TRUE(ServiceExists());
    const auto status = QueryServiceStatusNow();
    ASSERT_TRUE(status);
    ASSERT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status->dwCurrentState);

    const ProcessResult result = RunProduct(s_exe, L"/UnregServer", 120000);
    ASSERT_TRUE(result.finished) << "a message box was left unanswered";
    EXPECT_EQ(0u, result.exitCode);
    EXPECT_EQ(std::vector<std::string>{}, Narrowed(m_answerer.Take()));
    EXPECT_FALSE(ServiceExists());
}

// The service's process ends without a word (killed): the service control manager still counts the
// service as running but nobody answers its stop. That stop fails, which /UnregServer says, and the
// service is deleted anyway (marked for deletion while the manager thinks it runs).
TEST_F(RegistrationMessages, UnregServerSaysSoWhenTheStopFailsAndDeletesTheServiceAnyway)
{
    ASSERT_FALSE(s_exe.empty());
    ASSERT_EQ(0u, RunProduct(s_exe, L"/Service").exitCode);
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), StartServiceWithArgs({}));
    ASSERT_TRUE(WaitForServiceState(SERVICE_RUNNING, 30000));
    const auto running = QueryServiceStatusNow();
    ASSERT_TRUE(running);
    {
        System::ScopedHandle process(
            ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, running->dwProcessId));
        ASSERT_TRUE(process) << "the service's process " << running->dwProcessId;
        ASSERT_TRUE(::TerminateProcess(process.Get(), 1));
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(process.Get(), 10000));
    }

    const ProcessResult result = RunProduct(s_exe, L"/UnregServer", 120000);
    ASSERT_TRUE(result.finished) << "a message box was left unanswered";
    EXPECT_EQ(0u, result.exitCode) << "the deletion goes on after the message";
    EXPECT_EQ(std::vector<std::string>{"Could not stop service"}, Narrowed(m_answerer.Take()));
}

}  // namespace
