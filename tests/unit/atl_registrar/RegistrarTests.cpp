// The registrar against the real registry: scripts run under HKCU\Software\WelkoRegistrarTest (and,
// for the classes root, under a scratch CLSID), each removed before and after its test.
#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/atl/Registrar.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedHolder.h"
#include "resources/Identifiers.h"
#include "resources/resource.h"
#include "support/FixedIds.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::ReadRegDword;
using TestSupport::ReadRegString;
using TestSupport::RegKeyExists;

// Runs registrar scripts and reads the registry back to see what they wrote, kept or removed. Most
// tests build a script with UnderSoftware, register it, add values the script does not know
// through AddForeignValue, then unregister or register again and look at what is left. Others feed
// in broken scripts, replacements, per-user mode and scripts from the executable's resources. The
// registry is shared by the whole user account, so KeyRemover objects clear the keys on both sides
// of a test, and the order in which they are created matters.
const std::wstring kScratch = L"Software\\WelkoRegistrarTest";

// Deletes one key with everything below it now and again on scope exit.
class KeyRemover {
public:
    // Deleting at construction clears what an interrupted run may have left, so a test does not
    // pass or fail on old data.
    KeyRemover(HKEY root, std::wstring subKey) : m_root(root), m_subKey(std::move(subKey)) { Remove(); }
    ~KeyRemover() { Remove(); }
    // A copy would delete the key when it goes out of scope, while the test may still be using it.
    KeyRemover(const KeyRemover&) = delete;
    KeyRemover& operator=(const KeyRemover&) = delete;

private:
    // The result is ignored, because a key that does not exist is the normal case on at least one
    // of the two calls.
    void Remove() { ::SHDeleteKeyW(m_root, m_subKey.c_str()); }
    HKEY m_root;
    std::wstring m_subKey;
};

// Switches per-user registration on for a scope. It ends by setting false, not the earlier state,
// so two of these must not be nested: the inner one would switch the mode off for the rest of the
// outer scope.
class PerUserMode {
public:
    PerUserMode() { ATL::AtlSetPerUserRegistration(true); }
    ~PerUserMode() { ATL::AtlSetPerUserRegistration(false); }
    PerUserMode(const PerUserMode&) = delete;
    PerUserMode& operator=(const PerUserMode&) = delete;
};

// A script whose entries live directly under HKCU\Software.
std::wstring UnderSoftware(const std::wstring& entries)
{
    // The NoRemove on Software matters: without it, unregistering would treat the user's whole
    // Software key as something the script may remove.
    return L"HKCU\n{\n    NoRemove Software\n    {\n" + entries + L"\n    }\n}\n";
}

// What someone other than the script puts in the registry: the DWORD 42, creating the key when
// missing. (RegistryValueGuard would put the old state back; these writes must stay.)
void AddForeignValue(const std::wstring& subKey, const wchar_t* name)
{
    // RegCreateKeyExW creates missing parents too, so a path several levels deep works in one
    // call.
    System::ScopedRegKey key;
    // An ASSERT in a helper leaves just the helper. The calling test goes on and fails at its own
    // checks as well.
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, subKey.c_str(), 0, nullptr, 0, KEY_WRITE,
                                               nullptr, key.Receive(), nullptr))
        << "creating " << TestSupport::Narrow(subKey);
    const DWORD data = 42;
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key.Get(), name, 0, REG_DWORD,
                                              reinterpret_cast<const BYTE*>(&data), sizeof(data)));
}

// Each test starts and ends without the scratch key, and with a registrar of its own.
class Registrar : public ::testing::Test {
protected:
    // Declared before the registrar, so the key is cleared first on the way in and last on the way
    // out.
    KeyRemover m_scratch{HKEY_CURRENT_USER, kScratch};
    ATL::CRegObject m_registrar;
};

// A string value under HKCU that a script must have written, and the check of it.
struct ExpectedString {
    // An empty name stands for the key's default value, as in the registry functions.
    std::wstring subKey;
    const wchar_t* name;
    std::wstring expected;
};

