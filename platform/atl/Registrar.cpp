#include "platform/atl/Registrar.h"

#include <atomic>
#include <cwctype>
#include <string>

#include "platform/atl/CRegKey.h"
#include "platform/system/HResult.h"
#include "platform/system/ScopedHolder.h"

namespace ATL {

namespace {

// Set once by the command line before registration starts; atomic only so that a late reader on
// another thread sees a whole value.
std::atomic<bool> g_perUserRegistration{false};

// Every parse failure, whatever its cause, reaches the caller as this code; the failure reason
// says why.
constexpr HRESULT kScriptError = DISP_E_EXCEPTION;

bool EqualsNoCase(const std::wstring& a, const wchar_t* b)
{
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b, -1, TRUE) == CSTR_EQUAL;
}

// ---- The script as a tree ----

enum class KeyFlag { None, NoRemove, ForceRemove, Delete };

struct ScriptData {
    DWORD type = REG_SZ;
    std::wstring text;
    DWORD number = 0;
};

struct ScriptValue {
    std::wstring name;
    ScriptData data;
};

struct ScriptKey {
    KeyFlag flag = KeyFlag::None;
    std::wstring name;
    bool hasDefault = false;
    ScriptData defaultValue;
    std::vector<ScriptValue> values;
    std::vector<ScriptKey> children;
};

struct ScriptRoot {
    HKEY hive = nullptr;
    std::vector<ScriptKey> keys;
};

// ---- Tokens ----

enum class TokenKind { End, Open, Close, Equals, Word, Quoted };

struct Token {
    TokenKind kind = TokenKind::End;
    std::wstring text;
    int line = 1;
};

bool IsWordChar(wchar_t c)
{
    return c != L'\0' && !std::iswspace(c) && c != L'{' && c != L'}' && c != L'=' && c != L'\'';
}

// A '{' that starts a run of word characters closed by '}' with no space in between is a braced
// name such as a GUID; any other '{' opens a block.
size_t BracedNameLength(const wchar_t* p)
{
    size_t i = 1;
    while (IsWordChar(p[i])) ++i;
    return (i > 1 && p[i] == L'}') ? i + 1 : 0;
}

HRESULT Tokenize(const wchar_t* p, std::vector<Token>& tokens, std::wstring& reason)
{
    int line = 1;
    for (;;) {
        while (*p != L'\0' && std::iswspace(*p)) {
            if (*p == L'\n') ++line;
            ++p;
        }
        Token token;
        token.line = line;
        if (*p == L'\0') {
            tokens.push_back(token);
            return S_OK;
        }
        if (*p == L'{') {
            const size_t length = BracedNameLength(p);
            if (length != 0) {
                token.kind = TokenKind::Word;
                token.text.assign(p, length);
                p += length;
            } else {
                token.kind = TokenKind::Open;
                ++p;
            }
        } else if (*p == L'}') {
            token.kind = TokenKind::Close;
            ++p;
        } else if (*p == L'=') {
            token.kind = TokenKind::Equals;
            ++p;
        } else if (*p == L'\'') {
            token.kind = TokenKind::Quoted;
            for (++p;; ++p) {
                if (*p == L'\0') {
                    reason = L"unterminated string at line " + std::to_wstring(token.line);
                    return kScriptError;
                }
                if (*p == L'\n') ++line;
                if (*p == L'\'') {
                    if (p[1] != L'\'') break;
                    ++p;
                }
                token.text += *p;
            }
            ++p;
        } else {
            token.kind = TokenKind::Word;
            const wchar_t* start = p;
            while (IsWordChar(*p)) ++p;
            token.text.assign(start, p - start);
        }
        tokens.push_back(std::move(token));
    }
}

// ---- Parser ----

class Parser {
public:
    Parser(std::vector<Token> tokens, std::wstring& reason) : m_tokens(std::move(tokens)), m_reason(reason) {}

