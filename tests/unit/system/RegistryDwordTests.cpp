// The one reader of registry DWORDs, against the real registry (a scratch key of the current user),
// with its two rules: the download record's (REG_DWORD only, at most four bytes) and LogLevel's
// (the first four bytes of a value of any type and length).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/system/RegistryDword.h"
#include "platform/system/ScopedHolder.h"

namespace {

const wchar_t kScratchKey[] = L"Software\\Welko\\Tests\\RegistryDword";
// What value holds before each read: what a failed read leaves, and what a short value keeps.
const DWORD kBefore = 0xA5A5A5A5;

struct Outcome {
    LONG error;
    DWORD value;
};

std::string Describe(const Outcome& o)
{
    char text[64];
    snprintf(text, sizeof(text), "error %ld value 0x%08lx", static_cast<long>(o.error),
             static_cast<unsigned long>(o.value));
    return text;
}

TEST(ReadRegDword, TypeAndSizeUnderEachRule)
{
    const LONG invalid = ERROR_INVALID_DATA;
    struct Case {
        const char* why;
        bool present;
        DWORD type;
        std::vector<BYTE> data;
        Outcome typed;
        Outcome anyType;
    };
    const Case cases[] = {
        {"a REG_DWORD", true, REG_DWORD, {0x01, 0x02, 0x03, 0x04}, {0, 0x04030201}, {0, 0x04030201}},
        {"a REG_DWORD of all ones",
         true,
         REG_DWORD,
         {0xFF, 0xFF, 0xFF, 0xFF},
         {0, 0xFFFFFFFF},
         {0, 0xFFFFFFFF}},
        {"four bytes of another type: the type decides",
         true,
         REG_BINARY,
         {0x04, 0, 0, 0},
         {invalid, kBefore},
         {0, 4}},
        {"a string that fits four bytes", true, REG_SZ, {0x34, 0, 0, 0}, {invalid, kBefore}, {0, 0x34}},
        {"a longer string: its first four bytes",
         true,
         REG_SZ,
         {0x31, 0, 0x32, 0, 0, 0},
         {ERROR_MORE_DATA, kBefore},
         {0, 0x00320031}},
        {"a longer REG_DWORD-typed value",
         true,
         REG_DWORD,
         {2, 0, 0, 0, 9, 9, 9, 9},
         {ERROR_MORE_DATA, kBefore},
         {0, 2}},
        {"two bytes keep the rest of what was there",
         true,
         REG_DWORD,
         {0x11, 0x22},
         {0, 0xA5A52211},
         {0, 0xA5A52211}},
        {"no data at all", true, REG_DWORD, {}, {0, kBefore}, {0, kBefore}},
        {"no such value",
         false,
         REG_NONE,
         {},
         {ERROR_FILE_NOT_FOUND, kBefore},
         {ERROR_FILE_NOT_FOUND, kBefore}},
    };
    System::ScopedRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, kScratchKey, 0, nullptr, 0,
                                               KEY_READ | KEY_WRITE, nullptr, key.Receive(), nullptr));
    for (const Case& c : cases) {
        ::RegDeleteValueW(key.Get(), L"Value");
        if (c.present) {
            ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key.Get(), L"Value", 0, c.type, c.data.data(),
                                                      static_cast<DWORD>(c.data.size())))
                << c.why;
        }
        const struct {
            const char* rule;
            System::RegDwordRule given;
            const Outcome& expected;
        } rules[] = {{"typed", System::RegDword_Typed, c.typed},
                     {"any type", System::RegDword_AnyType, c.anyType}};
        for (const auto& r : rules) {
            DWORD value = kBefore;
            const LONG error = System::ReadRegDword(key.Get(), L"Value", value, r.given);
            EXPECT_EQ(Describe(r.expected), Describe({error, value}))
                << c.why << ", the " << r.rule << " rule";
        }
    }
    key.Close();
    EXPECT_EQ(ERROR_SUCCESS, ::RegDeleteKeyW(HKEY_CURRENT_USER, kScratchKey));
}

}  // namespace
