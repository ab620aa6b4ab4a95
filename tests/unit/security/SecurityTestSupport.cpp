#include "SecurityTestSupport.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <memory>

#include "platform/system/ScopedCrypt.h"
#include "support/TestSupport.h"

namespace SecurityTest {

namespace {

std::wstring g_logPath;

// For the whole run: the test root in the machine's trusted roots (the fixtures chain to it), and
// the debug log at its most detailed level in a scratch file. Both are put back at the end.
class TrustEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_folder = std::make_unique<TestSupport::ScratchFolder>();
        g_logPath = m_folder->File(L"security-tests.log");
        TestSupport::ConfigureProcessDebugLog(g_logPath);

        m_rootBytes = TestSupport::ReadFileBytes(Fixture(L"root.cer"));
        ASSERT_FALSE(m_rootBytes.empty()) << "the build makes security-fixtures\\root.cer";
        // The store is closed right away and no context of it kept: the system store writes to the
        // registry only when its last reference goes, and the chain engine reads the registry when
        // the first verification of the process opens it.
        System::ScopedCertStore store(OpenMachineRoot());
        ASSERT_TRUE(store) << "LocalMachine Root store [0x" << std::hex << ::GetLastError() << "]";
        ASSERT_TRUE(::CertAddEncodedCertificateToStore(store.Get(), X509_ASN_ENCODING, m_rootBytes.data(),
                                                       static_cast<DWORD>(m_rootBytes.size()),
                                                       CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            << "adding the test root [0x" << std::hex << ::GetLastError() << "]";
        m_installed = true;
    }

    void TearDown() override
    {
        if (m_installed) {
            EXPECT_TRUE(RemoveRoot()) << "removing the test root [0x" << std::hex << ::GetLastError() << "]";
        }
    }

private:
    static HCERTSTORE OpenMachineRoot()
    {
        return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    }

    bool RemoveRoot() const
    {
        System::ScopedCertContext ours(::CertCreateCertificateContext(
            X509_ASN_ENCODING, m_rootBytes.data(), static_cast<DWORD>(m_rootBytes.size())));
        if (!ours) return false;
        System::ScopedCertStore store(OpenMachineRoot());
        if (!store) return false;
        System::ScopedCertContext installed(::CertFindCertificateInStore(
            store.Get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ours.Get(), nullptr));
        // CertDeleteCertificateFromStore frees the context it is given, whatever its result. Wine
        // keeps the store alive past its close after a delete, so the change is committed here.
        if (!installed || !::CertDeleteCertificateFromStore(installed.Release())) return false;
        return ::CertControlStore(store.Get(), 0, CERT_STORE_CTRL_COMMIT, nullptr) != FALSE;
    }

    std::unique_ptr<TestSupport::ScratchFolder> m_folder;
    std::vector<BYTE> m_rootBytes;
    bool m_installed = false;
};

const bool g_registered = (::testing::AddGlobalTestEnvironment(new TrustEnvironment), true);

}  // namespace

LogMark::LogMark() : m_since(g_logPath) {}

std::vector<std::wstring> LogMark::NewLines() const
{
    return m_since.Texts();
}

}  // namespace SecurityTest
