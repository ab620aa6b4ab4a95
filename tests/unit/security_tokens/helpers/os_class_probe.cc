// Exits with the OS version class the service's code works out in this process: run under Wine's
// per-program version setting, it shows the classes of the versions Wine can pretend to be.
#include "security/AccessTokens.h"

int main()
{
    return static_cast<int>(GetOsVersionClass());
}
