// The type information of IWelkoUpdaterJob. UpdaterLib is never registered, so this holder loads
// it from the executable itself (its second type-library resource).
#pragma once

#include "platform/atl/CComTypeInfoHolder.h"

class CUpdaterTypeInfoHolder : public ATL::CComTypeInfoHolder {
public:
    using ATL::CComTypeInfoHolder::CComTypeInfoHolder;

protected:
    HRESULT LoadTypeLibrary(LCID lcid, ITypeLib** ppLib) override;
};