    HRESULT ParseScript(std::vector<ScriptRoot>& roots)
    {
        while (Peek().kind != TokenKind::End) {
            ScriptRoot root;
            root.hive = Peek().kind == TokenKind::Word ? RootFromName(Peek().text) : nullptr;
            if (!root.hive) return Fail(Peek(), L"a root key");
            Next();
            if (Peek().kind != TokenKind::Open) return Fail(Peek(), L"'{' after the root key");
            Next();
            RETURN_IF_FAILED(ParseBlock(nullptr, root.keys));
            roots.push_back(std::move(root));
        }
        return S_OK;
    }

private:
    static HKEY RootFromName(const std::wstring& name)
    {
        static const struct {
            const wchar_t* shortName;
            const wchar_t* longName;
            HKEY hive;
        } kRoots[] = {
            {L"HKCR", L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
            {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
            {L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
            {L"HKU", L"HKEY_USERS", HKEY_USERS},
        };
        for (const auto& root : kRoots) {
            if (EqualsNoCase(name, root.shortName) || EqualsNoCase(name, root.longName)) return root.hive;
        }
        return nullptr;
    }

    const Token& Peek() const { return m_tokens[m_next]; }
    const Token& Next() { return m_tokens[m_next < m_tokens.size() - 1 ? m_next++ : m_next]; }

    bool PeekKeyword(const wchar_t* keyword) const
    {
        return Peek().kind == TokenKind::Word && EqualsNoCase(Peek().text, keyword);
    }

    HRESULT Fail(const Token& at, const wchar_t* expected)
    {
        m_reason = L"syntax error at line " + std::to_wstring(at.line) + L": expected " + expected;
        return kScriptError;
    }

    HRESULT ParseName(std::wstring& name)
    {
        if ((Peek().kind != TokenKind::Word && Peek().kind != TokenKind::Quoted) || Peek().text.empty())
            return Fail(Peek(), L"a name");
        name = Next().text;
        return S_OK;
    }

    HRESULT ParseData(ScriptData& data)
    {
        const bool isString = PeekKeyword(L"s");
        if (!isString && !PeekKeyword(L"d")) return Fail(Peek(), L"a value type ('s' or 'd')");
        Next();
        if (Peek().kind != TokenKind::Quoted) return Fail(Peek(), L"a quoted value");
        if (!isString && !ParseNumber(Peek().text, data.number)) return Fail(Peek(), L"a 32-bit number");
        data.text = Next().text;
        data.type = isString ? REG_SZ : REG_DWORD;
        return S_OK;
    }

    // Decimal, or hexadecimal after 0x; nothing else and nothing beyond 32 bits.
    static bool ParseNumber(const std::wstring& text, DWORD& number)
    {
        const bool hex = text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X');
        const unsigned base = hex ? 16 : 10;
        size_t i = hex ? 2 : 0;
        if (i == text.size()) return false;
        unsigned long long value = 0;
        for (; i < text.size(); ++i) {
            const wchar_t c = text[i];
            unsigned digit;
            if (c >= L'0' && c <= L'9') {
                digit = c - L'0';
            } else if (hex && c >= L'a' && c <= L'f') {
                digit = c - L'a' + 10;
            } else if (hex && c >= L'A' && c <= L'F') {
                digit = c - L'A' + 10;
            } else {
                return false;
            }
            value = value * base + digit;
            if (value > 0xFFFFFFFFull) return false;
        }
        number = static_cast<DWORD>(value);
        return true;
    }

    // The entries of one block up to its closing brace; owner is null for a root's block, which
    // holds keys only.
    HRESULT ParseBlock(ScriptKey* owner, std::vector<ScriptKey>& keys)
    {
        for (;;) {
            if (Peek().kind == TokenKind::Close) {
                Next();
                return S_OK;
            }
            if (Peek().kind == TokenKind::End) return Fail(Peek(), L"'}'");
            if (PeekKeyword(L"val")) {
                if (!owner) return Fail(Peek(), L"a key (a root key holds no values)");
                Next();
                ScriptValue value;
                RETURN_IF_FAILED(ParseName(value.name));
                if (Peek().kind != TokenKind::Equals) return Fail(Peek(), L"'=' after the value name");
                Next();
                RETURN_IF_FAILED(ParseData(value.data));
                owner->values.push_back(std::move(value));
                continue;
            }
            ScriptKey key;
            if (PeekKeyword(L"NoRemove")) {
                key.flag = KeyFlag::NoRemove;
            } else if (PeekKeyword(L"ForceRemove")) {
                key.flag = KeyFlag::ForceRemove;
            } else if (PeekKeyword(L"Delete")) {
                key.flag = KeyFlag::Delete;
            }
            if (key.flag != KeyFlag::None) Next();
            RETURN_IF_FAILED(ParseName(key.name));
            if (Peek().kind == TokenKind::Equals) {
                Next();
                RETURN_IF_FAILED(ParseData(key.defaultValue));
                key.hasDefault = true;
            }
            if (Peek().kind == TokenKind::Open) {
                Next();
                RETURN_IF_FAILED(ParseBlock(&key, key.children));
            }
            keys.push_back(std::move(key));
        }
    }

    std::vector<Token> m_tokens;  // always ends with an End token
    size_t m_next = 0;
    std::wstring& m_reason;
};

// ---- Applying the tree ----

HRESULT RegistryError(std::wstring& reason, LONG error, const wchar_t* action, const std::wstring& name)
{
    reason = std::wstring(L"failed to ") + action + L" [" + name + L"]";
    return HResultFromWin32(error);
}

// Deletes parent\name with everything below it; a missing key is no error.
LONG DeleteTree(HKEY parent, const std::wstring& name)
{
    CRegKey key;
    LONG error = key.Open(parent, name.c_str(), KEY_READ | KEY_WRITE | DELETE);
    if (error == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) return error;
    error = ::RegDeleteTreeW(key, nullptr);
    key.Close();
    if (error != ERROR_SUCCESS) return error;
    error = ::RegDeleteKeyW(parent, name.c_str());
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
}

LONG WriteData(CRegKey& key, const wchar_t* name, const ScriptData& data)
{
    return data.type == REG_DWORD ? key.SetDWORDValue(name, data.number)
                                  : key.SetStringValue(name, data.text.c_str());
}

LONG DeleteValueIfPresent(CRegKey& key, const wchar_t* name)
{
    const LONG error = key.DeleteValue(name);
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
}

HRESULT RegisterKey(HKEY parent, const ScriptKey& key, std::wstring& reason)
{
    if (key.flag == KeyFlag::Delete || key.flag == KeyFlag::ForceRemove) {
        const LONG error = DeleteTree(parent, key.name);
        if (error != ERROR_SUCCESS) return RegistryError(reason, error, L"delete key", key.name);
        if (key.flag == KeyFlag::Delete) return S_OK;
    }
    CRegKey self;
    LONG error = self.Create(parent, key.name.c_str());
    if (error != ERROR_SUCCESS) return RegistryError(reason, error, L"create key", key.name);
    if (key.hasDefault) {
        error = WriteData(self, nullptr, key.defaultValue);
        if (error != ERROR_SUCCESS)
            return RegistryError(reason, error, L"write the default value of", key.name);
    }
    for (const ScriptValue& value : key.values) {
        error = WriteData(self, value.name.c_str(), value.data);
        if (error != ERROR_SUCCESS) return RegistryError(reason, error, L"write value", value.name);
    }
    for (const ScriptKey& child : key.children) RETURN_IF_FAILED(RegisterKey(self, child, reason));
    return S_OK;
}

HRESULT UnregisterKey(HKEY parent, const ScriptKey& key, std::wstring& reason)
{
    if (key.flag == KeyFlag::Delete) return S_OK;
    if (key.flag == KeyFlag::ForceRemove) {
        const LONG error = DeleteTree(parent, key.name);
        return error == ERROR_SUCCESS ? S_OK : RegistryError(reason, error, L"delete key", key.name);
    }
    CRegKey self;
    LONG error = self.Open(parent, key.name.c_str(), KEY_READ | KEY_WRITE);
    if (error == ERROR_FILE_NOT_FOUND) return S_OK;  // so is everything the script has below it
    if (error != ERROR_SUCCESS) return RegistryError(reason, error, L"open key", key.name);
    for (const ScriptKey& child : key.children) RETURN_IF_FAILED(UnregisterKey(self, child, reason));
    for (const ScriptValue& value : key.values) {
        error = DeleteValueIfPresent(self, value.name.c_str());
        if (error != ERROR_SUCCESS) return RegistryError(reason, error, L"delete value", value.name);
    }
    if (key.hasDefault) {
        error = DeleteValueIfPresent(self, nullptr);
        if (error != ERROR_SUCCESS)
            return RegistryError(reason, error, L"delete the default value of", key.name);
    }
    if (key.flag == KeyFlag::NoRemove) return S_OK;

    // A plain key outside a ForceRemove tree may be shared: whatever someone else put in it
    // keeps it alive.
    DWORD subKeys = 0;
    DWORD values = 0;
    error = ::RegQueryInfoKeyW(self, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr);
    if (error != ERROR_SUCCESS) return RegistryError(reason, error, L"query key", key.name);
    if (subKeys != 0 || values != 0) return S_OK;
    self.Close();
    error = ::RegDeleteKeyW(parent, key.name.c_str());
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
        return RegistryError(reason, error, L"delete key", key.name);
    return S_OK;
}

// The key a root stands for. Per-user registration puts the classes root under the user's own
// Software\Classes; that key may be missing at unregistration, and then there is nothing to do
// (handle stays null).
HRESULT OpenRoot(HKEY hive, bool doRegister, CRegKey& owned, HKEY& handle, std::wstring& reason)
{
    handle = hive;
    if (hive != HKEY_CLASSES_ROOT || !AtlGetPerUserRegistration()) return S_OK;
    handle = nullptr;
    const wchar_t* const kUserClasses = L"Software\\Classes";
    const LONG error = doRegister ? owned.Create(HKEY_CURRENT_USER, kUserClasses)
                                  : owned.Open(HKEY_CURRENT_USER, kUserClasses, KEY_READ | KEY_WRITE);
    if (error == ERROR_FILE_NOT_FOUND && !doRegister) return S_OK;
    if (error != ERROR_SUCCESS)
        return RegistryError(reason, error, L"open the user's classes key", kUserClasses);
    handle = owned;
    return S_OK;
}

}  // namespace

void AtlSetPerUserRegistration(bool perUser)
{
    g_perUserRegistration = perUser;
}

bool AtlGetPerUserRegistration()
{
    return g_perUserRegistration;
}

HRESULT CRegObject::AddReplacement(const wchar_t* key, const wchar_t* item)
{
    if (!key || !*key || !item) return E_INVALIDARG;
    m_replacements.emplace_back(key, item);
    return S_OK;
}

HRESULT CRegObject::ClearReplacements()
{
    m_replacements.clear();
    return S_OK;
}

HRESULT CRegObject::Substitute(const std::wstring& script, std::wstring& out)
{
    m_failureReason.clear();
    std::wstring result;
    result.reserve(script.size());
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i] != L'%') {
            result += script[i];
            continue;
        }
        const size_t end = script.find(L'%', i + 1);
        if (end == std::wstring::npos) {
            m_failureReason = L"unpaired % in the script";
            return kScriptError;
        }
        const std::wstring name = script.substr(i + 1, end - i - 1);
        i = end;
        if (name.empty()) {
            result += L'%';
            continue;
        }
        const std::pair<std::wstring, std::wstring>* found = nullptr;
        for (const auto& replacement : m_replacements) {
            if (EqualsNoCase(name, replacement.first.c_str())) {
                found = &replacement;
                break;
            }
        }
        if (!found) {
            m_failureReason = L"no replacement for [" + name + L"]";
            return kScriptError;
        }
        result += found->second;
    }
    out.swap(result);
    return S_OK;
}

