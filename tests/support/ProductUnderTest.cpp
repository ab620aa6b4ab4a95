/*
 * Runs the built product as an installed copy against a local update server and reads back what it
 * left in its logs and registry values. Install comes first, since it sets the executable path and
 * the guard that SetBaseUrl needs; RegisterService then runs that copy, and Remove undoes the
 * set-up. The ASSERT checks end only the method they stand in, so a caller has to look for a fatal
 * failure itself before it goes on.
 */
#include "support/ProductUnderTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ServiceLib.h"
#include "resources/SettingsContract.h"
#include "support/FixedIds.h"
#include "support/UpdaterClient.h"

namespace TestSupport {

namespace {
const char kPortVariable[] = "WELKO_UPDATE_PORT";
}  // namespace

std::wstring UpdateServerUrl(const std::wstring& route)
{
    // Without the variable the URL gets port 0, so this function still returns a text;
    // RequireUpdateServer is what fails the test.
    const char* port = getenv(kPortVariable);
    return L"http://127.0.0.1:" + Widen(port ? port : "0") + route + L"/ui/0/";
}

void RequireUpdateServer()
{
    ASSERT_NE(nullptr, getenv(kPortVariable)) << "the suite runs beside the local update server";
}

void ProductUnderTest::Install()
{
    m_exe = InstallProductCopy(kProductFolder);
    ASSERT_FALSE(m_exe.empty()) << "WELKO_EXE must name the built executable";
    m_logLevel =
        std::make_unique<RegistryValueGuard>(HKEY_LOCAL_MACHINE, kSettingsKey, Settings::kLogLevelValue);
    m_logLevel->SetDword(4);
    // Made here so that it holds the value from before the test; SetBaseUrl writes through it as
    // often as needed.
    m_baseUrl =
        std::make_unique<RegistryValueGuard>(HKEY_LOCAL_MACHINE, kSettingsKey, Settings::kUpdateBaseUrlValue);
}

void ProductUnderTest::RegisterService() const
{
    const ProcessResult result = RunProduct(m_exe, L"/Service");
    ASSERT_TRUE(result.finished) << "/Service did not end within its time";
    ASSERT_EQ(0u, result.exitCode) << "/Service";
}

void ProductUnderTest::SetBaseUrl(const std::wstring& base)
{
    ASSERT_TRUE(m_baseUrl) << "the product is not installed";
    m_baseUrl->SetString(base);
}

void ProductUnderTest::Remove()
{
    // The service goes first, before the settings it was run with are put back. After an Install
    // that stopped early the guards may be empty, and resetting them does nothing.
    RemoveServiceIfPresent();
    m_baseUrl.reset();
    m_logLevel.reset();
}

std::string ReadServerLog(const char* variable)
{
    const char* path = getenv(variable);
    // An unset variable and a file that cannot be opened both give an empty string, so callers
    // cannot tell them from an empty log.
    if (!path) return std::string();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t CountInProductLog(const std::wstring& text)
{
    return CountInDebugLog(kProductDebugLog, text);
}

std::wstring RecordedJobId()
{
    // A missing value reads like a cleared one, so callers have a single text to compare with for
    // "no download".
    return ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, Settings::kBitsJobIdValue)
        .value_or(TestIds::kNoJobIdText);
}

std::wstring RecordedJobFile()
{
    return ReadRegString(HKEY_LOCAL_MACHINE, kSettingsKey, Settings::kBitsJobFileValue).value_or(L"");
}

// Pumps messages while it polls, so that events can still reach the sink. With running given, a
// recorded id is not enough: the sink must also have seen the running state, and a timeout returns
// the no-job text even if an id was recorded.
std::wstring WaitForRecordedJob(DWORD timeoutMs, const RecordingSink* running)
{
    std::wstring recorded;
    const bool seen = PumpUntil(
        [&] {
            recorded = RecordedJobId();
            return recorded != TestIds::kNoJobIdText && (!running || running->HasState(JobState_Running));
        },
        timeoutMs);
    return seen ? recorded : TestIds::kNoJobIdText;
}

}  // namespace TestSupport
