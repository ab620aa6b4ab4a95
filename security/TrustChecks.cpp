#include "security/TrustChecks.h"

#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <cstddef>
#include <cwchar>

#include "foundation/logging/Logging.h"
#include "platform/system/ScopedCrypt.h"

const wchar_t ExpectedSignerName[] = WELKO_EXPECTED_SIGNER_NAME;

bool VerifyFileSignature(const wchar_t* path)
{
    WINTRUST_FILE_INFO fileInfo = {};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = path;
    fileInfo.hFile = nullptr;
    fileInfo.pgKnownSubject = nullptr;

    // The size names the structure up to dwUIContext, the form every Windows version accepts.
    WINTRUST_DATA trustData = {};
    trustData.cbStruct = offsetof(WINTRUST_DATA, dwUIContext) + sizeof(trustData.dwUIContext);
    trustData.pPolicyCallbackData = nullptr;
    trustData.pSIPClientData = nullptr;
    // The service has no desktop to show anything on, and no one to answer.
    trustData.dwUIChoice = WTD_UI_NONE;
    // A certificate revoked anywhere in the chain must reject the file, not only a revoked leaf.
    trustData.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    trustData.dwUnionChoice = WTD_CHOICE_FILE;
    trustData.pFile = &fileInfo;
    // Ignore: no state is kept, so there is nothing to close afterwards.
    trustData.dwStateAction = WTD_STATEACTION_IGNORE;
    trustData.hWVTStateData = nullptr;
    trustData.pwszURLReference = nullptr;
    trustData.dwProvFlags = 0;
    trustData.dwUIContext = 0;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = ::WinVerifyTrust(static_cast<HWND>(nullptr), &action, &trustData);
    if (status == ERROR_SUCCESS) return true;
    ::SetLastError(static_cast<DWORD>(status));
    return false;
}

bool VerifySignerInfo(const wchar_t* path, const wchar_t* expectedName)
{
    System::ScopedCertStore store;
    System::ScopedCryptMsg message;
    DWORD encoding = 0;
    DWORD contentType = 0;
    DWORD formatType = 0;
    if (!::CryptQueryObject(CERT_QUERY_OBJECT_FILE, path, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                            CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType,
                            store.Receive(), message.Receive(), nullptr)) {
        LOG_ERROR(L"VerifySignerInfo: failed to CryptQueryObject [error=0x%x]", ::GetLastError());
        return false;
    }

    // Index 0: a file with several signatures is judged by its first (primary) signer only.
    DWORD signerInfoBytes = 0;
    if (!::CryptMsgGetParam(message.Get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &signerInfoBytes)) {
        LOG_ERROR(L"VerifySignerInfo: failed to CryptMsgGetParam [error=0x%x]", ::GetLastError());
        return false;
    }
    System::ScopedLocalMem signerInfoBlock(::LocalAlloc(LPTR, signerInfoBytes));
    if (!signerInfoBlock) return false;
    if (!::CryptMsgGetParam(message.Get(), CMSG_SIGNER_INFO_PARAM, 0, signerInfoBlock.Get(),
                            &signerInfoBytes)) {
        LOG_ERROR(L"VerifySignerInfo: failed to CryptMsgGetParam [error=0x%x]", ::GetLastError());
        return false;
    }
    message.Close();

    const auto* signerInfo = static_cast<const CMSG_SIGNER_INFO*>(signerInfoBlock.Get());
    CERT_INFO wanted = {};
    wanted.Issuer = signerInfo->Issuer;
    wanted.SerialNumber = signerInfo->SerialNumber;
    System::ScopedCertContext signer(::CertFindCertificateInStore(
        store.Get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
    if (!signer) {
        LOG_ERROR(L"VerifySignerInfo: failed to CertFindCertificateInStore [error=0x%x]", ::GetLastError());
        return false;
    }
    store.Close();
    signerInfoBlock.Close();

    const DWORD nameChars =
        ::CertGetNameStringW(signer.Get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (nameChars == 0) {
        LOG_ERROR(L"VerifySignerInfo: failed to CertGetNameString [error=0x%x]", ::GetLastError());
        return false;
    }
    System::ScopedLocalMem nameBlock(::LocalAlloc(LPTR, nameChars * sizeof(wchar_t)));
    if (!nameBlock) return false;
    auto* name = static_cast<wchar_t*>(nameBlock.Get());
    const DWORD writtenChars =
        ::CertGetNameStringW(signer.Get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, nameChars);
    if (writtenChars == 0) {
        LOG_ERROR(L"VerifySignerInfo: failed to CertGetNameString [error=0x%x]", ::GetLastError());
        return false;
    }
    signer.Close();

    // Ordinal and over the whole name as written, terminator excluded: a name that differs only
    // in case, that extends the expected one, or that hides a NUL after it ("Maker\0.evil") is
    // another certificate holder. No locale rules, which could fold characters together.
    const size_t nameLength = writtenChars - 1;
    return nameLength == wcslen(expectedName) && wmemcmp(name, expectedName, nameLength) == 0;
}
