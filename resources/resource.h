// Resource identifiers of WelkoUpdate.exe.
#pragma once

#define IDS_SERVICENAME 100
#define IDS_INVALID_SIGNATURE 512
#define IDS_INVALID_VERSION 513
#define IDS_INVALID_STATE 514

#define IDR_EVENTLOG_SOURCE 101
#define IDR_WELKOUPDATER 106
