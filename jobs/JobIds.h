// Class identifiers of the job classes: only the source of the error information the jobs
// raise. The classes are not registered and have no class factory.
#pragma once

#include <windows.h>
#include <guiddef.h>

// {89BCEBA0-F660-4D56-BD36-AB2D4828AD88}
DEFINE_GUID(CLSID_BitsDownloadJob, 0x89bceba0, 0xf660, 0x4d56, 0xbd, 0x36, 0xab, 0x2d, 0x48, 0x28, 0xad,
            0x88);
// {BE0472B9-D5D1-4125-9B3A-C29C9D1EF959}
DEFINE_GUID(CLSID_LaunchInstallerJob, 0xbe0472b9, 0xd5d1, 0x4125, 0x9b, 0x3a, 0xc2, 0x9c, 0x9d, 0x1e, 0xf9,
            0x59);
