// The fixed identifiers of the service. Chosen once; clients and registered machines rely on them.
#pragma once

// The service's AppID, in registry form.
#define WELKO_APPID_TEXT L"{9F054811-D321-43AF-949B-51D53E79A1A5}"

// Prefix of the debug log's cross-process mutex name. Every program that shares a log file
// must use the same value.
#define WELKO_LOG_MUTEX_GUID_TEXT L"{6CCE4C33-1BFF-422E-ACB8-89E42A257E1B}"
