// The service's GUIDs, defined once for the client.
#include <initguid.h>

#include "ServiceLib.h"
