// The product as the integration suites that talk to its service set it up once per suite: a copy
// installed where the setup puts it, its debug log at the most detailed level, and the
// administrator's UpdateBaseUrl held, so that the addresses a suite points the service at are put
// back at its end. Also what those suites read of the service's traces: its debug log and the
// record of its one download.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "support/RecordingSink.h"
#include "support/ServiceHarness.h"

namespace TestSupport {

// Where the setup installs the product: a 32-bit setup in a 64-bit prefix writes to Program Files
// (x86), as it does on 64-bit Windows.
constexpr wchar_t kProductFolder[] = L"C:\\Program Files (x86)\\Welko";
constexpr wchar_t kProductDebugLog[] = L"C:\\Program Files (x86)\\Welko\\debug.log";

// The local update server that the runner starts beside a suite (its port in WELKO_UPDATE_PORT),
// under route: "" serves the installer, "/slow" holds its answer back, "/missing" answers 404.
// Port 0 when the variable is missing; RequireUpdateServer says so as a failure.
std::wstring UpdateServerUrl(const std::wstring& route = L"");
// A fatal failure of the caller unless the suite runs beside the local update server.
void RequireUpdateServer();

class ProductUnderTest {
public:
    // Copies the product into kProductFolder, sets LogLevel 4 (the service reads it as it starts,
    // so it stays for the whole suite) and takes hold of UpdateBaseUrl. A step that fails is a
    // fatal failure of the caller.
    void Install();
    // /Service, which must end by itself with exit code 0.
    void RegisterService() const;
    // Points the service at base; the administrator's value comes back at Remove.
    void SetBaseUrl(const std::wstring& base);
    // Stops and deletes the service when it is there, then puts both settings back.
    void Remove();

    const std::wstring& Exe() const { return m_exe; }

private:
    std::wstring m_exe;
    std::unique_ptr<RegistryValueGuard> m_logLevel;
    std::unique_ptr<RegistryValueGuard> m_baseUrl;
};

// The text of the log a server beside the suite writes, its Unix path in the environment variable;
// empty when the variable or the file is missing.
std::string ReadServerLog(const char* variable);

// How often text occurs in the product's debug log.
size_t CountInProductLog(const std::wstring& text);

// The download's record: BitsJobId, or the no-job id when the value is missing; BitsJobFile, or ""
// when missing. (A test that must see the value present reads it itself.)
std::wstring RecordedJobId();
std::wstring RecordedJobFile();

// Pumps (bounded) until the service has recorded a BITS job and, when running is given, that sink
// has heard DownloadStateChange(1). The recorded id, or the no-job id when that did not come.
std::wstring WaitForRecordedJob(DWORD timeoutMs, const RecordingSink* running = nullptr);

}  // namespace TestSupport
