// Defines the GUIDs that the generated type-library headers declare, once for the process.
#include <initguid.h>

#include <bits.h>

#include "ServiceLib.h"
#include "UpdaterLib.h"
#include "jobs/JobIds.h"
