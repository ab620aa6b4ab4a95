// The fixed identifiers as clients and registered machines know them, written out once for every
// test. Tests compare what the build registers or reads with these texts, never with the build's
// own definitions, so that an identifier changed by mistake fails them.
#pragma once

#include <windows.h>

// As literals, so that registry paths can be spelled in one piece: L"AppID\\" WELKO_TEST_APPID.
#define WELKO_TEST_APPID L"{9F054811-D321-43AF-949B-51D53E79A1A5}"
#define WELKO_TEST_UPDATER_CLSID L"{515502E2-D581-40D4-ADF4-99486EF9B192}"
#define WELKO_TEST_SERVICE_LIBID L"{5C857421-9B4D-43F0-8948-CB0F12E0FDE9}"

namespace TestIds {

constexpr wchar_t kAppId[] = WELKO_TEST_APPID;
constexpr wchar_t kUpdaterClsid[] = WELKO_TEST_UPDATER_CLSID;
constexpr wchar_t kServiceLibId[] = WELKO_TEST_SERVICE_LIBID;

// The record's BitsJobId while it knows no download.
constexpr wchar_t kNoJobIdText[] = L"{00000000-0000-0000-0000-000000000000}";

// A BITS job id that the record and query tests store and look for, as text and as a GUID.
constexpr wchar_t kSampleJobIdText[] = L"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
constexpr GUID kSampleJobId = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};

}  // namespace TestIds