// Compares optionals, so a missing value is told apart from an empty string: a row expecting ""
// fails if the value was not written at all.
void ExpectString(const ExpectedString& row)
{
    EXPECT_EQ(std::optional<std::wstring>(row.expected),
              ReadRegString(HKEY_CURRENT_USER, row.subKey, row.name))
        << TestSupport::Narrow(row.subKey) << " value [" << TestSupport::Narrow(row.name) << "]";
}

// Escapes text for a quoted script string, where two single quotes stand for one: C:\Bob's becomes
// C:\Bob''s. Paths need this before they become replacements, or a quote in a folder name would
// end the string early.
std::wstring DoubleQuotes(const std::wstring& text)
{
    std::wstring result;
    for (wchar_t c : text) {
        result += c;
        if (c == L'\'') result += c;
    }
    return result;
}

std::wstring OwnModulePath()
{
    // Zero-filled, so a failed call yields an empty path and not random characters.
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// One script covers the grammar's forms: quoted and plain names, both value types, defaults,
// nested blocks on one line, an empty block and a key with no block. Each form is then looked up
// in the registry on its own.
TEST_F(Registrar, WritesKeysDefaultsAndNamedValues)
{
    const std::wstring script = UnderSoftware(
        LR"(
        ForceRemove WelkoRegistrarTest = s 'top'
        {
            val Text = s 'it''s here'
            val Small = d '2'
            val Hex = d '0x1F'
            val Max = d '4294967295'
            val 'Spaced Name' = s ''
            {8F4A1C2B-0D3E-4F50-8A6B-7C8D9E0FA1B2} = s 'guid key'
            {
                InProcServer32 = s 'C:\Program Files\x.dll'
            }
            Nested { Deeper { Deepest = d '7' } }
            'Quoted ''Key''' { val V = s 'v' }
            Empty {}
            Programmable
        })");
    ASSERT_EQ(S_OK, m_registrar.StringRegister(script.c_str()));

    // The script holds this key name without quotes, so the parser has to tell a brace that starts
    // a GUID from one that opens a block.
    const std::wstring guidKey = kScratch + L"\\{8F4A1C2B-0D3E-4F50-8A6B-7C8D9E0FA1B2}";
    const ExpectedString strings[] = {
        {kScratch, L"", L"top"},
        {kScratch, L"Text", L"it's here"},
        {kScratch, L"Spaced Name", L""},
        {guidKey, L"", L"guid key"},
        {guidKey + L"\\InProcServer32", L"", L"C:\\Program Files\\x.dll"},
        {kScratch + L"\\Quoted 'Key'", L"V", L"v"},
    };
    for (const ExpectedString& row : strings) ExpectString(row);
    // The numbers sit in the script as text. Hex needs the 0x prefix, and 4294967295 is the
    // largest value that fits, stored as 0xFFFFFFFF. Deepest has a default value of its own, hence
    // the empty name.
    const struct {
        std::wstring subKey;
        const wchar_t* name;
        DWORD expected;
    } dwords[] = {
        {kScratch, L"Small", 2},
        {kScratch, L"Hex", 0x1F},
        {kScratch, L"Max", 0xFFFFFFFF},
        {kScratch + L"\\Nested\\Deeper\\Deepest", L"", 7},
    };
    for (const auto& row : dwords) {
        EXPECT_EQ(std::optional<DWORD>(row.expected), ReadRegDword(HKEY_CURRENT_USER, row.subKey, row.name))
            << TestSupport::Narrow(row.subKey) << " value [" << TestSupport::Narrow(row.name) << "]";
    }
    // Neither key has a value, so existence is all there is to check: an empty block and a bare
    // name both create the key.
    for (const wchar_t* leaf : {L"Empty", L"Programmable"}) {
        EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, kScratch + L"\\" + leaf)) << TestSupport::Narrow(leaf);
    }
}

