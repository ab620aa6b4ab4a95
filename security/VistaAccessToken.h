// The Vista-era token operations on ATL's token class: elevation type, linked token, integrity
// level.
//
// The class carries the support-class namespace System:: like the holders of platform/system, as
// the design names it, but it lives here: it asks for the token facts through the launch path's
// table (security/SecurityApi.h), which the tests swap to produce the UAC split and the integrity
// changes that Wine does not keep, and nothing below this floor may reach that table.
#pragma once

#include <windows.h>

#include "platform/atl/CAccessToken.h"
#include "platform/atl/Security.h"

namespace System {

// The Vista-era token operations. Adds no state and no virtual functions to the base.
class VistaAccessToken : public ATL::CAccessToken {
public:
    // TokenElevationType: 1 default, 2 full, 3 limited.
    bool GetElevationType(TOKEN_ELEVATION_TYPE* pType) const;
    // The linked token, which linked then owns; on failure linked is left empty.
    bool GetLinkedToken(ATL::CAccessToken& linked) const;
    // The token's integrity level, as a mandatory label with SE_GROUP_INTEGRITY.
    bool SetIntegrityLevel(const ATL::CSid& label);
};

}  // namespace System
