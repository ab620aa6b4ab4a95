// The one reader of registry strings, against the real registry (a scratch key of the current
// user), with the three rules its callers name: the download record's (terminator required, no
// empty value), the installed client's path and the caller's language (terminator required, empty
// allowed), and the ATL key class's (terminator added, empty allowed).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system/RegistryString.h"
#include "platform/system/ScopedHolder.h"
#include "support/TestSupport.h"

namespace {

const wchar_t kScratchKey[] = L"Software\\Welko\\Tests\\RegistryString";
const DWORD kChars = 8;  // the buffer of every read below

const System::RegStringRule kRecordRule = {System::RegTerminator_Required, System::RegEmpty_Refused};
const System::RegStringRule kPathRule = {System::RegTerminator_Required, System::RegEmpty_Allowed};
const System::RegStringRule kAtlRule = {System::RegTerminator_Added, System::RegEmpty_Allowed};

// What one read gives: the error, the text on success, and the characters it reports (read on
// success, needed on ERROR_MORE_DATA; not looked at otherwise).
struct Outcome {
    LONG error;
    std::wstring text;
    DWORD chars;
};

std::vector<BYTE> Bytes(const std::wstring& text)
{
    const BYTE* begin = reinterpret_cast<const BYTE*>(text.c_str());
    return std::vector<BYTE>(begin, begin + text.size() * sizeof(wchar_t));
}

std::vector<BYTE> WithNul(const std::wstring& text)
{
    std::vector<BYTE> bytes = Bytes(text);
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

Outcome Read(HKEY key, const System::RegStringRule& rule)
{
    wchar_t buffer[kChars];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    DWORD chars = 0xDEAD;
    Outcome outcome{System::ReadRegString(key, L"Value", buffer, kChars, rule, &chars), L"", 0};
    if (outcome.error == ERROR_SUCCESS) outcome.text = buffer;
    if (outcome.error == ERROR_SUCCESS || outcome.error == ERROR_MORE_DATA) outcome.chars = chars;
    return outcome;
}

std::string Describe(const Outcome& o)
{
    return "error " + std::to_string(o.error) + " text \"" + TestSupport::Narrow(o.text) + "\" chars " +
           std::to_string(o.chars);
}

TEST(ReadRegString, TypeSizeTerminatorAndEmptyUnderEachRule)
{
    const Outcome invalid = {ERROR_INVALID_DATA, L"", 0};
    struct Case {
        const char* why;
        bool present;
        DWORD type;
        std::vector<BYTE> data;
        // Bytes of data stored; the rest stays in memory behind the value. The registry counts a
        // NUL that follows the data in the caller's memory as the data's own terminator, so a value
        // without its terminator is stored from a buffer whose next character is not NUL.
        size_t stored;
        Outcome record;
        Outcome path;
        Outcome atl;
    };
    const std::vector<BYTE> abc = Bytes(L"abcX");
    const std::vector<BYTE> eight = Bytes(L"abcdefghX");
    const std::vector<BYTE> oddTail = {'a', 0, 'b', 0, 'c', 'X', 0};
    const Case cases[] = {
        {"a terminated string",
         true,
         REG_SZ,
         WithNul(L"abc"),
         8,
         {0, L"abc", 4},
         {0, L"abc", 4},
         {0, L"abc", 4}},
        {"expandable, taken as stored",
         true,
         REG_EXPAND_SZ,
         WithNul(L"%TMP%"),
         12,
         {0, L"%TMP%", 6},
         {0, L"%TMP%", 6},
         {0, L"%TMP%", 6}},
        {"the longest that fits with its NUL",
         true,
         REG_SZ,
         WithNul(L"abcdefg"),
         16,
         {0, L"abcdefg", 8},
         {0, L"abcdefg", 8},
         {0, L"abcdefg", 8}},
        {"one more does not fit",
         true,
         REG_SZ,
         WithNul(L"abcdefgh"),
         18,
         {ERROR_MORE_DATA, L"", 9},
         {ERROR_MORE_DATA, L"", 9},
         {ERROR_MORE_DATA, L"", 9}},
        {"another type", true, REG_DWORD, {1, 0, 0, 0}, 4, invalid, invalid, invalid},
        {"another type that does not fit either: the type decides", true, REG_BINARY,
         std::vector<BYTE>(100, 0x41), 100, invalid, invalid, invalid},
        {"without its terminator", true, REG_SZ, abc, 6, invalid, invalid, {0, L"abc", 4}},
        {"without its terminator, filling the buffer",
         true,
         REG_SZ,
         eight,
         16,
         invalid,
         invalid,
         {ERROR_MORE_DATA, L"", 9}},
        {"a last odd byte", true, REG_SZ, oddTail, 5, invalid, invalid, {0, L"ab", 3}},
        {"no data at all", true, REG_SZ, {0, 0}, 0, invalid, {0, L"", 1}, {0, L"", 1}},
        {"just a NUL", true, REG_SZ, {0, 0}, 2, {0, L"", 1}, {0, L"", 1}, {0, L"", 1}},
        {"no such value",
         false,
         REG_NONE,
         {},
         0,
         {ERROR_FILE_NOT_FOUND, L"", 0},
         {ERROR_FILE_NOT_FOUND, L"", 0},
         {ERROR_FILE_NOT_FOUND, L"", 0}},
    };
    System::ScopedRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, kScratchKey, 0, nullptr, 0,
                                               KEY_READ | KEY_WRITE, nullptr, key.Receive(), nullptr));
    for (const Case& c : cases) {
        ::RegDeleteValueW(key.Get(), L"Value");
        if (c.present) {
            ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key.Get(), L"Value", 0, c.type, c.data.data(),
                                                      static_cast<DWORD>(c.stored)))
                << c.why;
        }
        const struct {
            const char* rule;
            const System::RegStringRule& given;
            const Outcome& expected;
        } rules[] = {
            {"record", kRecordRule, c.record}, {"path", kPathRule, c.path}, {"atl", kAtlRule, c.atl}};
        for (const auto& r : rules) {
            const Outcome got = Read(key.Get(), r.given);
            EXPECT_EQ(Describe(r.expected), Describe(got)) << c.why << ", the " << r.rule << " rule";
        }
    }
    key.Close();
    EXPECT_EQ(ERROR_SUCCESS, ::RegDeleteKeyW(HKEY_CURRENT_USER, kScratchKey));
}

}  // namespace