// The two flags work against each other on one path: unregistering must go through the NoRemove
// parents, delete everything at the ForceRemove key and leave the parents standing.
TEST_F(Registrar, UnregisterRemovesForceRemoveTreeAndKeepsNoRemoveParent)
{
    const std::wstring script = UnderSoftware(
        LR"(
        NoRemove WelkoRegistrarTest
        {
            ForceRemove Owned = s 'owned'
            {
                val Name = s 'x'
                Child = s 'c' { val Deep = d '1' }
            }
        })");
    ASSERT_EQ(S_OK, m_registrar.StringRegister(script.c_str()));
    // Checks the deepest value first, so the absence tested later cannot be due to a registration
    // that wrote nothing.
    ASSERT_EQ(std::optional<DWORD>(1),
              ReadRegDword(HKEY_CURRENT_USER, kScratch + L"\\Owned\\Child", L"Deep"));
    // Someone else's additions below the ForceRemove key go with it.
    AddForeignValue(kScratch + L"\\Owned", L"Extra");
    // This key is unknown to the script, so a removal that only walked the script's own entries
    // would leave it behind.
    AddForeignValue(kScratch + L"\\Owned\\Child\\Foreign", L"Extra");

    ASSERT_EQ(S_OK, m_registrar.StringUnregister(script.c_str()));
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, kScratch + L"\\Owned")) << "the ForceRemove tree stays";
    EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, kScratch)) << "the NoRemove parent is gone";
    EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, L"Software")) << "the NoRemove root key is gone";
}

// The same two keys are registered from two scripts with different values. Owned must look as if
// the first script had never run, while Plain must end up with the values of both.
TEST_F(Registrar, ReregistrationReplacesForceRemoveKeyAndKeepsPlainKey)
{
    const std::wstring first = UnderSoftware(
        LR"(
        NoRemove WelkoRegistrarTest
        {
            ForceRemove Owned { val Old = s 'o'
                                OldChild }
            Plain { val Old = s 'o' }
        })");
    const std::wstring second = UnderSoftware(
        LR"(
        NoRemove WelkoRegistrarTest
        {
            ForceRemove Owned { val New = s 'n' }
            Plain { val New = s 'n' }
        })");
    ASSERT_EQ(S_OK, m_registrar.StringRegister(first.c_str()));
    // Added between the two registrations, so the ForceRemove key has to be emptied of foreign
    // data as well as of what the first script wrote.
    AddForeignValue(kScratch + L"\\Owned", L"Stale");
    ASSERT_EQ(S_OK, m_registrar.StringRegister(second.c_str()));

    const std::wstring owned = kScratch + L"\\Owned";
    EXPECT_EQ(std::optional<std::wstring>(L"n"), ReadRegString(HKEY_CURRENT_USER, owned, L"New"));
    EXPECT_FALSE(ReadRegString(HKEY_CURRENT_USER, owned, L"Old")) << "a value of the old script stays";
    EXPECT_FALSE(ReadRegDword(HKEY_CURRENT_USER, owned, L"Stale")) << "a foreign value stays";
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, owned + L"\\OldChild"))
        << "a subkey of the old script stays";
    // A plain key is only created when missing, so what it held before is still there.
    EXPECT_EQ(std::optional<std::wstring>(L"o"),
              ReadRegString(HKEY_CURRENT_USER, kScratch + L"\\Plain", L"Old"));
    EXPECT_EQ(std::optional<std::wstring>(L"n"),
              ReadRegString(HKEY_CURRENT_USER, kScratch + L"\\Plain", L"New"));
}

