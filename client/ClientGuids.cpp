// The service's and BITS's GUIDs, defined once for the client.
#include <initguid.h>

#include <bits.h>

#include "ServiceLib.h"
