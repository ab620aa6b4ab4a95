// The client's decisions that a script depends on, each as a table: the exit code of a setup's
// recorded result, what a 404 means beside the release index, the index's reading, the rule and
// the reader of UpdateBaseUrl (in the build prefix's real registry), and when the progress
// follower writes a line.
#include <gtest/gtest.h>

#include <string>

#include "platform/system/UpdateBaseUrlSetting.h"
#include "resources/SettingsContract.h"
#include "support/TestSupport.h"
#include "client/ClientCommon.h"
#include "client/ReleaseIndex.h"

namespace {

using TestSupport::Narrow;

// A redirected output gets a line for each change of the percentage or of BITS's state: a job
// stuck at 0 % that goes from queued to connecting must say so.
TEST(ClientProgress, ALineForEachChangeOfPercentOrState)
{
    struct Row {
        long percent;
        const wchar_t* state;
        long lastPercent;
        const wchar_t* lastState;
        bool line;
    };
    const Row kRows[] = {
        {0, L"connecting", 0, L"queued", true},           // the state alone changes
        {5, L"transferring", 0, L"transferring", true},   // the percentage alone changes
        {5, L"transferred", 0, L"transferring", true},    // both
        {5, L"transferring", 5, L"transferring", false},  // neither
        {0, L"starting", -1, L"", true},                  // the first line
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(Narrow(row.state) + " after " + Narrow(row.lastState));
        EXPECT_EQ(row.line,
                  Client::ProgressLineChanged(row.percent, row.state, row.lastPercent, row.lastState));
    }
}

// install and update end on the setup's own word: success for what leaves the machine as wanted,
// 19 for "another setup in progress", 20 for every failure, and for a word this client does not know.
TEST(ClientSetupOutcome, ResultWordsToExitCodes)
{
    struct Row {
        const wchar_t* result;
        int exitCode;
    };
    const Row kRows[] = {
        {L"installed", 0},   {L"restart-needed", 0}, {L"newer-installed", 0},
        {L"uninstalled", 0}, {L"busy", 19},          {L"rolled-back", 20},
        {L"failed", 20},     {L"cancelled", 20},     {L"invalid-switch", 20},
        {L"", 20},           {L"Installed", 20},     {L"exploded", 20},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(Narrow(row.result));
        EXPECT_EQ(row.exitCode, Client::SetupResultExitCode(row.result));
    }
}

TEST(ClientReleaseIndex, ParsesTheDocumentedObjectAndRefusesTheRest)
{
    struct Row {
        const char* why;
        std::string text;
        bool valid;
        const wchar_t* version;
        const wchar_t* problem;  // part of the problem when refused
    };
    const Row kRows[] = {
        {"the documented index",
         R"({"schema": 1, "product": "Welko", "version": "6.1.0.129", "file": "WelkoSetup-6.1.0.129.exe",
             "size": 518160, "sha256": "00ff", "published": "2027-01-04T12:00:00Z"})",
         true, L"6.1.0.129", L""},
        {"with a byte-order mark", "\xEF\xBB\xBF{\"schema\":1,\"version\":\"1.2.3.4\"}", true, L"1.2.3.4",
         L""},
        {"unknown keys, nested, ignored",
         R"({"extra": {"a": [1, 2, {"b": null}]}, "schema": 1, "flag": true, "version": "6.1.0.130"})", true,
         L"6.1.0.130", L""},
        {"escapes in strings", R"({"note": "a \"quoted\" \\ word", "schema": 1, "version": "1.0.0.0"})", true,
         L"1.0.0.0", L""},
        {"a later schema", R"({"schema": 2, "version": "6.1.0.129"})", false, L"", L"schema 2"},
        {"no schema", R"({"version": "6.1.0.129"})", false, L"", L"no number \"schema\""},
        {"the schema as a string", R"({"schema": "1", "version": "6.1.0.129"})", false, L"", L"schema"},
        {"no version", R"({"schema": 1})", false, L"", L"version"},
        {"three parts", R"({"schema": 1, "version": "6.1.0"})", false, L"", L"four-part"},
        {"a part too large", R"({"schema": 1, "version": "6.1.0.65536"})", false, L"", L"four-part"},
        {"an error page", "<html><body>Welcome to nginx!</body></html>", false, L"", L"not a JSON object"},
        {"empty", "", false, L"", L"not a JSON object"},
        {"cut short", R"({"schema": 1, "version": "6.1.0.1)", false, L"", L"not a JSON object"},
        {"something after it", R"({"schema": 1, "version": "6.1.0.1"} x)", false, L"", L"follows"},
        {"a list", R"([{"schema": 1, "version": "6.1.0.1"}])", false, L"", L"not a JSON object"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        const Client::ReleaseIndex index = Client::ParseReleaseIndex(row.text);
        EXPECT_EQ(row.valid, index.valid) << Narrow(index.problem);
        EXPECT_EQ(std::wstring(row.version), index.version);
        EXPECT_NE(std::wstring::npos, index.problem.find(row.problem)) << Narrow(index.problem);
    }
}