// Covers three outcomes of unregistering without ForceRemove: a NoRemove key stays but loses the
// script's values, a plain key with foreign data stays with that data, and a plain key left empty
// is deleted.
TEST_F(Registrar, UnregisterOutsideForceRemoveRemovesOnlyWhatTheScriptWrote)
{
    const std::wstring script = UnderSoftware(
        LR"(
        NoRemove WelkoRegistrarTest = s 'kept'
        {
            val Mine = s 'm'
            Shared { val Mine = s 'm' }
            Alone { Inner = s 'i' { val V = d '1' } }
        })");
    ASSERT_EQ(S_OK, m_registrar.StringRegister(script.c_str()));
    // This value is what keeps Shared alive; Alone gets no such addition and has to disappear with
    // its Inner subkey.
    AddForeignValue(kScratch + L"\\Shared", L"Theirs");

    ASSERT_EQ(S_OK, m_registrar.StringUnregister(script.c_str()));
    EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, kScratch)) << "the NoRemove key is gone";
    // The flag protects the key, not its contents, so the default value the script gave it is
    // removed like a named one.
    EXPECT_FALSE(ReadRegString(HKEY_CURRENT_USER, kScratch, L"")) << "the script's default value stays";
    EXPECT_FALSE(ReadRegString(HKEY_CURRENT_USER, kScratch, L"Mine")) << "the script's value stays";
    EXPECT_FALSE(ReadRegString(HKEY_CURRENT_USER, kScratch + L"\\Shared", L"Mine"))
        << "the script's value stays";
    EXPECT_EQ(std::optional<DWORD>(42), ReadRegDword(HKEY_CURRENT_USER, kScratch + L"\\Shared", L"Theirs"))
        << "a plain key that holds someone else's value is deleted";
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, kScratch + L"\\Alone")) << "an emptied plain tree stays";
}

// The fixture has just removed the scratch key, so unregistering finds nothing. It must treat that
// as done, and it must not create a parent key while looking for its children.
TEST_F(Registrar, UnregisterOfMissingKeysSucceedsAndCreatesNothing)
{
    const std::wstring script = UnderSoftware(
        LR"(
        NoRemove WelkoRegistrarTest
        {
            val Mine = s 'm'
            Plain { val Mine = s 'm' }
            ForceRemove Owned
        })");
    EXPECT_EQ(S_OK, m_registrar.StringUnregister(script.c_str()));
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, kScratch));
}

TEST_F(Registrar, DeleteRemovesKeyAtRegistrationOnly)
{
    // Creates Old with a subkey, so Delete has to remove a tree and not just an empty key.
    AddForeignValue(kScratch + L"\\Old\\Sub", L"Value");
    const std::wstring script = UnderSoftware(L"NoRemove WelkoRegistrarTest { Delete Old }");
    ASSERT_EQ(S_OK, m_registrar.StringRegister(script.c_str()));
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, kScratch + L"\\Old"));
    EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, kScratch));
    // The second run finds Old already gone, so a missing key must count as success.
    EXPECT_EQ(S_OK, m_registrar.StringRegister(script.c_str())) << "deleting a missing key fails";
    // Puts the key back so that unregistering has something it could wrongly delete.
    AddForeignValue(kScratch + L"\\Old", L"Value");
    EXPECT_EQ(S_OK, m_registrar.StringUnregister(script.c_str()));
    EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, kScratch + L"\\Old")) << "unregistration deleted the key";
}

TEST_F(Registrar, ReplacementsAreMadeBeforeParsing)
{
    // The module hands over paths with single quotes doubled; the registry gets the plain path.
    ASSERT_EQ(S_OK, m_registrar.AddReplacement(L"Module_Raw", L"C:\\Bob''s Apps\\WelkoUpdate.exe"));
    ASSERT_EQ(S_OK, m_registrar.AddReplacement(L"APPID", WELKO_APPID_TEXT));
    // The doubled quote in the path is still doubled after the replacement, and the parser then
    // reduces it to one. Replacing after parsing would leave both quotes in the registry. The
    // script also uses a replacement as a key name, mixes the case of the names, and writes a
    // literal percent sign as %%.
    const std::wstring script = UnderSoftware(
        LR"(
        ForceRemove WelkoRegistrarTest
        {
            val Upper = s '%MODULE_RAW%'
            val Lower = s '%module_raw%'
            val Id = s '%AppId%'
            val Percent = s '100%%'
            %APPID% = s 'named by a replacement'
        })");
    ASSERT_EQ(S_OK, m_registrar.StringRegister(script.c_str()));

    const ExpectedString rows[] = {
        {kScratch, L"Upper", L"C:\\Bob's Apps\\WelkoUpdate.exe"},
        {kScratch, L"Lower", L"C:\\Bob's Apps\\WelkoUpdate.exe"},
        {kScratch, L"Id", WELKO_APPID_TEXT},
        {kScratch, L"Percent", L"100%"},
        {kScratch + L"\\" WELKO_APPID_TEXT, L"", L"named by a replacement"},
    };
    for (const ExpectedString& row : rows) ExpectString(row);
}

