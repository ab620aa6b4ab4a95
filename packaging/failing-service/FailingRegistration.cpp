// Packed in place of WelkoUpdate.exe into a setup whose registration step must fail: every run
// ends with E_FAIL, as "/Service" does when it cannot register the service. The setup's rollback
// is tested with it. Built with WELKO_REPORT_SUCCESS it ends with 0 and registers nothing, as a
// "/Service" killed from outside looks to the setup under Wine: the setup must check what the
// step left, not its exit code.
#include <windows.h>

int wmain()
{
#ifdef WELKO_REPORT_SUCCESS
    return 0;
#else
    return static_cast<int>(E_FAIL);
#endif
}
