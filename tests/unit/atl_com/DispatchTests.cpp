// IDispatchImpl served from the type library: names to DISPIDs, property get/put and a method
// call through ITypeInfo::Invoke, and the holder's loading from the registry.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include "AtlComTestSupport.h"
#include "platform/atl/CComPtr.h"
#include "platform/atl/CComVariant.h"
#include "support/TestSupport.h"

namespace AtlComTests {
namespace {

using DispatchImpl = ApartmentTest;

// Calls a counter object by name through IDispatch and checks the answers against the vtable
// methods and the type library. IdOf turns a name into a DISPID, the tests pass that id to Invoke,
// and the outcome is then read back directly or from the result VARIANT. The last test swaps in a
// class with stub methods, because it is about when the library gets loaded, not about what the
// methods do.
DISPID IdOf(IDispatch* dispatch, const wchar_t* name)
{
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    const HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    // Any failure comes back as DISPID_UNKNOWN, so a caller that needs the reason has to call
    // GetIDsOfNames itself, as the first test does for "Subtract".
    return SUCCEEDED(hr) ? id : DISPID_UNKNOWN;
}

TEST_F(DispatchImpl, NamesMapToTheLibrarysDispatchIds)
{
    ATL::CComPtr<IAtlTestCounter> counter;
    counter.Attach(NewCounter());
    ASSERT_TRUE(counter);
    struct Case {
        const wchar_t* name;
        DISPID expected;
    };
    // The lower-case row shows that names match without regard to case: "value" and "Value" both
    // give 1.
    const Case cases[] = {{L"Value", 1}, {L"Add", 2}, {L"value", 1}, {L"Subtract", DISPID_UNKNOWN}};
    for (const Case& c : cases) EXPECT_EQ(c.expected, IdOf(counter, c.name)) << TestSupport::Narrow(c.name);

    LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"Subtract")};
    DISPID id = 0;
    EXPECT_EQ(DISP_E_UNKNOWNNAME, counter->GetIDsOfNames(IID_NULL, unknown, 1, LOCALE_USER_DEFAULT, &id));
}

TEST_F(DispatchImpl, PropertyPutAndGetAndMethodByNameReachTheVtable)
{
    ATL::CComPtr<IAtlTestCounter> counter;
    counter.Attach(NewCounter());
    ASSERT_TRUE(counter);
    const DISPID value = IdOf(counter, L"Value");
    const DISPID add = IdOf(counter, L"Add");

    ATL::CComVariant put(40);
    // A property put must pass its new value as the named argument DISPID_PROPERTYPUT, hence one
    // argument in all, of which one is named.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS putParams = {&put, &named, 1, 1};
    ASSERT_EQ(S_OK, counter->Invoke(value, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &putParams,
                                    nullptr, nullptr, nullptr));
    LONG stored = 0;
    ASSERT_EQ(S_OK, counter->get_Value(&stored));
    EXPECT_EQ(40, stored);

    ATL::CComVariant amount(2);
    // Add's out parameter is not counted among the arguments: its value comes back in the result
    // VARIANT, here 40 + 2 = 42.
    DISPPARAMS addParams = {&amount, nullptr, 1, 0};
    ATL::CComVariant total;
    ASSERT_EQ(S_OK, counter->Invoke(add, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &addParams, &total,
                                    nullptr, nullptr));
    EXPECT_EQ(VT_I4, total.vt);
    EXPECT_EQ(42, total.lVal);

    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    ATL::CComVariant got;
    ASSERT_EQ(S_OK, counter->Invoke(value, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &got,
                                    nullptr, nullptr));
    EXPECT_EQ(VT_I4, got.vt);
    EXPECT_EQ(42, got.lVal);
}

TEST_F(DispatchImpl, OneTypeInfoWhichIsTheVtableHalf)
{
    ATL::CComPtr<IAtlTestCounter> counter;
    counter.Attach(NewCounter());
    ASSERT_TRUE(counter);
    UINT count = 0;
    ASSERT_EQ(S_OK, counter->GetTypeInfoCount(&count));
    EXPECT_EQ(1u, count);
    ATL::CComPtr<ITypeInfo> info;
    EXPECT_EQ(DISP_E_BADINDEX, counter->GetTypeInfo(1, LOCALE_USER_DEFAULT, &info));
    EXPECT_FALSE(info);
    ASSERT_EQ(S_OK, counter->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info));
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
    EXPECT_TRUE(IsEqualGUID(IID_IAtlTestCounter, attr->guid));
    // A dual interface can be described as a dispatch interface or as a vtable interface;
    // TKIND_INTERFACE shows that the holder kept the second.
    EXPECT_EQ(TKIND_INTERFACE, attr->typekind);
    info->ReleaseTypeAttr(attr);
}

// The same interface served by the standard holder, which finds the library in the registry.
class CRegisteredCounter
    : public ATL::CComObjectRootEx<ATL::CComSingleThreadModel>,
      public ATL::IDispatchImpl<IAtlTestCounter, &IID_IAtlTestCounter, &LIBID_AtlTestLib, 1, 0> {
public:
    BEGIN_COM_MAP(CRegisteredCounter)
    COM_INTERFACE_ENTRY(IAtlTestCounter)
    END_COM_MAP()
    STDMETHOD(get_Value)(LONG* pValue) override { return E_NOTIMPL; }
    // These bodies are not reached, since the type library answers GetIDsOfNames without calling a
    // method of the object.
    STDMETHOD(put_Value)(LONG) override { return E_NOTIMPL; }
    STDMETHOD(Add)(LONG, LONG*) override { return E_NOTIMPL; }
};

// One object is asked for the same name twice, first with the library unregistered and then with
// it registered, so the second answer can come only from a new attempt to load.
TEST_F(DispatchImpl, StandardHolderLoadsTheRegisteredLibraryOnFirstUse)
{
    ATL::CComObject<CRegisteredCounter>* object = nullptr;
    ASSERT_EQ(S_OK, ATL::CComObject<CRegisteredCounter>::CreateInstance(&object));
    ATL::CComPtr<IAtlTestCounter> counter(object);

    ::UnRegisterTypeLib(LIBID_AtlTestLib, 1, 0, 1033, SYS_WIN32);
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Add")};
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, counter->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));

    wchar_t exe[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetModuleFileNameW(nullptr, exe, MAX_PATH));
    // LoadTypeLib reads the trailing \7 as the number of the type library resource inside the
    // executable.
    const std::wstring path = std::wstring(exe) + L"\\7";
    ATL::CComPtr<ITypeLib> library;
    ASSERT_EQ(S_OK, ::LoadTypeLib(path.c_str(), &library));
    // Loading by full path does not register the library, so that is done explicitly.
    ASSERT_EQ(S_OK, ::RegisterTypeLib(library, const_cast<LPOLESTR>(path.c_str()), nullptr));
    const HRESULT found = counter->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    ::UnRegisterTypeLib(LIBID_AtlTestLib, 1, 0, 1033, SYS_WIN32);
    EXPECT_EQ(S_OK, found) << "a failed load is not cached";
    EXPECT_EQ(2, id);
}

}  // namespace
}  // namespace AtlComTests
