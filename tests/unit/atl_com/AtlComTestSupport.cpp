/*
 * Backs the tests with a COM object whose events and lifetime can be observed. Writing or adding
 * to the counter changes its value first and then goes through Fire to the connected sinks, while
 * the construct and release hooks write into g_lifetime for a test to read afterwards. SetUp
 * resets that record, so counts start at zero in each test.
 */
#include "AtlComTestSupport.h"

#include "platform/atl/CComPtr.h"
#include "platform/atl/FireEvent.h"
#include "support/TestSupport.h"

namespace AtlComTests {
namespace {

class CAtlComTestModule : public ATL::CAtlModule {
public:
    HRESULT AddCommonRGSReplacements(ATL::IRegistrarBase*) override { return S_OK; }
};

CAtlComTestModule g_module;

}  // namespace

LifetimeRecord g_lifetime;

LONG ModuleLockCount()
{
    return g_module.GetLockCount();
}

HRESULT CTestLibTypeInfoHolder::LoadTypeLibrary(LCID, ITypeLib** ppLib)
{
    // The two spare characters take the suffix: LoadTypeLib reads a path ending in "\\7" as type
    // library resource 7 of that file. A length of MAX_PATH means the path was cut off.
    wchar_t path[MAX_PATH + 2] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length == MAX_PATH) return E_FAIL;
    ::lstrcatW(path, L"\\7");
    return ::LoadTypeLib(path, ppLib);
}

HRESULT CTestCounter::FinalConstruct()
{
    ++g_lifetime.finalConstructCalls;
    return g_lifetime.finalConstructResult;
}

void CTestCounter::FinalRelease()
{
    ++g_lifetime.finalReleaseCalls;
    g_lifetime.lockCountAtFinalRelease = ModuleLockCount();
    if (g_lifetime.selfReferenceInFinalRelease) {
        // Touches the count while the object is already going; a second destruction started by
        // this pair would show as finalReleaseCalls above 1.
        GetUnknown()->AddRef();
        GetUnknown()->Release();
    }
}

STDMETHODIMP CTestCounter::get_Value(LONG* pValue)
{
    if (!pValue) return E_POINTER;
    *pValue = m_lValue;
    return S_OK;
}

STDMETHODIMP CTestCounter::put_Value(LONG value)
{
    m_dwPutThreadId = ::GetCurrentThreadId();
    m_lValue = value;
    Fire(1, value);
    return S_OK;
}

STDMETHODIMP CTestCounter::Add(LONG amount, LONG* pTotal)
{
    if (!pTotal) return E_POINTER;
    m_lValue += amount;
    *pTotal = m_lValue;
    Fire(2, amount);
    return S_OK;
}

HRESULT CTestCounter::Fire(DISPID dispid, LONG value)
{
    return ATL::FireToSinks(GetUnknown(), m_vec, dispid, value);
}

void ApartmentTest::SetUp()
{
    TestSupport::ApartmentTest::SetUp();
    ASSERT_EQ(S_OK, ApartmentResult());
    ResetLifetime();
}

CTestCounterObject* ApartmentTest::NewCounter()
{
    CTestCounterObject* counter = nullptr;
    EXPECT_EQ(S_OK, CTestCounterObject::CreateInstance(&counter));
    if (counter) counter->AddRef();
    return counter;
}

ATL::CComPtr<CTestCounterObject> ApartmentTest::NewOwnedCounter()
{
    ATL::CComPtr<CTestCounterObject> owner;
    // Attach takes over the reference NewCounter added; a plain assignment would add another and
    // leak the object.
    owner.Attach(NewCounter());
    return owner;
}

}  // namespace AtlComTests