// Tests the replacement step alone, with no parsing and no registry access, so quotes in a value
// pass through as they are.
TEST_F(Registrar, SubstituteReplacesKnownNamesOnly)
{
    ASSERT_EQ(S_OK, m_registrar.AddReplacement(L"Module", L"\"C:\\x.exe\""));
    ASSERT_EQ(S_OK, m_registrar.AddReplacement(L"Rate", L"50%"));
    ASSERT_EQ(S_OK, m_registrar.AddReplacement(L"FIRST", L"1"));
    // Differs from the name before it only in case, so it counts as the same name, and the value 1
    // added first must win over this 2.
    ASSERT_EQ(S_OK, m_registrar.AddReplacement(L"first", L"2"));
    // The row with the most percent signs reads from left to right as %%, %RATE%, %%, which gives
    // %, 50% and % and so %50%%. In the last row the space belongs to the name, so " MODULE" is
    // not found.
    const struct {
        const wchar_t* input;
        const wchar_t* expected;  // null: DISP_E_EXCEPTION
    } rows[] = {
        {L"no variables", L"no variables"},
        {L"", L""},
        {L"s '%MODULE%'", L"s '\"C:\\x.exe\"'"},
        {L"%module%%Module%", L"\"C:\\x.exe\"\"C:\\x.exe\""},
        {L"%%", L"%"},
        {L"%%%RATE%%%", L"%50%%"},  // a replacement's own % is not a variable
        {L"%First%", L"1"},         // the first value added for a name wins
        {L"%UNKNOWN%", nullptr},
        {L"100%", nullptr},
        {L"%MODULE", nullptr},
        {L"% MODULE%", nullptr},
    };
    for (const auto& row : rows) {
        // Filled beforehand to show that a failure leaves the caller's string alone, with no
        // half-replaced text in it.
        std::wstring out = L"untouched";
        const HRESULT hr = m_registrar.Substitute(row.input, out);
        if (row.expected) {
            EXPECT_EQ(S_OK, hr) << TestSupport::Narrow(row.input);
            EXPECT_EQ(row.expected, out) << TestSupport::Narrow(row.input);
        } else {
            EXPECT_EQ(DISP_E_EXCEPTION, hr) << TestSupport::Narrow(row.input);
            EXPECT_EQ(L"untouched", out) << TestSupport::Narrow(row.input);
        }
    }

    ASSERT_EQ(S_OK, m_registrar.ClearReplacements());
    std::wstring out;
    EXPECT_EQ(DISP_E_EXCEPTION, m_registrar.Substitute(L"%MODULE%", out))
        << "a cleared replacement is still known";
    // A name must be non-null and non-empty, and a value must be non-null.
    EXPECT_EQ(E_INVALIDARG, m_registrar.AddReplacement(nullptr, L"x"));
    EXPECT_EQ(E_INVALIDARG, m_registrar.AddReplacement(L"", L"x"));
    EXPECT_EQ(E_INVALIDARG, m_registrar.AddReplacement(L"x", nullptr));
}

