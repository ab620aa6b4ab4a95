// welko-trust-test-root: puts the test PKI's root certificate into the machine's trusted roots,
// or takes it out again, so that a development prefix trusts the signed test installers.
//
//   welko-trust-test-root add ROOT.CER
//   welko-trust-test-root remove ROOT.CER
//
// For development prefixes only: a machine that trusts this root runs whatever the test PKI signs.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "platform/system/ScopedCrypt.h"
#include "platform/system/ScopedHolder.h"

namespace {

std::vector<BYTE> ReadAll(const wchar_t* path)
{
    std::vector<BYTE> bytes;
    System::ScopedFileHandle file(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return bytes;
    BYTE buffer[4096];
    DWORD read = 0;
    while (::ReadFile(file.Get(), buffer, sizeof(buffer), &read, nullptr) && read > 0)
        bytes.insert(bytes.end(), buffer, buffer + read);
    return bytes;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3 || (wcscmp(argv[1], L"add") != 0 && wcscmp(argv[1], L"remove") != 0)) {
        wprintf(L"usage: welko-trust-test-root add|remove ROOT.CER\n");
        return 1;
    }
    const std::vector<BYTE> der = ReadAll(argv[2]);
    if (der.empty()) {
        wprintf(L"welko-trust-test-root: cannot read %ls\n", argv[2]);
        return 2;
    }
    System::ScopedCertStore store(
        ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
    if (!store) {
        wprintf(L"welko-trust-test-root: cannot open the machine's Root store [0x%lx]\n", ::GetLastError());
        return 3;
    }
    if (wcscmp(argv[1], L"add") == 0) {
        if (!::CertAddEncodedCertificateToStore(store.Get(), X509_ASN_ENCODING, der.data(),
                                                static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            wprintf(L"welko-trust-test-root: adding failed [0x%lx]\n", ::GetLastError());
            return 4;
        }
        return 0;
    }
    System::ScopedCertContext ours(
        ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    System::ScopedCertContext installed(ours ? ::CertFindCertificateInStore(store.Get(), X509_ASN_ENCODING, 0,
                                                                            CERT_FIND_EXISTING, ours.Get(),
                                                                            nullptr)
                                             : nullptr);
    // CertDeleteCertificateFromStore frees the context it is given, whatever its result.
    if (!installed || !::CertDeleteCertificateFromStore(installed.Release())) {
        wprintf(L"welko-trust-test-root: the root is not installed\n");
        return 5;
    }
    ::CertControlStore(store.Get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
    return 0;
}
