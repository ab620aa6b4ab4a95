#include "security/VistaAccessToken.h"

#include "security/SecurityApi.h"

static_assert(sizeof(System::VistaAccessToken) == sizeof(ATL::CAccessToken), "no state of its own");

namespace System {

bool VistaAccessToken::GetElevationType(TOKEN_ELEVATION_TYPE* pType) const
{
    DWORD type = 0;
    DWORD bytes = 0;
    if (!SecurityCalls().getTokenInformation(GetHandle(), TokenElevationType, &type, sizeof(type), &bytes))
        return false;
    *pType = static_cast<TOKEN_ELEVATION_TYPE>(type);
    return true;
}

bool VistaAccessToken::GetLinkedToken(ATL::CAccessToken& linked) const
{
    linked.Clear();
    TOKEN_LINKED_TOKEN info = {};
    DWORD bytes = 0;
    if (!SecurityCalls().getTokenInformation(GetHandle(), TokenLinkedToken, &info, sizeof(info), &bytes))
        return false;
    linked.Attach(info.LinkedToken);
    return true;
}

bool VistaAccessToken::SetIntegrityLevel(const ATL::CSid& label)
{
    TOKEN_MANDATORY_LABEL mandatoryLabel = {};
    mandatoryLabel.Label.Sid = const_cast<SID*>(label.GetPSID());
    mandatoryLabel.Label.Attributes = SE_GROUP_INTEGRITY;
    // The length of the label structure alone: the SID it points to is not counted.
    return SecurityCalls().setTokenInformation(GetHandle(), TokenIntegrityLevel, &mandatoryLabel,
                                               sizeof(mandatoryLabel)) != FALSE;
}

}  // namespace System