HRESULT CRegObject::StringRegister(const wchar_t* script)
{
    return Apply(script, true);
}

HRESULT CRegObject::StringUnregister(const wchar_t* script)
{
    return Apply(script, false);
}

HRESULT CRegObject::Apply(const wchar_t* script, bool doRegister)
{
    m_failureReason.clear();
    if (!script) return E_INVALIDARG;
    std::wstring text;
    RETURN_IF_FAILED(Substitute(script, text));
    std::vector<Token> tokens;
    RETURN_IF_FAILED(Tokenize(text.c_str(), tokens, m_failureReason));
    std::vector<ScriptRoot> roots;
    RETURN_IF_FAILED(Parser(std::move(tokens), m_failureReason).ParseScript(roots));

    for (const ScriptRoot& root : roots) {
        CRegKey owned;
        HKEY handle = nullptr;
        RETURN_IF_FAILED(OpenRoot(root.hive, doRegister, owned, handle, m_failureReason));
        if (!handle) continue;
        for (const ScriptKey& key : root.keys) {
            RETURN_IF_FAILED(doRegister ? RegisterKey(handle, key, m_failureReason)
                                        : UnregisterKey(handle, key, m_failureReason));
        }
    }
    return S_OK;
}

HRESULT CRegObject::ResourceRegister(const wchar_t* moduleFile, UINT id, bool doRegister)
{
    m_failureReason.clear();
    if (!moduleFile) return E_INVALIDARG;
    // As a data file: the module's code never runs, and nothing of it is initialised.
    System::ScopedModule module(::LoadLibraryExW(moduleFile, nullptr, LOAD_LIBRARY_AS_DATAFILE));
    RETURN_LAST_ERROR_IF(!module);
    HRSRC resource = ::FindResourceW(module.Get(), MAKEINTRESOURCEW(id), L"REGISTRY");
    RETURN_LAST_ERROR_IF(!resource);
    const DWORD bytes = ::SizeofResource(module.Get(), resource);
    HGLOBAL loaded = ::LoadResource(module.Get(), resource);
    const char* data = loaded ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
    RETURN_LAST_ERROR_IF(!data);

    std::wstring script;
    if (bytes != 0) {
        const int chars = ::MultiByteToWideChar(CP_THREAD_ACP, 0, data, static_cast<int>(bytes), nullptr, 0);
        RETURN_LAST_ERROR_IF(chars == 0);
        script.resize(chars);
        RETURN_LAST_ERROR_IF(
            ::MultiByteToWideChar(CP_THREAD_ACP, 0, data, static_cast<int>(bytes), &script[0], chars) == 0);
    }
    // The resource is not terminated; a padding zero inside it ends the script like a terminator.
    return Apply(script.c_str(), doRegister);
}

}  // namespace ATL
