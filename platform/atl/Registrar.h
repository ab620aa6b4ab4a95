// The registrar that runs REGISTRY scripts: keys and values under a root key, with NoRemove and
// ForceRemove flags and %NAME% replacements (names compared without regard to case).
//
// Script grammar (the subset the service's scripts use):
//   script   := root-block*
//   root     := HKCR | HKCU | HKLM | HKU | HKEY_CLASSES_ROOT | HKEY_CURRENT_USER
//               | HKEY_LOCAL_MACHINE | HKEY_USERS
//   block    := '{' entry* '}'
//   entry    := ['NoRemove' | 'ForceRemove' | 'Delete'] name ['=' value] [block]
//             | 'val' name '=' value
//   value    := 's' quoted | 'd' quoted          (REG_SZ, REG_DWORD; d accepts decimal or 0x hex)
//   name     := bare word | braced word | quoted
//   quoted   := "'" text "'" where '' stands for one quote
// A '{' followed directly by non-blank characters up to a '}' is a braced name such as a GUID,
// not a block. Root names, flags, 'val' and the value types are compared without regard to case.
// Replacements are made in the script text before it is parsed, so a replacement value must
// have its single quotes doubled (the module does that for paths).
//
// Flags:
//   NoRemove     created when missing, never deleted; its children are still processed at
//                unregistration.
//   ForceRemove  deleted with everything below it before it is written at registration, and
//                deleted with everything below it at unregistration (flags below it do not matter
//                then).
//   Delete       deleted with everything below it at registration; left alone at unregistration.
//   (none)       created when missing. At unregistration, below a ForceRemove key it goes with
//                that key; elsewhere it is deleted once its children are processed and the values
//                the script names are gone, but only if nothing else is left in it, so that a key
//                shared with someone else keeps that someone's data.
// At unregistration the values the script names are deleted from every key that stays, and keys
// or values that are missing are no error.
//
// Errors: a script that does not parse, or that names an unknown replacement, gives
// DISP_E_EXCEPTION and writes nothing (the whole script is parsed before the registry is touched).
// A registry failure gives HResultFromWin32 of its error; what was written before it stays. The
// registrar keeps no log: FailureReason says in words what failed, for the caller to report.
// The registry is used in the process's own view.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace ATL {

struct _ATL_REGMAP_ENTRY {
    const wchar_t* szKey;
    const wchar_t* szData;
};

class IRegistrarBase {
public:
    virtual ~IRegistrarBase() = default;
    virtual HRESULT AddReplacement(const wchar_t* key, const wchar_t* item) = 0;
    virtual HRESULT ClearReplacements() = 0;
};

// Process-wide switch: while set, scripts rooted at HKCR write under
// HKEY_CURRENT_USER\Software\Classes instead.
void AtlSetPerUserRegistration(bool perUser);
bool AtlGetPerUserRegistration();

class CRegObject : public IRegistrarBase {
public:
    // A name added again keeps its first value, so replacements given before the common ones win.
    HRESULT AddReplacement(const wchar_t* key, const wchar_t* item) override;
    HRESULT ClearReplacements() override;

    // Applies the script: register writes it, unregister removes what it wrote.
    HRESULT StringRegister(const wchar_t* script);
    HRESULT StringUnregister(const wchar_t* script);

    // Loads resource id of type "REGISTRY" from the module file, converts it from the thread's ANSI
    // code page and applies it.
    HRESULT ResourceRegister(const wchar_t* moduleFile, UINT id, bool doRegister);

    // The script text with every %NAME% replaced; an unknown name or a lone % is an error
    // (%% stands for one percent sign). The text of a replacement is not searched again.
    HRESULT Substitute(const std::wstring& script, std::wstring& out);

    // What made the last Substitute, StringRegister, StringUnregister or ResourceRegister fail, as
    // "syntax error at line 3: expected a name" or "failed to create key [Name]". Empty after a
    // success, and after a failure whose HRESULT says it all (a null argument, a module or a
    // resource that does not load).
    const std::wstring& FailureReason() const noexcept { return m_failureReason; }

private:
    HRESULT Apply(const wchar_t* script, bool doRegister);
    std::vector<std::pair<std::wstring, std::wstring>> m_replacements;
    std::wstring m_failureReason;
};

}  // namespace ATL