TEST(ClientReleaseIndex, BaseOfAnUpdateAddress)
{
    struct Row {
        const wchar_t* url;
        const wchar_t* base;
    };
    const Row kRows[] = {
        {L"https://localhost:8443/ui/0/6.1.0.120/en/upgrade", L"https://localhost:8443/ui/0/"},
        {L"http://127.0.0.1:5/wrong/6.1.0.120/en/upgrade", L"http://127.0.0.1:5/wrong/"},
        {L"http://127.0.0.1:5/ui/0/6.1.0/en/upgrade", L""},
        {L"http://127.0.0.1:5/ui/0/6.1.0.120/de/upgrade", L""},
        {L"", L""},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(Narrow(row.url));
        EXPECT_EQ(std::wstring(row.base), Client::BaseOfUpdateUrl(row.url));
    }
}

// What a 404 for the installed version's address means: "up to date" only when the index confirms
// it; a newer version in the index is a fault of the tree or of this machine (16); no index, a
// release tree that is none (17); an index that cannot be fetched, a retry (18).
TEST(ClientReleaseIndex, WhatA404MeansBesideTheIndex)
{
    const std::wstring url = L"https://localhost:8443/ui/0/6.1.0.129/en/upgrade";
    const auto found = [](const wchar_t* version) {
        Client::IndexFetch fetch;
        fetch.kind = Client::IndexFetch::Kind_Found;
        fetch.url = L"https://localhost:8443/ui/0/release-index.json";
        fetch.httpStatus = 200;
        fetch.index.valid = true;
        fetch.index.schema = 1;
        fetch.index.version = version;
        return fetch;
    };
    const auto other = [](Client::IndexFetch::Kind kind, const wchar_t* failure) {
        Client::IndexFetch fetch;
        fetch.kind = kind;
        fetch.url = L"https://localhost:8443/ui/0/release-index.json";
        fetch.failure = failure;
        return fetch;
    };
    struct Row {
        const char* why;
        const wchar_t* installed;
        Client::IndexFetch fetch;
        int exitCode;
        std::wstring summary;  // part of the summary
    };
    const Row kRows[] = {
        {"the index names the installed version", L"6.1.0.129", found(L"6.1.0.129"), 15,
         L"up to date (the server publishes 6.1.0.129)"},
        {"the index names an older version", L"6.1.0.129", found(L"6.1.0.120"), 15,
         L"up to date (the server publishes 6.1.0.120)"},
        {"the index names a newer version", L"6.1.0.129", found(L"6.1.0.130"), 16,
         L"the server publishes 6.1.0.130, but answers HTTP 404 for " + url},
        {"the installed version is not known", L"", found(L"6.1.0.129"), 16, L"(unknown)"},
        {"no index at the base", L"6.1.0.129", other(Client::IndexFetch::Kind_NotFound, L""), 17,
         L"the server at https://localhost:8443/ui/0/ is not a release tree: check UpdateBaseUrl"},
        {"an answer that is no index", L"6.1.0.129",
         other(Client::IndexFetch::Kind_NotIndex, L"its answer (40 bytes) is no release index"), 17,
         L"is not a release tree: check UpdateBaseUrl"},
        {"the index cannot be fetched", L"6.1.0.129",
         other(Client::IndexFetch::Kind_Failed, L"the server at localhost:8443 answered HTTP 503"), 18,
         L"could not be fetched: the server at localhost:8443 answered HTTP 503"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        const Client::NotFoundVerdict verdict = Client::JudgeNotFound(row.installed, url, row.fetch);
        EXPECT_EQ(row.exitCode, verdict.exitCode);
        EXPECT_NE(std::wstring::npos, verdict.summary.find(row.summary)) << Narrow(verdict.summary);
    }
}

// The one rule for UpdateBaseUrl, with the words status and the failure messages give.
TEST(ClientBaseUrl, TheRuleAndItsReasons)
{
    struct Row {
        std::wstring text;
        const wchar_t* problem;  // empty: accepted
    };
    const Row kRows[] = {
        {L"https://localhost:8443/ui/0/", L""},
        {L"HTTP://mirror.example/updates", L""},
        {L"http://127.0.0.1:9/wrong/", L""},
        {L"ftp://mirror.example/ui/0/", L"it does not start with http:// or https://"},
        {L"mirror.example/ui/0/", L"it does not start with http:// or https://"},
        {L"https://mirror.example/ui/0/?x=1", L"it has a query (?)"},
        {L"https://mirror.example/ui/0/#top", L"it has a fragment (#)"},
        {L"https:///ui/0/", L"it names no host"},
        {L"https://:8443/ui/0/", L"it names no host"},
        {L"https://mirror.example/ui 0/", L"a space, a control or a non-ASCII character"},
        {L"", L"it is empty"},
        {L"https://mirror.example/" + std::wstring(System::kMaxUpdateBaseUrlChars, L'a'),
         L"longer than 1024"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(Narrow(row.text.substr(0, 60)));
        const std::wstring problem = System::UpdateBaseUrlProblem(row.text);
        if (!*row.problem) {
            EXPECT_EQ(L"", problem);
            EXPECT_TRUE(System::IsAcceptableUpdateBaseUrl(row.text));
        } else {
            EXPECT_NE(std::wstring::npos, problem.find(row.problem)) << Narrow(problem);
            EXPECT_FALSE(System::IsAcceptableUpdateBaseUrl(row.text));
        }
    }
}

// The one reader, against values planted in the build prefix's registry: what is in effect and why.
TEST(ClientBaseUrl, TheReaderSaysWhatIsInEffectAndWhy)
{
    TestSupport::RegistryValueGuard guard(HKEY_LOCAL_MACHINE, Settings::kSettingsKey,
                                          Settings::kUpdateBaseUrlValue);
    const std::wstring builtIn = System::BuiltInUpdateBaseUrl();
    struct Row {
        const char* why;
        int kind;  // -1: missing; else a REG_ type with text (REG_DWORD: 7)
        std::wstring text;
        System::UpdateBaseUrlSetting::Kind expected;
        std::wstring inEffect;
        const wchar_t* reason;
    };
    const Row kRows[] = {
        {"missing", -1, L"", System::UpdateBaseUrlSetting::Kind_Missing, builtIn, L""},
        {"accepted, a slash added", REG_SZ, L"http://127.0.0.1:9/ui/0",
         System::UpdateBaseUrlSetting::Kind_Accepted, L"http://127.0.0.1:9/ui/0/", L""},
        {"an ftp URL", REG_SZ, L"ftp://mirror/ui/0/", System::UpdateBaseUrlSetting::Kind_Rejected, builtIn,
         L"http:// or https://"},
        {"a query", REG_SZ, L"https://mirror/ui/0/?a", System::UpdateBaseUrlSetting::Kind_Rejected, builtIn,
         L"a query"},
        {"a DWORD", REG_DWORD, L"", System::UpdateBaseUrlSetting::Kind_NotString, builtIn,
         L"not a REG_SZ value"},
        {"an expandable string", REG_EXPAND_SZ, L"https://mirror/ui/0/",
         System::UpdateBaseUrlSetting::Kind_NotString, builtIn, L"type 2"},
        {"too long", REG_SZ, L"https://mirror/" + std::wstring(1100, L'a'),
         System::UpdateBaseUrlSetting::Kind_TooLong, builtIn, L"longer than 1024"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.why);
        if (row.kind < 0) {
            guard.Delete();
        } else if (row.kind == REG_DWORD) {
            guard.SetDword(7);
        } else {
            guard.SetString(row.text, static_cast<DWORD>(row.kind));
        }
        const System::UpdateBaseUrlSetting setting = System::ReadUpdateBaseUrlSetting();
        EXPECT_EQ(row.expected, setting.kind);
        EXPECT_EQ(row.inEffect, setting.inEffect);
        EXPECT_NE(std::wstring::npos, setting.Reason().find(row.reason)) << Narrow(setting.Reason());
        EXPECT_EQ(row.expected != System::UpdateBaseUrlSetting::Kind_Missing &&
                      row.expected != System::UpdateBaseUrlSetting::Kind_Accepted,
                  setting.Refused());
        if (row.expected == System::UpdateBaseUrlSetting::Kind_Rejected) {
            EXPECT_EQ(row.text, setting.value);
        }
    }
}

}  // namespace
