// Defines the test library's GUIDs once for the executable.
#include <windows.h>
#include <ocidl.h>

#include <initguid.h>

#include "AtlTestLib.h"
