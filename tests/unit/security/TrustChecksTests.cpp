// The two signature checks against files the build signed with a throwaway PKI whose root the
// test environment trusts for the run.
//
// What Wine cannot show: its trust provider accepts a revoked leaf or intermediate, a leaf without
// the code-signing usage and a chain that stops short of a root, so those rejections (which
// WTD_REVOKE_WHOLECHAIN and the generic verify policy give on Windows) have no case here. Nor can
// a file signed only through a catalog be made here; Windows rejects it since the check asks for
// an embedded signature.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SecurityTestSupport.h"
#include "security/TrustChecks.h"
#include "support/TestSupport.h"

namespace {

using SecurityTest::Fixture;
using SecurityTest::LogMark;
using TestSupport::Narrow;

TEST(TrustChecks, EachFileGetsTheVerdictsOfItsSignature)
{
    struct Case {
        const wchar_t* file;
        const char* why;
        bool trusted;
        DWORD trustError;  // the last error when not trusted
        bool signerMatches;
        const wchar_t* logLine;  // the one line VerifySignerInfo writes, or null for none
    };
    const Case cases[] = {
        {L"maker.exe", "signed by the maker", true, 0, true, nullptr},
        {L"unsigned.exe", "no signature at all", false, 0x800B0100, false,
         L"VerifySignerInfo: failed to CryptQueryObject [error=0x80092009]"},
        {L"tampered.exe", "a byte changed after signing keeps its signer's name", false, 0x80096010, true,
         nullptr},
        {L"other.exe", "validly signed by another publisher", true, 0, false, nullptr},
        {L"nested-other-first.exe", "the maker's signature nested under another publisher's", true, 0, false,
         nullptr},
        {L"nested-maker-first.exe", "another publisher's signature nested under the maker's", true, 0, true,
         nullptr},
        {L"maker-case.exe", "the maker's name with every letter's case swapped", true, 0, false, nullptr},
        {L"maker-longer.exe", "a name that starts with the maker's", true, 0, false, nullptr},
        {L"maker-shorter.exe", "a name that the maker's starts with", true, 0, false, nullptr},
        {L"maker-nul.exe", "the maker's name, a NUL and more", true, 0, false, nullptr},
        {L"maker-stranger-root.exe", "the maker's name from a root nobody trusts", false, 0x800B0109, true,
         nullptr},
        {L"truncated.exe", "cut short with its signature", false, 0x800B0100, false,
         L"VerifySignerInfo: failed to CryptQueryObject [error=0x80092009]"},
        // Wine's codes; Windows gives its own file-not-found codes here.
        {L"missing.exe", "no such file", false, ERROR_FILE_NOT_FOUND, false,
         L"VerifySignerInfo: failed to CryptQueryObject [error=0x80092009]"},
    };
    for (const Case& c : cases) {
        const std::wstring path = Fixture(c.file);
        ::SetLastError(0);
        const bool trusted = VerifyFileSignature(path.c_str());
        const DWORD trustError = ::GetLastError();
        EXPECT_EQ(trusted, c.trusted) << Narrow(c.file) << ": " << c.why;
        if (!c.trusted) {
            EXPECT_EQ(trustError, c.trustError) << Narrow(c.file) << ": the reason is left as the last error";
        }

        const LogMark mark;
        EXPECT_EQ(VerifySignerInfo(path.c_str(), ExpectedSignerName), c.signerMatches)
            << Narrow(c.file) << ": " << c.why;
        const std::vector<std::wstring> expectedLines =
            c.logLine ? std::vector<std::wstring>{c.logLine} : std::vector<std::wstring>{};
        EXPECT_EQ(mark.NewLines(), expectedLines) << Narrow(c.file) << ": the signer check's log";
    }
}

TEST(TrustChecks, SignerIsComparedWithTheNameTheCallerGives)
{
    struct Case {
        const wchar_t* file;
        std::wstring expectedName;
        bool matches;
    };
    const std::wstring maker = ExpectedSignerName;
    const Case cases[] = {
        {L"other.exe", L"Other Publisher Ltd", true},
        {L"other.exe", L"Other Publisher", false},
        {L"other.exe", L"", false},
        {L"maker.exe", maker + L" ", false},
        {L"maker.exe", maker.substr(0, maker.size() - 1), false},
        {L"maker-case.exe", maker, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VerifySignerInfo(Fixture(c.file).c_str(), c.expectedName.c_str()), c.matches)
            << Narrow(c.file) << " against \"" << Narrow(c.expectedName) << "\"";
    }
}

}  // namespace
