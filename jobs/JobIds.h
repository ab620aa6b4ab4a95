// Class identifiers of the job classes and of the sink that hears their events: only the source of
// the error information these classes raise. None of them is registered or has a class factory.
// Fixed once; service/Guids.cpp defines them for the process.
#pragma once

#include <windows.h>
#include <guiddef.h>

// {89BCEBA0-F660-4D56-BD36-AB2D4828AD88}
DEFINE_GUID(CLSID_BitsDownloadJob, 0x89bceba0, 0xf660, 0x4d56, 0xbd, 0x36, 0xab, 0x2d, 0x48, 0x28, 0xad,
            0x88);
// {BE0472B9-D5D1-4125-9B3A-C29C9D1EF959}
DEFINE_GUID(CLSID_LaunchInstallerJob, 0xbe0472b9, 0xd5d1, 0x4125, 0x9b, 0x3a, 0xc2, 0x9c, 0x9d, 0x1e, 0xf9,
            0x59);
// {03F89924-727C-4EEA-9D29-F05E281D2FCC}
DEFINE_GUID(CLSID_WelkoUpdaterJobSink, 0x03f89924, 0x727c, 0x4eea, 0x9d, 0x29, 0xf0, 0x5e, 0x28, 0x1d, 0x2f,
            0xcc);
