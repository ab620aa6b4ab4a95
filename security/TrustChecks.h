// The two checks a file must pass before the service trusts it: a valid Authenticode signature,
// and a first signer whose certificate carries the maker's name. Callers always run both, in
// that order; neither alone is enough (a tampered file keeps its signer's name, and any
// publisher's valid signature passes the trust check).
#pragma once

#include <windows.h>

// The common name of the maker's code-signing certificate, fixed at build time.
extern const wchar_t ExpectedSignerName[];

// True when the operating system trusts the file's embedded Authenticode signature, revocation
// checked over the whole chain. On false the thread's last error is the trust verdict (an
// HRESULT such as TRUST_E_NOSIGNATURE). Logs nothing.
bool VerifyFileSignature(const wchar_t* path);

// True when the certificate of the file's first signer has exactly expectedName as its simple
// display name (case-sensitive, whole string). Logs each failing CryptoAPI call.
bool VerifySignerInfo(const wchar_t* path, const wchar_t* expectedName);
