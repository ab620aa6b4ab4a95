// What the debug log costs. (a) A call the threshold filters out, and a call with logging off,
// against an empty non-inlined call, in nanoseconds per call. (b) Lines per second through the
// file writer, against the bare sequence it is built from (wait for a named mutex, seek to the
// end, three WriteFile calls, release).
//
// The process's logger is configured twice, so the bench sets LogLevel itself (HKLM, 32-bit view)
// and puts the old value back before it exits. Each figure is the median of several rounds; the
// spread (fastest..slowest round) shows how steady it was.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "foundation/logging/Logging.h"
#include "platform/atl/CRegKey.h"
#include "platform/system/ScopedHolder.h"
#include "resources/SettingsContract.h"
#include "bench/support/BenchFigures.h"

namespace {

using Settings::kSettingsKey;
const int kRounds = 7;
const long kCallIterations = 20000000;
const long kLineIterations = 30000;

// The baseline for a call that does nothing: kept out of line, and the empty asm keeps the
// compiler from dropping the call.
__attribute__((noinline, noclone)) void EmptyCall(int, const wchar_t*, long)
{
    asm volatile("");
}

// Runs each body (which performs `count` operations) once to warm up, then kRounds rounds in
// which the bodies take turns, so that a change in the machine's load between them touches all
// alike. Gives nanoseconds per operation, or operations per second when ratePerSecond is set.
std::vector<Bench::Spread> Measure(const std::vector<std::function<void(long)>>& bodies, long count,
                                   bool ratePerSecond)
{
    std::vector<std::vector<double>> values(bodies.size());
    for (const auto& body : bodies) body(count / 10);
    for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < bodies.size(); ++i) {
            const double start = Bench::Seconds();
            bodies[i](count);
            const double perOperation = (Bench::Seconds() - start) / static_cast<double>(count);
            values[i].push_back(ratePerSecond ? 1.0 / perOperation : perOperation * 1e9);
        }
    }
    std::vector<Bench::Spread> figures;
    for (const std::vector<double>& series : values) figures.push_back(Bench::SpreadOf(series));
    return figures;
}

void Print(const char* what, const Bench::Spread& figure, const char* unit, int decimals)
{
    std::printf("  %-62s %10.*f %s   (%.*f..%.*f)\n", what, decimals, figure.median, unit, decimals,
                figure.low, decimals, figure.high);
}

// Keeps LogLevel as it was found, whatever the bench sets in between.
class LogLevelRestorer {
public:
    LogLevelRestorer()
    {
        ATL::CRegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, kSettingsKey, KEY_READ) != ERROR_SUCCESS) return;
        DWORD bytes = 0;
        if (::RegQueryValueExW(key, Settings::kLogLevelValue, nullptr, &m_type, nullptr, &bytes) !=
            ERROR_SUCCESS)
            return;
        m_data.resize(bytes);
        m_existed = ::RegQueryValueExW(key, Settings::kLogLevelValue, nullptr, &m_type, m_data.data(),
                                       &bytes) == ERROR_SUCCESS;
    }
    ~LogLevelRestorer()
    {
        ATL::CRegKey key;
        if (key.Create(HKEY_LOCAL_MACHINE, kSettingsKey) != ERROR_SUCCESS) return;
        if (m_existed) {
            key.SetValue(Settings::kLogLevelValue, m_type, m_data.data(), static_cast<ULONG>(m_data.size()));
        } else {
            key.DeleteValue(Settings::kLogLevelValue);
        }
    }
    LogLevelRestorer(const LogLevelRestorer&) = delete;
    LogLevelRestorer& operator=(const LogLevelRestorer&) = delete;

    // Sets LogLevel to *value, or removes it when value is null.
    static bool Set(const DWORD* value)
    {
        ATL::CRegKey key;
        if (key.Create(HKEY_LOCAL_MACHINE, kSettingsKey) != ERROR_SUCCESS) return false;
        if (value) return key.SetDWORDValue(Settings::kLogLevelValue, *value) == ERROR_SUCCESS;
        const LONG error = key.DeleteValue(Settings::kLogLevelValue);
        return error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND;
    }

