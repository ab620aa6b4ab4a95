// Packed in place of WelkoUpdate.exe into a setup whose registration step must fail: every run
// ends with E_FAIL, as "/Service" does when it cannot register the service. The setup's rollback
// is tested with it.
#include <windows.h>

int wmain()
{
    return static_cast<int>(E_FAIL);
}
