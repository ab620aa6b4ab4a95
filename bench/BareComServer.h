// The names of the bare LocalService COM server that bench_download measures activation against.
#pragma once

#include <windows.h>

namespace BenchBare {

const wchar_t kServiceName[] = L"WelkoBenchBare";
const wchar_t kExecutable[] = L"bare_com_server.exe";
// {0F654DD5-282C-45B5-9F67-5AE1D433AAEC}
const CLSID kClsid = {0x0f654dd5, 0x282c, 0x45b5, {0x9f, 0x67, 0x5a, 0xe1, 0xd4, 0x33, 0xaa, 0xec}};
const wchar_t kClsidText[] = L"{0F654DD5-282C-45B5-9F67-5AE1D433AAEC}";
// {CDBAC87F-B727-4E5A-B1C4-1AFBC9D633DC}
const wchar_t kAppIdText[] = L"{CDBAC87F-B727-4E5A-B1C4-1AFBC9D633DC}";

}  // namespace BenchBare