private:
    bool m_existed = false;
    DWORD m_type = REG_NONE;
    std::vector<BYTE> m_data;
};

// A scratch folder under the temporary folder for the bench's log files.
std::wstring ScratchFolder()
{
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring folder =
        std::wstring(temp) + L"welko-bench-" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// 80 characters once formatted, in the manner of the job's messages.
const wchar_t kTypicalFormat[] =
    L"BitsJob: job {%08X-1BFF-422E-ACB8-89E42A257E1B} file C:\\Updates\\Setup%03ld.exe";

// (b): lines a second through the file writer, the bare loop and a dispatcher with no I/O.
bool MeasureLines(const std::wstring& writerLog, const std::wstring& bareLog)
{
    std::wstring sample(128, L'\0');
    sample.resize(
        static_cast<size_t>(_snwprintf(&sample[0], sample.size(), kTypicalFormat, 0x6CCE4C33u, 42L)));
    Logging::FileLogWriter fileWriter(writerLog);
    if (!fileWriter.HasFile()) {
        std::fprintf(stderr, "the file writer could not open its file\n");
        return false;
    }
    Logging::LogDispatcher toFile(Logging::Log_Trace);
    toFile.AddWriter(&fileWriter);
    // The header and the formatting alone: the base writer does nothing with the record.
    Logging::LogWriter nowhere;
    Logging::LogDispatcher toNowhere(Logging::Log_Trace);
    toNowhere.AddWriter(&nowhere);

    // The file writer's appends with everything but the Win32 calls taken away: a prebuilt header
    // and text, a mutex named the same way.
    System::ScopedHandle mutex(
        ::CreateMutexW(nullptr, FALSE, Logging::FileLogWriter::MutexNameForPath(bareLog).c_str()));
    System::ScopedFileHandle file(::CreateFileW(bareLog.c_str(), GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!mutex || !file) {
        std::fprintf(stderr, "cannot make the bare loop's mutex or file\n");
        return false;
    }
    const std::wstring header = L"[01/02/27 03:04:05.006] [bench_logging][1234:5678]";
    const wchar_t lineEnd[2] = {L'\r', L'\n'};

    const std::vector<Bench::Spread> lines =
        Measure({[&](long count) {
                     for (long i = 0; i < count; ++i)
                         toFile.Write(Logging::Log_Info, kTypicalFormat, 0x6CCE4C33u, i % 1000);
                 },
                 [&](long count) {
                     DWORD written = 0;
                     for (long i = 0; i < count; ++i) {
                         if (::WaitForSingleObject(mutex.Get(), 1000) != WAIT_OBJECT_0) continue;
                         ::SetFilePointer(file.Get(), 0, nullptr, FILE_END);
                         ::WriteFile(file.Get(), header.data(),
                                     static_cast<DWORD>(header.size() * sizeof(wchar_t)), &written, nullptr);
                         ::WriteFile(file.Get(), sample.data(),
                                     static_cast<DWORD>(sample.size() * sizeof(wchar_t)), &written, nullptr);
                         ::WriteFile(file.Get(), lineEnd, sizeof(lineEnd), &written, nullptr);
                         ::ReleaseMutex(mutex.Get());
                     }
                 },
                 [&](long count) {
                     for (long i = 0; i < count; ++i)
                         toNowhere.Write(Logging::Log_Info, kTypicalFormat, 0x6CCE4C33u, i % 1000);
                 }},
                kLineIterations, true);

    std::printf("  text of %u characters, header of %u\n", static_cast<unsigned>(sample.size()),
                static_cast<unsigned>(header.size()));
    Print("FileLogWriter through LogDispatcher::Write", lines[0], "lines/s", 0);
    Print("bare loop: wait, seek, 3 x WriteFile, release", lines[1], "lines/s", 0);
    Print("LogDispatcher::Write to a writer that does nothing", lines[2], "lines/s", 0);
    std::printf("  %-62s %10.2f us/line\n", "file writer, per line", 1e6 / lines[0].median);
    std::printf("  %-62s %10.2f us/line\n", "bare loop, per line", 1e6 / lines[1].median);
    std::printf("  %-62s %10.2f us/line\n", "header and formatting alone, per line", 1e6 / lines[2].median);

    return true;
}

}  // namespace

int main()
{
    LogLevelRestorer restorer;
    const std::wstring folder = ScratchFolder();
    // The process's logger keeps its writers until exit: its file goes in a folder that does not
    // exist, so that nothing is left behind (a filtered-out call never reaches the writers).
    const std::wstring macroLog = folder + L"\\no-such-folder\\macro.log";
    const std::wstring writerLog = folder + L"\\writer.log";
    const std::wstring bareLog = folder + L"\\bare.log";

    std::printf("Debug log benchmark: %d rounds each, median (fastest..slowest)\n\n", kRounds);
    std::printf("(a) cost of a call that writes nothing, %ld calls a round\n", kCallIterations);

    // Each LOG_TRACE figure is measured in rounds that alternate with the empty call, and its extra
    // cost is taken against the empty call of the same rounds.
    const std::function<void(long)> emptyCalls = [](long count) {
        for (long i = 0; i < count; ++i) EmptyCall(Logging::Log_Trace, L"Bench: %d", i);
    };
    const std::function<void(long)> traceCalls = [](long count) {
        for (long i = 0; i < count; ++i) LOG_TRACE(L"Bench: %d", i);
    };

    // Logging off: no LogLevel, so the macro stops at the enabled flag.
    LogLevelRestorer::Set(nullptr);
    Logging::Initialize(macroLog.c_str(), Logging::LogLevelNotSet);
    if (Logging::Logger::Instance().Enabled()) {
        std::fprintf(stderr, "logging is still on after LogLevel was removed\n");
        return 1;
    }
    const std::vector<Bench::Spread> off = Measure({emptyCalls, traceCalls}, kCallIterations, false);

    // Threshold 1: the dispatcher exists, and a trace message stops at its level comparison.
    const DWORD one = 1;
    if (!LogLevelRestorer::Set(&one)) {
        std::fprintf(stderr, "cannot set LogLevel\n");
        return 1;
    }
    Logging::Initialize(macroLog.c_str(), Logging::LogLevelNotSet);
    if (!Logging::Logger::Instance().GetDispatcher() || Logging::Logger::Instance().Level() != 1) {
        std::fprintf(stderr, "logging did not come on with threshold 1\n");
        return 1;
    }
    const std::vector<Bench::Spread> filtered = Measure({emptyCalls, traceCalls}, kCallIterations, false);

    Print("empty call (out of line, no body)", off[0], "ns/call", 2);
    Print("LOG_TRACE with logging off (one flag test)", off[1], "ns/call", 2);
    Print("empty call, alongside the next figure", filtered[0], "ns/call", 2);
    Print("LOG_TRACE filtered out by threshold 1 (dispatcher + compare)", filtered[1], "ns/call", 2);
    std::printf("  %-62s %10.2f ns/call\n", "logging off, less the empty call",
                off[1].median - off[0].median);
    std::printf("  %-62s %10.2f ns/call\n", "filtered out, less the empty call",
                filtered[1].median - filtered[0].median);

    std::printf("\n(b) lines written to a log file, %ld lines a round\n", kLineIterations);

    if (!MeasureLines(writerLog, bareLog)) return 1;
    ::DeleteFileW(writerLog.c_str());
    ::DeleteFileW(bareLog.c_str());
    ::RemoveDirectoryW(folder.c_str());
    return 0;
}