// Broken input must be found before the first write. As the valid block stands in front of each
// bad tail, a registrar that wrote while it parsed would already have created the scratch key.
TEST_F(Registrar, BadScriptFailsAndWritesNothing)
{
    // Each script starts with a valid block that would create the scratch key.
    const std::wstring valid = UnderSoftware(L"ForceRemove WelkoRegistrarTest { val A = s 'a' }");
    // The rows cover tokens, structure, value types, number ranges and replacements. The number
    // rows sit at the edges: 4294967296 is one more than a DWORD holds, and 0x is a prefix with no
    // digits after it.
    const struct {
        const wchar_t* tail;
        const char* what;
    } rows[] = {
        {L"HKCU { Key = s 'open }", "unterminated string"},
        {L"HKCU { Key", "missing closing brace"},
        {L"HKXX { Key }", "unknown root key"},
        {L"HKCU Key", "root without a block"},
        {L"HKCU { val A = s 'a' }", "value directly under a root"},
        {L"HKCU { Key { val A = x 'a' } }", "unknown value type"},
        {L"HKCU { Key { val A = s a } }", "unquoted value"},
        {L"HKCU { Key { val A s 'a' } }", "value without '='"},
        {L"HKCU { Key = 'a' }", "default value without a type"},
        {L"HKCU { Key { val A = d 'ten' } }", "DWORD that is no number"},
        {L"HKCU { Key { val A = d '-1' } }", "negative DWORD"},
        {L"HKCU { Key { val A = d '4294967296' } }", "DWORD beyond 32 bits"},
        {L"HKCU { Key { val A = d '0x' } }", "hex DWORD without digits"},
        {L"HKCU { Key { val A = d '' } }", "empty DWORD"},
        {L"HKCU { '' }", "empty key name"},
        {L"HKCU { ForceRemove }", "flag without a key name"},
        {L"}", "stray closing brace"},
        {L"HKCU { Key = s '%NOPE%' }", "unknown replacement"},
        {L"HKCU { Key = s '100%' }", "lone percent sign"},
    };
    for (const auto& row : rows) {
        // A remover and a registrar for each row, so one row that does write something cannot make
        // the following rows fail too.
        KeyRemover scratch(HKEY_CURRENT_USER, kScratch);
        ATL::CRegObject registrar;
        const std::wstring script = valid + row.tail;
        EXPECT_EQ(DISP_E_EXCEPTION, registrar.StringRegister(script.c_str())) << row.what;
        EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, kScratch)) << row.what << ": something was written";
    }
    // A null script is a mistake of the caller and not a script error, so it has a different code
    // from the rows above.
    EXPECT_EQ(E_INVALIDARG, m_registrar.StringRegister(nullptr));
    EXPECT_EQ(E_INVALIDARG, m_registrar.StringUnregister(nullptr));
}

TEST_F(Registrar, RegistryFailureIsReturnedAsHResult)
{
    // A key name beyond the registry's 255 characters; what came before it stays written.
    const std::wstring script =
        UnderSoftware(L"NoRemove WelkoRegistrarTest { First\n" + std::wstring(300, L'k') + L" }");
    // The script parses without error and the 300-character name is refused when the key is
    // created, so the code comes from the registry and not from the parser.
    EXPECT_EQ(HResultFromWin32(ERROR_INVALID_PARAMETER), m_registrar.StringRegister(script.c_str()));
    EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, kScratch + L"\\First"));
}

TEST_F(Registrar, FailureReasonSaysWhatFailedForTheCallerToReport)
{
    // The registrar keeps no log of its own: registration logs "Registrar: " + this reason with the
    // HRESULT. One registrar runs every row, so a success after a failure shows the reason cleared.
    const std::wstring tooLong(300, L'k');
    // An empty reason stands for success. Syntax errors carry a line counted from 1: in the second
    // row the brace that stands where a type is expected is on the third line. Errors in a
    // replacement name the variable instead, and registry errors name the key.
    const struct {
        std::wstring script;
        HRESULT expected;
        std::wstring reason;
        const char* what;
    } rows[] = {
        {L"HKCU { Key = s 'open }", DISP_E_EXCEPTION, L"unterminated string at line 1",
         "unterminated string"},
        {L"HKCU\n{\n Key = }", DISP_E_EXCEPTION,
         L"syntax error at line 3: expected a value type ('s' or 'd')", "syntax error, with its line"},
        {UnderSoftware(L"ForceRemove WelkoRegistrarTest"), S_OK, L"", "a success after a failure"},
        {L"HKCU { Key = s '100%' }", DISP_E_EXCEPTION, L"unpaired % in the script", "lone percent sign"},
        {L"HKCU { Key = s '%NOPE%' }", DISP_E_EXCEPTION, L"no replacement for [NOPE]", "unknown replacement"},
        {UnderSoftware(L"NoRemove WelkoRegistrarTest { " + tooLong + L" }"),
         HResultFromWin32(ERROR_INVALID_PARAMETER), L"failed to create key [" + tooLong + L"]",
         "registry failure, with the key's name"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.expected, m_registrar.StringRegister(row.script.c_str())) << row.what;
        // Both sides are narrowed so that a failed comparison prints readable text.
        EXPECT_EQ(TestSupport::Narrow(row.reason), TestSupport::Narrow(m_registrar.FailureReason()))
            << row.what;
    }
    EXPECT_EQ(E_INVALIDARG, m_registrar.StringRegister(nullptr));
    // The last row ended in a failure and left a reason behind, so an empty one here shows that
    // this call cleared it too.
    EXPECT_TRUE(m_registrar.FailureReason().empty()) << "a null script: the HRESULT says it all";
}

