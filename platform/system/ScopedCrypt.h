// Holders for CryptoAPI resources and for blocks from the process heap, in the manner of
// ScopedHolder.h: one traits struct per kind, closing keeps the thread's last error.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include "platform/system/ScopedHolder.h"

namespace System {

struct CertStoreTraits {
    using Type = HCERTSTORE;
    static Type Invalid() noexcept { return nullptr; }
    // Flags 0: contexts still held elsewhere stay valid after the store is closed.
    static void Close(Type h) noexcept { ::CertCloseStore(h, 0); }
};

struct CryptMsgTraits {
    using Type = HCRYPTMSG;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::CryptMsgClose(h); }
};

struct CertContextTraits {
    using Type = PCCERT_CONTEXT;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::CertFreeCertificateContext(h); }
};

struct ProcessHeapMemTraits {
    using Type = void*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::HeapFree(::GetProcessHeap(), 0, h); }
};

using ScopedCertStore = ScopedHolder<CertStoreTraits>;
using ScopedCryptMsg = ScopedHolder<CryptMsgTraits>;
using ScopedCertContext = ScopedHolder<CertContextTraits>;
using ScopedProcessHeapMem = ScopedHolder<ProcessHeapMemTraits>;

}  // namespace System
