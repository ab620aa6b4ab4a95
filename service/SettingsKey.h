// The machine's settings key, HKLM\Software\Welko\Updater: the log settings, the address the
// service downloads from (UpdateBaseUrl) and the record of its download. Whoever can write it
// decides where a LocalSystem service fetches its installer from and where it writes its log, so
// only LocalSystem and Administrators may change it; users may read it (welko-client status shows
// the record).
#pragma once

#include <windows.h>

// Creates the key when missing, makes Administrators its owner and gives it that DACL, inherited by
// its subkeys and protected from what the key above would pass down. Under HKLM\Software a new key inherits
// much the same on Windows, but a key that was made otherwise (by an earlier tool, restored from a backup)
// can carry any DACL, and registration is the step an administrator runs. The 32-bit view, as the service
// reads it.
HRESULT SecureSettingsKey();