TEST_F(Registrar, PerUserModeMovesClassesRootUnderCurrentUser)
{
    const std::wstring clsidKey = L"CLSID\\{6B1E0F7A-4C1D-4E55-9C0B-2F3D5A7E9B11}";
    // Spells out the real location in place of HKEY_CLASSES_ROOT, which is a merged view and would
    // not say which hive the key is in.
    KeyRemover userClass(HKEY_CURRENT_USER, L"Software\\Classes\\" + clsidKey);
    // Needed for the failing case: if the mode did not work, the key would land here and would
    // have to be removed.
    KeyRemover machineClass(HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + clsidKey);
    // Created after the removers, so the mode is switched off before they clean up.
    PerUserMode perUser;
    // Uses the long root names, and has a second root so that one run shows both what is moved and
    // what is not.
    const std::wstring script =
        LR"(
        HKEY_CLASSES_ROOT
        {
            NoRemove CLSID
            {
                ForceRemove {6B1E0F7A-4C1D-4E55-9C0B-2F3D5A7E9B11} = s 'Registrar test'
            }
        }
        HKEY_CURRENT_USER { NoRemove Software { ForceRemove WelkoRegistrarTest = s 'not moved' } })";
    ASSERT_EQ(S_OK, m_registrar.StringRegister(script.c_str()));
    EXPECT_EQ(std::optional<std::wstring>(L"Registrar test"),
              ReadRegString(HKEY_CURRENT_USER, L"Software\\Classes\\" + clsidKey, L""));
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + clsidKey))
        << "written machine-wide";
    EXPECT_EQ(std::optional<std::wstring>(L"not moved"), ReadRegString(HKEY_CURRENT_USER, kScratch, L""));
    // Looks where the scratch key would be if the move were applied to the HKCU root as well as to
    // the classes root.
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\" + kScratch)) << "HKCU root was moved";

    ASSERT_EQ(S_OK, m_registrar.StringUnregister(script.c_str()));
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\" + clsidKey));
    // Other classes of the user live below CLSID, so this key has to outlive the class that was
    // removed.
    EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID"))
        << "the NoRemove CLSID key is gone";
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, kScratch));
}

// The class script as the service runs it, from this executable's own resources.
TEST_F(Registrar, ClassScriptFromResourceRegistersAndUnregistersPerUser)
{
    // The macro is a wide string literal, joined to the one before it by the compiler.
    const std::wstring classKey = L"Software\\Classes\\CLSID\\" WELKO_TEST_UPDATER_CLSID;
    KeyRemover cleanup(HKEY_CURRENT_USER, classKey);
    PerUserMode perUser;
    const std::wstring module = OwnModulePath();
    ASSERT_EQ(S_OK, m_registrar.AddReplacement(L"APPID", WELKO_APPID_TEXT));
    // MODULE carries the path in double quotes and MODULE_RAW carries it bare. Both have single
    // quotes doubled, because the script places them inside quoted strings.
    ASSERT_EQ(S_OK, m_registrar.AddReplacement(L"MODULE", (L"\"" + DoubleQuotes(module) + L"\"").c_str()));
    ASSERT_EQ(S_OK, m_registrar.AddReplacement(L"MODULE_RAW", DoubleQuotes(module).c_str()));

    // The last argument chooses the direction: true registers the script, and false, further down,
    // unregisters it.
    ASSERT_EQ(S_OK, m_registrar.ResourceRegister(module.c_str(), IDR_WELKOUPDATER, true));
    // LocalServer32 is a command line, so its path is quoted in case it contains spaces;
    // ServerExecutable is a plain path and has no quotes.
    const ExpectedString rows[] = {
        {classKey, L"", L"WelkoUpdater Class"},
        {classKey, L"AppID", WELKO_APPID_TEXT},
        {classKey + L"\\LocalServer32", L"", L"\"" + module + L"\""},
        {classKey + L"\\LocalServer32", L"ServerExecutable", module},
        {classKey + L"\\TypeLib", L"", TestIds::kServiceLibId},
        {classKey + L"\\Version", L"", L"1.0"},
    };
    for (const ExpectedString& row : rows) ExpectString(row);
    EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, classKey + L"\\Programmable"));

    // The replacements are still set from the first call. Unregistering needs them as well, since
    // the same script text is processed again.
    ASSERT_EQ(S_OK, m_registrar.ResourceRegister(module.c_str(), IDR_WELKOUPDATER, false));
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, classKey));
    EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID"));
}

// The event-log source script is rooted at HKLM, which per-user mode leaves alone.
TEST_F(Registrar, EventLogScriptFromResourceWritesTheSourceUnderMachine)
{
    const std::wstring application = L"System\\CurrentControlSet\\services\\eventlog\\Application";
    const std::wstring source = application + L"\\WelkoUpdate";
    // Must come before the remover below. On a machine that already has this source the test stops
    // here, and the remover, which deletes as soon as it is created, does not touch it.
    ASSERT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, source)) << "the prefix already holds the event-log source";
    KeyRemover cleanup(HKEY_LOCAL_MACHINE, source);
    // Switched on to show that it has no effect here: the values are looked up under
    // HKEY_LOCAL_MACHINE and must be there.
    PerUserMode perUser;
    const std::wstring module = OwnModulePath();
    ASSERT_EQ(S_OK, m_registrar.AddReplacement(L"APPID", WELKO_APPID_TEXT));
    ASSERT_EQ(S_OK, m_registrar.AddReplacement(L"MODULE_RAW", DoubleQuotes(module).c_str()));

    ASSERT_EQ(S_OK, m_registrar.ResourceRegister(module.c_str(), IDR_EVENTLOG_SOURCE, true));
    EXPECT_EQ(std::optional<std::wstring>(module),
              ReadRegString(HKEY_LOCAL_MACHINE, source, L"EventMessageFile"));
    EXPECT_EQ(std::optional<std::wstring>(module),
              ReadRegString(HKEY_LOCAL_MACHINE, source, L"CategoryMessageFile"));
    EXPECT_EQ(std::optional<DWORD>(2), ReadRegDword(HKEY_LOCAL_MACHINE, source, L"CategoryCount"));
    EXPECT_EQ(std::optional<DWORD>(7), ReadRegDword(HKEY_LOCAL_MACHINE, source, L"TypesSupported"));

    ASSERT_EQ(S_OK, m_registrar.ResourceRegister(module.c_str(), IDR_EVENTLOG_SOURCE, false));
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, source));
    // Application is shared with other event sources, so removing this one must leave it in place.
    EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, application));
}

// Loading can fail at two points: the module cannot be opened, or it opens but has no script with
// that id. Each must come back as its own Win32 error in HRESULT form, so the caller can tell them
// apart.
TEST_F(Registrar, ResourceRegisterReportsLoadFailures)
{
    // A folder made for the test, in which missing.exe has not been created.
    TestSupport::ScratchFolder folder;
    const std::wstring module = OwnModulePath();
    const struct {
        std::wstring file;
        UINT id;
        HRESULT expected;
        const char* what;
    } rows[] = {
        {folder.File(L"missing.exe"), IDR_WELKOUPDATER, HResultFromWin32(ERROR_FILE_NOT_FOUND),
         "missing module"},
        {module, 999, HResultFromWin32(ERROR_RESOURCE_NAME_NOT_FOUND), "missing script id"},
    };
    for (const auto& row : rows) {
        ATL::CRegObject registrar;
        EXPECT_EQ(row.expected, registrar.ResourceRegister(row.file.c_str(), row.id, true)) << row.what;
    }
}

}  // namespace
