; The setup of the Welko client with its machine-wide update service.
;
; makensis -DVERSION=6.1.0.129 -DCLIENT_EXE=WelkoPhone.exe -DSERVICE_EXE=FILE -DCLIENT_TOOL_EXE=FILE
;          -DCLIENT_INSTALL_LIST=FILE -DCLIENT_UNINSTALL_LIST=FILE -DOUTFILE=FILE
;          [-DTEST_PAUSE_POINTS] [-DSETUP_LOCK_WAIT_MS=N] WelkoSetup.nsi
;
; (packaging/make-setup.sh makes the two lists from the client's folder and signs what it packs.)
;
;   VERSION                the client's version (four parts); also the setup's own file version,
;                          which the service compares with the installed client's before it runs it
;   CLIENT_EXE             the client application's main program, which "WelkoPath" names
;   SERVICE_EXE            WelkoUpdate.exe; CLIENT_TOOL_EXE welko-client.exe
;   CLIENT_INSTALL_LIST    an include with one ClientDir line per folder of the client (parents
;                          first) and one ClientFile line per file; it is included once to save the
;                          installed copies and once to place the new ones
;   CLIENT_UNINSTALL_LIST  an include with the Delete and RMDir lines of the same files
;   TEST_PAUSE_POINTS      only for the tests' own build, never for a shipped setup: at each named
;                          step the setup waits while a marker file stands (see PausePoint), so
;                          that a test can kill it there
;
; Switches (any letter case): /S, /QUIET, /QN, /VERYSILENT show nothing; /SILENT shows progress and
; asks nothing; /LANG=<tag>; /LOG=<file>; /NOTASK; /? prints the usage. /D=<folder> (NSIS's own,
; last) installs elsewhere when nothing is installed yet. Exit codes are the EXIT_ values below;
; the administrator's guide lists them.
;
; An upgrade is one journal: the installed files are copied into SetupSaved\ beside them first,
; then each new file is written beside its place and moved over the old one in one rename, so that
; at every moment one of the two is in place. The client's main program (whose version the service
; compares) and the uninstaller are written beside their places but moved in only once the service
; is registered and checked; the Add/Remove Programs version is written after them, last. A setup
; or uninstaller that finds a journal left by a run that never ended finishes that run (when it
; had got as far as a checked registration) or puts the saved copies back (otherwise).

Unicode true
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!ifndef VERSION | CLIENT_EXE | SERVICE_EXE | CLIENT_TOOL_EXE | CLIENT_INSTALL_LIST | CLIENT_UNINSTALL_LIST | OUTFILE
  !error "VERSION, CLIENT_EXE, SERVICE_EXE, CLIENT_TOOL_EXE, CLIENT_INSTALL_LIST, CLIENT_UNINSTALL_LIST and OUTFILE are required"
!endif

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh

!define PRODUCT "Welko"
!define PUBLISHER "Welko Software Ltd"
!define SERVICE_NAME "WelkoUpdate"
!define ARP_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Welko"
; The keys and value names below (WelkoPath, the LastSetup record, ScheduledCheck, the download
; record the uninstaller reads) are the ones resources/SettingsContract.h holds for the service and
; the client: a name changed there must change here too.
!define CLIENT_KEY "Software\Welko\Phone"
!define UPDATER_KEY "Software\Welko\Updater"
!define OUTCOME_KEY "Software\Welko\Updater\LastSetup"
!define UPDATER_CLSID "{515502E2-D581-40D4-ADF4-99486EF9B192}"
; One setup or uninstaller at a time on the machine, whoever started it.
!define SETUP_LOCK "Global\WelkoSetupRunning"
!define SAVED_DIR "SetupSaved"
!define JOURNAL "journal.ini"

; Exit codes, the set that deployment tools read.
!define EXIT_DONE 0
!define EXIT_RESTART_NEEDED 3010
!define EXIT_BUSY 1618
!define EXIT_CANCELLED 1602
!define EXIT_NEWER_INSTALLED 1638
!define EXIT_FAILED 1603
!define EXIT_INVALID_SWITCH 87

; Bounds of every wait, in milliseconds.
!define SERVICE_STOP_WAIT_MS 30000
!define PROCESS_EXIT_WAIT_MS 30000
!define REGISTRATION_WAIT_MS 120000
!define CLIENT_TOOL_WAIT_MS 60000
!ifndef SETUP_LOCK_WAIT_MS
  !define SETUP_LOCK_WAIT_MS 300000
!endif
!define PAUSE_POINT_WAIT_MS 300000

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
ShowInstDetails show

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

Page directory SkipDirectoryPage
Page instfiles

LoadLanguageFile "${NSISDIR}/Contrib/Language files/English.nlf"
LoadLanguageFile "${NSISDIR}/Contrib/Language files/German.nlf"
LoadLanguageFile "${NSISDIR}/Contrib/Language files/French.nlf"

LangString MsgNotAdmin ${LANG_ENGLISH} "The setup needs an administrator's rights."
LangString MsgNotAdmin ${LANG_GERMAN} "Das Setup braucht Administratorrechte."
LangString MsgNotAdmin ${LANG_FRENCH} "L'installation demande les droits d'un administrateur."
LangString MsgNewer ${LANG_ENGLISH} "A newer version is already installed:"
LangString MsgNewer ${LANG_GERMAN} "Eine neuere Version ist bereits installiert:"
LangString MsgNewer ${LANG_FRENCH} "Une version plus récente est déjà installée :"
LangString MsgRestart ${LANG_ENGLISH} "Some files are in use; they are replaced at the next restart."
LangString MsgRestart ${LANG_GERMAN} "Einige Dateien sind in Gebrauch; sie werden beim nächsten Neustart ersetzt."
LangString MsgRestart ${LANG_FRENCH} "Des fichiers sont utilisés ; ils seront remplacés au prochain redémarrage."
LangString MsgFailed ${LANG_ENGLISH} "The update service could not be registered."
LangString MsgFailed ${LANG_GERMAN} "Der Aktualisierungsdienst konnte nicht registriert werden."
LangString MsgFailed ${LANG_FRENCH} "Le service de mise à jour n'a pas pu être enregistré."
LangString MsgRolledBack ${LANG_ENGLISH} "The update failed; the previous version was put back."
LangString MsgRolledBack ${LANG_GERMAN} "Die Aktualisierung ist fehlgeschlagen; die vorherige Version wurde wiederhergestellt."
LangString MsgRolledBack ${LANG_FRENCH} "La mise à jour a échoué ; la version précédente a été rétablie."
LangString MsgBusy ${LANG_ENGLISH} "Another Welko setup is running. Try again when it has finished."
LangString MsgBusy ${LANG_GERMAN} "Ein anderes Welko-Setup läuft. Versuchen Sie es erneut, wenn es beendet ist."
LangString MsgBusy ${LANG_FRENCH} "Une autre installation de Welko est en cours. Réessayez quand elle sera terminée."
LangString MsgBadSwitch ${LANG_ENGLISH} "Unknown switch:"
LangString MsgBadSwitch ${LANG_GERMAN} "Unbekannter Schalter:"
LangString MsgBadSwitch ${LANG_FRENCH} "Option inconnue :"

!define USAGE "Welko setup ${VERSION}$\r$\n$\r$\nWelkoSetup.exe [/S | /QUIET | /QN | /VERYSILENT | /SILENT] [/LANG=<tag>] [/LOG=<file>] [/NOTASK] [/D=<folder>]$\r$\n$\r$\n  /S /QUIET /QN /VERYSILENT   no window, no question$\r$\n  /SILENT                     the progress window only; asks nothing$\r$\n  /LANG=<tag>                 de, fr or en (default)$\r$\n  /LOG=<file>                 the log goes there instead of %ProgramData%\Welko\Logs\WelkoSetup.log$\r$\n  /NOTASK                     no scheduled update check$\r$\n  /D=<folder>                 the folder of a first install (last, unquoted)$\r$\n  /?                          this text$\r$\n$\r$\nExit codes: 0 done, 3010 done but restart needed, 1602 cancelled, 1603 failed (see the log),$\r$\n1618 another setup is running, 1638 a newer version is installed, 87 unknown switch."

Var LogPath
Var LogDir
Var Now
Var LockHandle
Var LockState
Var Quiet
Var ProgressOnly
Var Usage
Var NoTask
Var BadSwitch
Var LangTag
Var LogOverride
Var InPlaceDir
Var Action
Var Step
Var FromVersion
Var Result
Var ExitCode
Var Existing
Var Upgrade
Var Reboot
Var WriteFailed
Var FileIndex
Var JournalPath
Var SavedPath
Var OwnWelkoPath

; One line to the details window and to the setup's log, with the time in UTC. The log is opened
; for each line and closed again, so that a second setup waiting for the first appends its lines
; between the first one's instead of losing them.
!macro Say TEXT
  Push "${TEXT}"
  Call LogLine
!macroend
!define Say "!insertmacro Say"

!macro CallShared NAME
  Call ${NAME}
!macroend
!define CallShared "!insertmacro CallShared"

; The end of a run: the outcome is recorded (ProcessId last) before the exit code is set.
!macro FinishWith CODE RESULT
  StrCpy $ExitCode ${CODE}
  StrCpy $Result "${RESULT}"
  ${CallShared} FinishRun
!macroend
!define FinishWith "!insertmacro FinishWith"

!macro QuitWith CODE RESULT
  ${FinishWith} ${CODE} "${RESULT}"
  Quit
!macroend
!define QuitWith "!insertmacro QuitWith"

; A step's name, as the log, the journal and the recorded outcome name it.
!macro Step NAME
  StrCpy $Step "${NAME}"
!macroend
!define Step "!insertmacro Step"

!ifdef TEST_PAUSE_POINTS
  !macro PausePoint NAME
    Push "${NAME}"
    ${CallShared} PausePoint
  !macroend
!else
  !macro PausePoint NAME
  !macroend
!endif
!define PausePoint "!insertmacro PausePoint"

; Runs "$INSTDIR\WelkoUpdate.exe ARGUMENTS", bounded; $0 is its exit code, or "error"/"timeout".
; An exit code alone proves nothing (a process killed from outside may report 0): the caller
; checks what the step left.
!macro RunServiceExe ARGUMENTS
  nsExec::Exec /TIMEOUT=${REGISTRATION_WAIT_MS} '"$INSTDIR\WelkoUpdate.exe" ${ARGUMENTS}'
  Pop $0
  ${Say} "WelkoUpdate.exe ${ARGUMENTS}: $0"
!macroend

!macro SharedFunctions UN

Function ${UN}UtcNow
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  System::Call '*(&i2, &i2, &i2, &i2, &i2, &i2, &i2, &i2) p.r0'
  System::Call 'kernel32::GetSystemTime(p r0)'
  System::Call '*$0(&i2 .r1, &i2 .r2, &i2, &i2 .r3, &i2 .r4, &i2 .r5, &i2 .r6, &i2)'
  System::Free $0
  IntFmt $1 "%04d" $1
  IntFmt $2 "%02d" $2
  IntFmt $3 "%02d" $3
  IntFmt $4 "%02d" $4
  IntFmt $5 "%02d" $5
  IntFmt $6 "%02d" $6
  StrCpy $Now "$1-$2-$3T$4:$5:$6Z"
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Function ${UN}LogLine
  Exch $R9
  Push $R8
  Push $R7
  Call ${UN}UtcNow
  DetailPrint "$R9"
  ${If} $LogPath != ""
    ; FILE_APPEND_DATA: every write lands at the end as one piece, whoever else appends.
    System::Call 'kernel32::CreateFileW(w "$LogPath", i 4, i 7, p 0, i 4, i 0x80, p 0) p.R8'
    ${If} $R8 P<> -1
      StrCpy $R9 "$Now $R9$\r$\n"
      StrLen $R7 $R9
      IntOp $R7 $R7 * 2
      System::Call 'kernel32::WriteFile(p R8, w R9, i R7, *i 0, p 0)'
      System::Call 'kernel32::CloseHandle(p R8)'
    ${EndIf}
  ${EndIf}
  Pop $R7
  Pop $R8
  Pop $R9
FunctionEnd

; The machine-wide log keeps the last five runs: this one and four before it.
Function ${UN}OpenLog
  ${If} $LogOverride != ""
    StrCpy $LogPath $LogOverride
    ${GetParent} $LogPath $LogDir
    CreateDirectory $LogDir
    Return
  ${EndIf}
  StrCpy $LogDir "$APPDATA\Welko\Logs"
  CreateDirectory $LogDir
  StrCpy $LogPath "$LogDir\WelkoSetup.log"
  ; Only a run that holds the lock rotates: a run waiting for another appends to that one's file.
  ${If} $LockState != "busy"
    Delete "$LogDir\WelkoSetup.4.log"
    Rename "$LogDir\WelkoSetup.3.log" "$LogDir\WelkoSetup.4.log"
    Rename "$LogDir\WelkoSetup.2.log" "$LogDir\WelkoSetup.3.log"
    Rename "$LogDir\WelkoSetup.1.log" "$LogDir\WelkoSetup.2.log"
    Rename "$LogDir\WelkoSetup.log" "$LogDir\WelkoSetup.1.log"
    ClearErrors
  ${EndIf}
FunctionEnd

; The recorded outcome, replaced whole; ProcessId goes last, so that a reader that finds its own
; installer's process id there knows the record is complete and that run's.
Function ${UN}FinishRun
  Push $0
  ${Say} "exit code $ExitCode ($Result, step $Step)"
  Call ${UN}UtcNow
  DeleteRegKey HKLM "${OUTCOME_KEY}"
  WriteRegStr HKLM "${OUTCOME_KEY}" "Action" $Action
  WriteRegStr HKLM "${OUTCOME_KEY}" "FromVersion" $FromVersion
  WriteRegStr HKLM "${OUTCOME_KEY}" "ToVersion" "${VERSION}"
  WriteRegDWORD HKLM "${OUTCOME_KEY}" "ExitCode" $ExitCode
  WriteRegStr HKLM "${OUTCOME_KEY}" "Result" $Result
  WriteRegStr HKLM "${OUTCOME_KEY}" "Step" $Step
  WriteRegStr HKLM "${OUTCOME_KEY}" "Time" $Now
  WriteRegStr HKLM "${OUTCOME_KEY}" "LogPath" $LogPath
  System::Call 'kernel32::GetCurrentProcessId() i.r0'
  WriteRegDWORD HKLM "${OUTCOME_KEY}" "ProcessId" $0
  SetErrorLevel $ExitCode
  ; Only the thread that took the lock can release it; from another one the call fails and the
  ; lock goes with the process a moment later.
  ${If} $LockState != "busy"
  ${AndIf} $LockHandle != ""
    System::Call 'kernel32::ReleaseMutex(p $LockHandle)'
  ${EndIf}
  Pop $0
FunctionEnd

; One switch of the command line, in any letter case (NSIS's comparisons ignore case).
Function ${UN}OneSwitch
  Exch $R2
  Push $R5
  StrCpy $R5 $R2 6
  ${If} $R2 == "/S"
  ${OrIf} $R2 == "/QUIET"
  ${OrIf} $R2 == "/QN"
  ${OrIf} $R2 == "/VERYSILENT"
    StrCpy $Quiet 1
  ${ElseIf} $R2 == "/SILENT"
    StrCpy $ProgressOnly 1
  ${ElseIf} $R2 == "/?"
    StrCpy $Usage 1
  ${ElseIf} $R2 == "/NOTASK"
    StrCpy $NoTask 1
  ${ElseIf} $R2 == "/NCRC"
    ; NSIS's own
  ${ElseIf} $R5 == "/LANG="
    StrCpy $LangTag $R2 "" 6
  ${Else}
    StrCpy $R5 $R2 5
    ${If} $R5 == "/LOG="
      StrCpy $LogOverride $R2 "" 5
      ${If} $LogOverride == ""
      ${AndIf} $BadSwitch == ""
        StrCpy $BadSwitch $R2
      ${EndIf}
    ${Else}
      StrCpy $R5 $R2 3
      ${If} $R5 == "_?="
        ; The folder of the installation an uninstaller removes, when it runs from elsewhere.
        StrCpy $InPlaceDir $R2 "" 3
      ${ElseIf} $R5 == "/D="
        ; NSIS reads it itself.
      ${ElseIf} $BadSwitch == ""
        StrCpy $BadSwitch $R2
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $R5
  Pop $R2
FunctionEnd

; The command line, split at spaces outside double quotes; the quotes themselves are dropped.
Function ${UN}ReadSwitches
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  StrCpy $Quiet 0
  StrCpy $ProgressOnly 0
  StrCpy $Usage 0
  StrCpy $NoTask 0
  StrCpy $BadSwitch ""
  StrCpy $LangTag ""
  StrCpy $LogOverride ""
  StrCpy $InPlaceDir ""
  ${GetParameters} $R0
  ${Do}
    StrCpy $R1 $R0 1
    ${If} $R1 == " "
      StrCpy $R0 $R0 "" 1
      ${Continue}
    ${EndIf}
    ${If} $R0 == ""
      ${Break}
    ${EndIf}
    ; _?= and /D= take the rest of the line, spaces and all, as NSIS reads them.
    StrCpy $R1 $R0 3
    ${If} $R1 == "_?="
    ${OrIf} $R1 == "/D="
      Push $R0
      Call ${UN}OneSwitch
      ${Break}
    ${EndIf}
    StrCpy $R2 ""
    StrCpy $R3 0
    ${Do}
      StrCpy $R1 $R0 1
      ${If} $R1 == ""
        ${Break}
      ${EndIf}
      StrCpy $R0 $R0 "" 1
      ${If} $R1 == '"'
        IntOp $R3 1 - $R3
        ${Continue}
      ${EndIf}
      ${If} $R1 == " "
      ${AndIf} $R3 = 0
        ${Break}
      ${EndIf}
      StrCpy $R2 "$R2$R1"
    ${Loop}
    Push $R2
    Call ${UN}OneSwitch
  ${Loop}
  ${If} $Quiet = 1
    SetSilent silent
  ${EndIf}
  ${If} $ProgressOnly = 1
    SetAutoClose true
  ${EndIf}
  ; A tag's language part decides ("de-AT" is German); anything unknown is English.
  StrCpy $LANGUAGE ${LANG_ENGLISH}
  StrCpy $R1 $LangTag 2
  ${If} $R1 == "de"
    StrCpy $LANGUAGE ${LANG_GERMAN}
  ${ElseIf} $R1 == "fr"
    StrCpy $LANGUAGE ${LANG_FRENCH}
  ${EndIf}
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Prints the usage on the console that started the setup, if any, and in a message box when no
; switch asked for quiet.
Function ${UN}ShowUsage
  Push $0
  Push $1
  System::Call 'kernel32::AttachConsole(i -1) i.r0'
  System::Call 'kernel32::GetStdHandle(i -11) p.r0'
  ${If} $0 P<> 0
  ${AndIf} $0 P<> -1
    StrLen $1 "${USAGE}$\r$\n"
    System::Call 'kernel32::WriteFile(p r0, m "${USAGE}$\r$\n", i r1, *i 0, p 0)'
  ${EndIf}
  ${If} $Quiet = 0
    MessageBox MB_OK "${USAGE}" /SD IDOK
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; The machine-wide lock, tried at once: $LockState is "owned", "abandoned" (a run before this one
; ended without releasing it: killed or cut off) or "busy".
Function ${UN}TryLock
  Push $0
  System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${SETUP_LOCK}") p.r0'
  StrCpy $LockHandle $0
  StrCpy $LockState "owned"
  ${If} $0 P= 0
    ; Nothing to wait on; the run goes on without the lock rather than not at all.
    Pop $0
    Return
  ${EndIf}
  System::Call 'kernel32::WaitForSingleObject(p r0, i 0) i.r0'
  ${If} $0 = 0x80
    StrCpy $LockState "abandoned"
  ${ElseIf} $0 <> 0
    StrCpy $LockState "busy"
  ${EndIf}
  Pop $0
FunctionEnd

; Waits, bounded, for a setup that holds the lock; ends the run with 1618 when it still does.
Function ${UN}WaitForLock
  Push $0
  ${If} $LockState == "abandoned"
    ${Say} "the lock was taken over from a run that ended without releasing it"
  ${ElseIf} $LockState == "busy"
    IntOp $0 ${SETUP_LOCK_WAIT_MS} / 1000
    ${Say} "another setup is running: waiting up to $0 s for it"
    System::Call 'kernel32::WaitForSingleObject(p $LockHandle, i ${SETUP_LOCK_WAIT_MS}) i.r0'
    ${If} $0 = 0x80
      StrCpy $LockState "abandoned"
      ${Say} "the other setup has ended; the lock it did not release is taken over"
    ${ElseIf} $0 <> 0
      ${Step} "wait-for-setup"
      ${Say} "another setup is still running: try again when it has finished"
      MessageBox MB_OK|MB_ICONSTOP "$(MsgBusy)" /SD IDOK
      ${QuitWith} ${EXIT_BUSY} "busy"
    ${Else}
      StrCpy $LockState "owned"
      ${Say} "the other setup has finished"
    ${EndIf}
  ${EndIf}
  Pop $0
FunctionEnd

; The first part of every run: switches, the log, the lock, the rights. Nothing is changed yet.
Function ${UN}StartRun
  SetRegView 32
  SetShellVarContext all
  StrCpy $Step "read-switches"
  StrCpy $FromVersion ""
  Call ${UN}ReadSwitches
  Call ${UN}TryLock
  Call ${UN}OpenLog
  Push $0
  ${If} $Action == "install"
    ${Say} "${PRODUCT} setup ${VERSION}: $CMDLINE"
  ${Else}
    ${Say} "${PRODUCT} uninstall ${VERSION}: $CMDLINE"
  ${EndIf}
  System::Call 'kernel32::GetCurrentProcessId() i.r0'
  ${Say} "process $0"
  Pop $0
  ${If} $Usage = 1
    Call ${UN}ShowUsage
    ${Say} "usage shown"
    SetErrorLevel ${EXIT_DONE}
    Quit
  ${EndIf}
  ${If} $BadSwitch != ""
    ${Say} "unknown switch $BadSwitch: nothing was changed (WelkoSetup.exe /? lists the switches)"
    ${If} $Quiet = 0
      MessageBox MB_OK|MB_ICONSTOP "$(MsgBadSwitch) $BadSwitch$\r$\n$\r$\n${USAGE}" /SD IDOK
    ${EndIf}
    ${QuitWith} ${EXIT_INVALID_SWITCH} "invalid-switch"
  ${EndIf}
  ${Say} "language $LANGUAGE"
  ${If} $NoTask = 1
    ${Say} "/NOTASK: no scheduled update check"
  ${EndIf}
  StrCpy $Step "lock"
  Call ${UN}WaitForLock
  StrCpy $Step "require-admin"
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "$(MsgNotAdmin)" /SD IDOK
    ${Say} "not an administrator ($0): nothing was changed"
    ${QuitWith} ${EXIT_FAILED} "failed"
  ${EndIf}
FunctionEnd

; Test builds only: waits while the marker file named by WELKO_SETUP_TEST_MARKER stands, when
; WELKO_SETUP_TEST_PAUSE names this point. The marker holds the point's name once it is reached.
!ifdef TEST_PAUSE_POINTS
Function ${UN}PausePoint
  Exch $R9
  Push $R8
  Push $R7
  Push $R6
  ReadEnvStr $R8 WELKO_SETUP_TEST_PAUSE
  ${If} $R8 == $R9
    ReadEnvStr $R8 WELKO_SETUP_TEST_MARKER
    ${Say} "test pause point $R9 reached"
    FileOpen $R7 "$R8.reached" w
    FileWrite $R7 "$R9"
    FileClose $R7
    StrCpy $R6 0
    ${DoWhile} ${FileExists} $R8
      Sleep 100
      IntOp $R6 $R6 + 100
      ${If} $R6 >= ${PAUSE_POINT_WAIT_MS}
        ${Break}
      ${EndIf}
    ${Loop}
    ${Say} "test pause point $R9 passed"
  ${EndIf}
  Pop $R6
  Pop $R7
  Pop $R8
  Pop $R9
FunctionEnd
!endif

; Stops the service through the service control manager and waits, each wait bounded, for it to
; report STOPPED and for its process to end. Every handle is closed before it returns, because a
; handle held to the service keeps it from being changed or deleted. $0 is "stopped", "absent" or
; "timeout".
Function ${UN}StopService
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $0 "absent"
  ; SC_MANAGER_CONNECT; SERVICE_STOP | SERVICE_QUERY_STATUS
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r1'
  ${If} $1 P<> 0
    System::Call 'advapi32::OpenServiceW(p r1, w "${SERVICE_NAME}", i 0x24) p.r2'
    ${If} $2 P<> 0
      System::Call '*(&i36) p.r3'
      System::Call 'advapi32::QueryServiceStatusEx(p r2, i 0, p r3, i 36, *i .r6) i.r4'
      System::Call '*$3(i, i .r5, i, i, i, i, i, i .r6)'
      ${If} $5 = 1
        StrCpy $0 "stopped"
        ${Say} "the service is not running"
      ${Else}
        ${Say} "stopping the service (process $6)"
        System::Call 'advapi32::ControlService(p r2, i 1, p r3) i.r4'
        StrCpy $0 "timeout"
        StrCpy $4 0
        ${Do}
          System::Call 'advapi32::QueryServiceStatusEx(p r2, i 0, p r3, i 36, *i .r5) i.r5'
          System::Call '*$3(i, i .r5)'
          ${If} $5 = 1
            StrCpy $0 "stopped"
            ${Break}
          ${EndIf}
          Sleep 100
          IntOp $4 $4 + 100
        ${LoopUntil} $4 >= ${SERVICE_STOP_WAIT_MS}
        ; The files can be replaced only once the process has gone, which comes after STOPPED.
        ${If} $6 <> 0
          System::Call 'kernel32::OpenProcess(i 0x100000, i 0, i r6) p.r5'
          ${If} $5 P<> 0
            System::Call 'kernel32::WaitForSingleObject(p r5, i ${PROCESS_EXIT_WAIT_MS}) i.r4'
            System::Call 'kernel32::CloseHandle(p r5)'
            ${If} $4 <> 0
              StrCpy $0 "timeout"
            ${EndIf}
          ${EndIf}
        ${EndIf}
        ${Say} "service stop: $0"
      ${EndIf}
      System::Free $3
      System::Call 'advapi32::CloseServiceHandle(p r2)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; What /Service left, read back: the service exists and runs our executable, and the class is
; served by that service. $0 is "ok" or what is wrong.
Function ${UN}CheckRegistration
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $0 "no service"
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p.r1'
  ${If} $1 P<> 0
    ; SERVICE_QUERY_CONFIG
    System::Call 'advapi32::OpenServiceW(p r1, w "${SERVICE_NAME}", i 1) p.r2'
    ${If} $2 P<> 0
      StrCpy $0 "the service's configuration cannot be read"
      System::Call 'advapi32::QueryServiceConfigW(p r2, p 0, i 0, *i .r3)'
      ${If} $3 > 0
        System::Alloc $3
        Pop $4
        System::Call 'advapi32::QueryServiceConfigW(p r2, p r4, i r3, *i .r3) i.r5'
        ${If} $5 <> 0
          System::Call '*$4(i, i, i, w .r5)'
          ${If} $5 == '"$INSTDIR\WelkoUpdate.exe"'
          ${OrIf} $5 == "$INSTDIR\WelkoUpdate.exe"
            StrCpy $0 "ok"
          ${Else}
            StrCpy $0 "the service runs $5, not $INSTDIR\WelkoUpdate.exe"
          ${EndIf}
        ${EndIf}
        System::Free $4
      ${EndIf}
      System::Call 'advapi32::CloseServiceHandle(p r2)'
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r1)'
  ${EndIf}
  ${If} $0 == "ok"
    ReadRegStr $1 HKCR "CLSID\${UPDATER_CLSID}" "AppID"
    ReadRegStr $2 HKCR "AppID\$1" "LocalService"
    ${If} $1 == ""
      StrCpy $0 "the class is not registered"
    ${ElseIf} $2 != "${SERVICE_NAME}"
      StrCpy $0 "the class's AppID $1 names the service [$2]"
    ${EndIf}
  ${EndIf}
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; /Service, then the check of what it left. $0 is "0" when both passed.
Function ${UN}Register
  !insertmacro RunServiceExe "/Service"
  ${If} $0 == "0"
    Call ${UN}CheckRegistration
    ${If} $0 == "ok"
      ${Say} "registration checked: the service runs $INSTDIR\WelkoUpdate.exe and serves the class"
      StrCpy $0 "0"
    ${Else}
      ${Say} "the registration is not complete: $0"
      StrCpy $0 "incomplete"
    ${EndIf}
  ${EndIf}
FunctionEnd

; Moves SOURCE over $INSTDIR\NAME in one rename, old and new never both missing. A program that
; runs cannot be replaced that way: it is renamed aside and the new one moved in, its old copy
; removed at the next restart. A file held open without sharing cannot be renamed either: its
; replacement waits for the restart ($Reboot). Any other failure sets $WriteFailed.
; Push SOURCE, Push NAME, Call MoveOver.
Function ${UN}MoveOver
  Exch $R7
  Exch
  Exch $R5
  Push $R6
  System::Call 'kernel32::MoveFileExW(w "$R5", w "$INSTDIR\$R7", i 9) i.R6'
  ${If} $R6 = 0
  ${AndIf} ${FileExists} "$INSTDIR\$R7"
    ClearErrors
    Delete "$INSTDIR\$R7.old"
    ClearErrors
    Rename "$INSTDIR\$R7" "$INSTDIR\$R7.old"
    ${IfNot} ${Errors}
      ${Say} "$R7 is running: replaced now, its old copy is removed at the next restart"
      Delete /REBOOTOK "$INSTDIR\$R7.old"
      ClearErrors
      Rename "$R5" "$INSTDIR\$R7"
    ${Else}
      ${Say} "$R7 is in use: it is replaced at the next restart"
      ClearErrors
      Rename /REBOOTOK "$R5" "$INSTDIR\$R7"
      StrCpy $Reboot 1
    ${EndIf}
    ${If} ${Errors}
      ${Say} "could not put $R7 in place"
      StrCpy $WriteFailed 1
    ${EndIf}
  ${ElseIf} $R6 = 0
    ${Say} "could not put $R7 in place"
    StrCpy $WriteFailed 1
  ${EndIf}
  Pop $R6
  Pop $R5
  Pop $R7
FunctionEnd

; $INSTDIR\NAME.new, when it is there, moved over $INSTDIR\NAME.
Function ${UN}MoveNewIn
  Exch $R7
  ${If} ${FileExists} "$INSTDIR\$R7.new"
    Push "$INSTDIR\$R7.new"
    Push $R7
    Call ${UN}MoveOver
  ${EndIf}
  Pop $R7
FunctionEnd

; The journal's step, written before the step's first change.
Function ${UN}JournalStep
  Exch $R9
  WriteINIStr $JournalPath "upgrade" "Step" $R9
  FlushINI $JournalPath
  Pop $R9
FunctionEnd

; Puts back what the journal saved: every saved file moved back over the new one (a file whose
; saved copy has gone was moved back already, by a run before), every file the new version added
; removed, and WelkoPath as it was. Repeating it is harmless.
Function ${UN}RestoreSaved
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  ReadINIStr $R0 $JournalPath "files" "Count"
  ${If} $R0 == ""
    StrCpy $R0 0
  ${EndIf}
  StrCpy $R1 1
  ${DoWhile} $R1 <= $R0
    ReadINIStr $R2 $JournalPath "files" "File$R1"
    ReadINIStr $R3 $JournalPath "files" "Saved$R1"
    Delete "$INSTDIR\$R2.new"
    ${If} $R3 == "1"
      ${If} ${FileExists} "$SavedPath\$R2"
        ; The program of a process that still runs (the client tool waiting for this very setup)
        ; is put back the way the new one was put in.
        Push "$SavedPath\$R2"
        Push $R2
        Call ${UN}MoveOver
      ${EndIf}
    ${ElseIf} $R3 == "0"
    ${AndIf} $R2 != ""
      Delete "$INSTDIR\$R2"
    ${EndIf}
    IntOp $R1 $R1 + 1
  ${Loop}
  ReadINIStr $R2 $JournalPath "upgrade" "ClientExe"
  ${If} $R2 != ""
    Delete "$INSTDIR\$R2.new"
  ${EndIf}
  Delete "$INSTDIR\Uninstall.exe.new"
  ReadINIStr $R2 $JournalPath "upgrade" "FromWelkoPath"
  ${If} $R2 != ""
    WriteRegStr HKLM "${CLIENT_KEY}" "WelkoPath" $R2
  ${EndIf}
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; The installed version is claimed, last of all: the client's main program moved in, WelkoPath, the
; uninstaller and the Add/Remove Programs entry, its version written last. From the journal, so
; that a later run can finish an interrupted one.
Function ${UN}ClaimVersion
  Push $R0
  Push $R1
  Push $0
  Push $1
  Push $2
  ReadINIStr $R0 $JournalPath "upgrade" "ClientExe"
  ReadINIStr $R1 $JournalPath "upgrade" "To"
  Push $R0
  Call ${UN}MoveNewIn
  Push "Uninstall.exe"
  Call ${UN}MoveNewIn
  WriteRegStr HKLM "${CLIENT_KEY}" "WelkoPath" "$INSTDIR\$R0"
  WriteRegStr HKLM "${ARP_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${ARP_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${ARP_KEY}" "DisplayIcon" "$INSTDIR\$R0"
  WriteRegStr HKLM "${ARP_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${ARP_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${ARP_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${ARP_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${ARP_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${ARP_KEY}" "EstimatedSize" "$0"
  ${PausePoint} "claiming"
  WriteRegStr HKLM "${ARP_KEY}" "DisplayVersion" $R1
  Pop $2
  Pop $1
  Pop $0
  Pop $R1
  Pop $R0
FunctionEnd

; The saved copies and the journal go once the upgrade has finished or been rolled back.
Function ${UN}RemoveSaved
  RMDir /r "$SavedPath"
  ${If} ${FileExists} "$SavedPath\*.*"
    ${Say} "the saved copies in $SavedPath could not all be removed; they go at the next restart"
    RMDir /r /REBOOTOK "$SavedPath"
  ${EndIf}
FunctionEnd

; A journal left by a run that never ended: finished when that run had checked its registration,
; else rolled back to the saved copies and registered again. Either way the machine is left with
; a working updater and one claimed version, and the log says which.
Function ${UN}Recover
  Push $R0
  Push $R1
  Push $R2
  StrCpy $SavedPath "$INSTDIR\${SAVED_DIR}"
  StrCpy $JournalPath "$SavedPath\${JOURNAL}"
  ${IfNot} ${FileExists} $JournalPath
    ${If} ${FileExists} "$SavedPath\*.*"
      ${Say} "saved copies without a journal in $SavedPath: removed"
      Call ${UN}RemoveSaved
    ${EndIf}
    Pop $R2
    Pop $R1
    Pop $R0
    Return
  ${EndIf}
  ${Step} "recover"
  ReadINIStr $R0 $JournalPath "upgrade" "From"
  ReadINIStr $R1 $JournalPath "upgrade" "To"
  ReadINIStr $R2 $JournalPath "upgrade" "Step"
  ${Say} "an interrupted setup run was found: from [$R0] to $R1, at step $R2"
  StrCpy $WriteFailed 0
  ${If} $R2 == "registered"
  ${OrIf} $R2 == "claiming"
    ${Say} "its registration had been checked: finishing it"
    Call ${UN}StopService
    ; Its new files were all in place; only the version's claim may be missing.
    Push "claiming"
    Call ${UN}JournalStep
    Call ${UN}ClaimVersion
    Push "claimed"
    Call ${UN}JournalStep
    Call ${UN}RemoveSaved
    ${Say} "the interrupted upgrade to $R1 was finished"
  ${ElseIf} $R2 == "claimed"
  ${OrIf} $R2 == "rolled-back"
    ${Say} "it had ended ($R2): only its saved copies are removed"
    Call ${UN}RemoveSaved
  ${ElseIf} $R0 == ""
    ; A first install: there is nothing to go back to; this run installs (or removes) over it.
    Call ${UN}RestoreSaved
    Call ${UN}RemoveSaved
    ${Say} "the interrupted first install of $R1 was cleared; this run goes over it"
  ${ElseIf} $R2 == "saving"
    ${Say} "no file had been replaced yet: its saved copies are removed"
    Call ${UN}RemoveSaved
  ${Else}
    ${Say} "it had not checked its registration: rolling it back to $R0"
    Call ${UN}StopService
    Call ${UN}RestoreSaved
    Call ${UN}Register
    ${If} $0 == "0"
    ${AndIf} $WriteFailed = 0
      Push "rolled-back"
      Call ${UN}JournalStep
      Call ${UN}RemoveSaved
      ${Say} "the interrupted upgrade was rolled back to $R0"
    ${Else}
      ${Say} "the interrupted upgrade could not be rolled back; the journal stays for the next run"
      MessageBox MB_OK|MB_ICONSTOP "$(MsgFailed)" /SD IDOK
      ${QuitWith} ${EXIT_FAILED} "failed"
    ${EndIf}
  ${EndIf}
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; The installed version, as the service reads it: the file version of the program WelkoPath names.
Function ${UN}ReadInstalledVersion
  Push $0
  StrCpy $FromVersion ""
  ReadRegStr $OwnWelkoPath HKLM "${CLIENT_KEY}" "WelkoPath"
  ${If} $OwnWelkoPath != ""
  ${AndIf} ${FileExists} $OwnWelkoPath
    ClearErrors
    ${GetFileVersion} $OwnWelkoPath $0
    ${IfNot} ${Errors}
      StrCpy $FromVersion $0
    ${EndIf}
  ${EndIf}
  Pop $0
FunctionEnd

!macroend
!insertmacro SharedFunctions ""

Function SkipDirectoryPage
  ${If} $ProgressOnly = 1
  ${OrIf} $Existing != ""
  ${OrIf} $Action == "uninstall"
    Abort
  ${EndIf}
FunctionEnd

Function .onUserAbort
  ${FinishWith} ${EXIT_CANCELLED} "cancelled"
FunctionEnd


; Where the client is installed now: the programs entry's folder, else WelkoPath's.
Function FindExisting
  Push $0
  StrCpy $Existing ""
  ReadRegStr $0 HKLM "${ARP_KEY}" "InstallLocation"
  ${If} $0 == ""
    ReadRegStr $0 HKLM "${CLIENT_KEY}" "WelkoPath"
    ${If} $0 != ""
      ${GetParent} $0 $0
    ${EndIf}
  ${EndIf}
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\WelkoUpdate.exe"
    StrCpy $Existing $0
  ${EndIf}
  Pop $0
FunctionEnd

Function .onInit
  StrCpy $Action "install"
  ${If} $EXEFILE == "Uninstall.exe"
    StrCpy $Action "uninstall"
  ${EndIf}
  StrCpy $Reboot 0
  Call StartRun
  ${If} $Action == "uninstall"
    ; The installation this uninstaller belongs to: its own folder, or the one _?= names (quoted
    ; or not) when a copy of it runs from elsewhere, as a package's removal runs it.
    StrCpy $INSTDIR $EXEDIR
    ${If} $InPlaceDir != ""
      StrCpy $INSTDIR $InPlaceDir
    ${EndIf}
    Call Recover
    Call ReadInstalledVersion
    Return
  ${EndIf}
  ; /D= names the folder of a first install only: an upgrade stays where the client is.
  Call FindExisting
  ${If} $Existing != ""
    ${If} $Existing != $INSTDIR
      ${If} $INSTDIR != "$PROGRAMFILES\${PRODUCT}"
        ${Say} "/D=$INSTDIR ignored: the installation in $Existing is upgraded"
      ${EndIf}
      StrCpy $INSTDIR $Existing
    ${EndIf}
  ${EndIf}
  Call Recover
  ${Step} "check-version"
  Call ReadInstalledVersion
  ${If} $FromVersion != ""
    ${VersionCompare} $FromVersion "${VERSION}" $R1
    ${If} $R1 = 1
      MessageBox MB_OK|MB_ICONSTOP "$(MsgNewer) $FromVersion" /SD IDOK
      ${Say} "version $FromVersion is installed, newer than ${VERSION}: nothing was changed"
      ${QuitWith} ${EXIT_NEWER_INSTALLED} "newer-installed"
    ${ElseIf} $R1 = 0
      ${Say} "installed: $FromVersion, the same version: repairing it"
    ${Else}
      ${Say} "installed: $FromVersion"
    ${EndIf}
  ${EndIf}
FunctionEnd

; One folder of the client: made in place, and beside the saved copies.
!macro ClientDir NAME
  !if "${CLIENT_PASS}" == "save"
    CreateDirectory "$SavedPath\${NAME}"
  !else
    CreateDirectory "$INSTDIR\${NAME}"
  !endif
!macroend

; Saves $INSTDIR\NAME (when it is there) into the saved copies and lists it in the journal. The
; copy is made under another name and renamed, so that a saved copy is whole or absent.
Function SaveOne
  Exch $R9
  Push $R8
  Push $R7
  IntOp $FileIndex $FileIndex + 1
  WriteINIStr $JournalPath "files" "File$FileIndex" $R9
  ${If} ${FileExists} "$INSTDIR\$R9"
    System::Call 'kernel32::CopyFileW(w "$INSTDIR\$R9", w "$SavedPath\$R9.part", i 0) i.R8 ?e'
    Pop $R7
    ${If} $R8 <> 0
      System::Call 'kernel32::MoveFileExW(w "$SavedPath\$R9.part", w "$SavedPath\$R9", i 9) i.R8'
    ${EndIf}
    ${If} $R8 <> 0
      WriteINIStr $JournalPath "files" "Saved$FileIndex" "1"
    ${ElseIf} $R7 = 32
      ; Held open without sharing: it cannot be read now, nor replaced before the restart. Its
      ; replacement is a move of NAME.new scheduled for the restart, which a rollback undoes by
      ; removing NAME.new; the file itself stays as it is.
      ${Say} "$R9 is in use: it is not saved"
      WriteINIStr $JournalPath "files" "Saved$FileIndex" "in-use"
    ${Else}
      ${Say} "could not save $R9 (error $R7)"
      StrCpy $WriteFailed 1
    ${EndIf}
  ${Else}
    WriteINIStr $JournalPath "files" "Saved$FileIndex" "0"
  ${EndIf}
  WriteINIStr $JournalPath "files" "Count" $FileIndex
  Pop $R7
  Pop $R8
  Pop $R9
FunctionEnd

; Writes $INSTDIR\NAME.new from the payload; $R8 is 0 when it is written. Tried first with an
; open, because File itself would ask Abort/Retry/Ignore in a window, and an abort there would
; leave the run without its rollback.
!macro WriteNew NAME SOURCE
  StrCpy $R8 0
  ClearErrors
  FileOpen $R9 "$INSTDIR\${NAME}.new" w
  ${If} ${Errors}
    StrCpy $R8 1
  ${Else}
    FileClose $R9
    File "/oname=$INSTDIR\${NAME}.new" "${SOURCE}"
    ${If} ${Errors}
      StrCpy $R8 1
    ${EndIf}
  ${EndIf}
  ${If} $R8 = 1
    ${Say} "could not write ${NAME}"
    StrCpy $WriteFailed 1
  ${EndIf}
!macroend

; The daily check: a Task Scheduler task in the root folder that runs "welko-client.exe update" as
; SYSTEM once a day at a time spread over an hour (a fleet that checks in the same minute costs the
; server a hundred times its busiest hour), on battery too, and soon after a start the machine
; missed while it was off. Registered with schtasks from an XML definition, which is the only form
; that carries the random delay and the battery and missed-start settings. /F replaces the task an
; earlier setup registered, so an upgrade never leaves two. The definition stays beside the program
; as WelkoUpdateCheck.xml: it is what was registered, for an administrator to read.
; /NOTASK leaves the task out and is remembered ("ScheduledCheck" 0 under the settings key), so
; that the service's own later updates, which pass no such switch, do not bring it back.
!define TASK_NAME "WelkoUpdateCheck"
!define TASK_WAIT_MS 60000

!macro RegisterUpdateCheckTask
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/NOTASK" $R1
  ${IfNot} ${Errors}
    WriteRegDWORD HKLM "${UPDATER_KEY}" "ScheduledCheck" 0
    ${Say} "/NOTASK: the daily check is left out"
    nsExec::ExecToStack /TIMEOUT=${TASK_WAIT_MS} '"$SYSDIR\schtasks.exe" /Delete /TN "\${TASK_NAME}" /F'
    Pop $0
    Pop $1
    ${If} $0 == "0"
      ${Say} "the daily check an earlier setup registered is removed"
    ${EndIf}
    Delete "$INSTDIR\${TASK_NAME}.xml"
  ${Else}
    ClearErrors
    ReadRegDWORD $R1 HKLM "${UPDATER_KEY}" "ScheduledCheck"
    ${If} ${Errors}
      StrCpy $R1 1
    ${EndIf}
    ${If} $R1 = 0
      ${Say} "the daily check stays left out, as /NOTASK asked at an earlier install"
    ${Else}
      ; A folder may hold "&", which XML would read as the start of a reference.
      ${WordReplace} "$INSTDIR" "&" "&amp;" "+" $R2
      ClearErrors
      FileOpen $R3 "$INSTDIR\${TASK_NAME}.xml" w
      ${If} ${Errors}
        ${Say} "the daily check could not be written to $INSTDIR\${TASK_NAME}.xml"
      ${Else}
        FileWriteUTF16LE /BOM $R3 '<?xml version="1.0" encoding="UTF-16"?>$\r$\n'
        FileWriteUTF16LE $R3 '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">$\r$\n'
        FileWriteUTF16LE $R3 '  <RegistrationInfo>$\r$\n'
        FileWriteUTF16LE $R3 '    <Author>${PUBLISHER}</Author>$\r$\n'
        FileWriteUTF16LE $R3 '    <Description>Checks daily for a newer ${PRODUCT} and installs it.</Description>$\r$\n'
        FileWriteUTF16LE $R3 '    <URI>\${TASK_NAME}</URI>$\r$\n'
        FileWriteUTF16LE $R3 '  </RegistrationInfo>$\r$\n'
        FileWriteUTF16LE $R3 '  <Triggers>$\r$\n'
        FileWriteUTF16LE $R3 '    <CalendarTrigger>$\r$\n'
        FileWriteUTF16LE $R3 '      <StartBoundary>2020-01-01T10:00:00</StartBoundary>$\r$\n'
        FileWriteUTF16LE $R3 '      <Enabled>true</Enabled>$\r$\n'
        FileWriteUTF16LE $R3 '      <RandomDelay>PT1H</RandomDelay>$\r$\n'
        FileWriteUTF16LE $R3 '      <ScheduleByDay>$\r$\n'
        FileWriteUTF16LE $R3 '        <DaysInterval>1</DaysInterval>$\r$\n'
        FileWriteUTF16LE $R3 '      </ScheduleByDay>$\r$\n'
        FileWriteUTF16LE $R3 '    </CalendarTrigger>$\r$\n'
        FileWriteUTF16LE $R3 '  </Triggers>$\r$\n'
        FileWriteUTF16LE $R3 '  <Principals>$\r$\n'
        FileWriteUTF16LE $R3 '    <Principal id="System">$\r$\n'
        FileWriteUTF16LE $R3 '      <UserId>S-1-5-18</UserId>$\r$\n'
        FileWriteUTF16LE $R3 '      <RunLevel>HighestAvailable</RunLevel>$\r$\n'
        FileWriteUTF16LE $R3 '    </Principal>$\r$\n'
        FileWriteUTF16LE $R3 '  </Principals>$\r$\n'
        FileWriteUTF16LE $R3 '  <Settings>$\r$\n'
        FileWriteUTF16LE $R3 '    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>$\r$\n'
        FileWriteUTF16LE $R3 '    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>$\r$\n'
        FileWriteUTF16LE $R3 '    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>$\r$\n'
        FileWriteUTF16LE $R3 '    <StartWhenAvailable>true</StartWhenAvailable>$\r$\n'
        FileWriteUTF16LE $R3 '    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>$\r$\n'
        FileWriteUTF16LE $R3 '    <ExecutionTimeLimit>PT2H</ExecutionTimeLimit>$\r$\n'
        FileWriteUTF16LE $R3 '    <Enabled>true</Enabled>$\r$\n'
        FileWriteUTF16LE $R3 '  </Settings>$\r$\n'
        FileWriteUTF16LE $R3 '  <Actions Context="System">$\r$\n'
        FileWriteUTF16LE $R3 '    <Exec>$\r$\n'
        FileWriteUTF16LE $R3 '      <Command>"$R2\welko-client.exe"</Command>$\r$\n'
        FileWriteUTF16LE $R3 '      <Arguments>update</Arguments>$\r$\n'
        FileWriteUTF16LE $R3 '      <WorkingDirectory>$R2</WorkingDirectory>$\r$\n'
        FileWriteUTF16LE $R3 '    </Exec>$\r$\n'
        FileWriteUTF16LE $R3 '  </Actions>$\r$\n'
        FileWriteUTF16LE $R3 '</Task>$\r$\n'
        FileClose $R3
        nsExec::ExecToStack /TIMEOUT=${TASK_WAIT_MS} '"$SYSDIR\schtasks.exe" /Create /TN "\${TASK_NAME}" /XML "$INSTDIR\${TASK_NAME}.xml" /F'
        Pop $0
        Pop $1
        ${If} $0 == "0"
          WriteRegDWORD HKLM "${UPDATER_KEY}" "ScheduledCheck" 1
          ${Say} "the daily check \${TASK_NAME} is registered"
        ${Else}
          ; The update service works without it: a check by hand or by another schedule still
          ; updates. The log and the status say it is missing.
          ${Say} "the daily check could not be registered (schtasks: $0 $1)"
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${EndIf}
!macroend

!macro RemoveUpdateCheckTask
  nsExec::ExecToStack /TIMEOUT=${TASK_WAIT_MS} '"$SYSDIR\schtasks.exe" /Delete /TN "\${TASK_NAME}" /F'
  Pop $0
  Pop $1
  ${Say} "removing the daily check: schtasks $0"
  Delete "$INSTDIR\${TASK_NAME}.xml"
  DeleteRegValue HKLM "${UPDATER_KEY}" "ScheduledCheck"
!macroend

; One file of the payload: written beside its place and moved in; the client's main program only
; written beside its place, to be moved in when the version is claimed.
!macro PlaceFile NAME SOURCE
  !insertmacro WriteNew "${NAME}" "${SOURCE}"
  ${If} $R8 = 0
    Push "${NAME}"
    Call MoveNewIn
  ${EndIf}
  ${PausePoint} "placed-${NAME}"
!macroend

!macro ClientFile NAME SOURCE
  !if "${CLIENT_PASS}" == "save"
    Push "${NAME}"
    Call SaveOne
  !else if "${NAME}" == "${CLIENT_EXE}"
    !insertmacro WriteNew "${NAME}" "${SOURCE}"
  !else
    !insertmacro PlaceFile "${NAME}" "${SOURCE}"
  !endif
!macroend

; An upgrade that failed before its version was claimed: the saved copies back, registered again.
Function RollBack
  ; $Step stays the step that failed: the outcome names it, and its Result says it rolled back.
  ${Say} "putting the previous version back"
  Call StopService
  StrCpy $WriteFailed 0
  Call RestoreSaved
  ${If} $WriteFailed = 1
    ${Say} "some previous files could not be put back; the journal stays for the next run"
    MessageBox MB_OK|MB_ICONSTOP "$(MsgFailed)" /SD IDOK
    ${QuitWith} ${EXIT_FAILED} "failed"
  ${EndIf}
  Call Register
  ${If} $0 != "0"
    ${Say} "the previous version could not be registered again; the journal stays for the next run"
    MessageBox MB_OK|MB_ICONSTOP "$(MsgFailed)" /SD IDOK
    ${QuitWith} ${EXIT_FAILED} "failed"
  ${EndIf}
  Push "rolled-back"
  Call JournalStep
  Call RemoveSaved
  ${Say} "the previous version is back"
  MessageBox MB_OK|MB_ICONEXCLAMATION "$(MsgRolledBack)" /SD IDOK
  ${QuitWith} ${EXIT_FAILED} "rolled-back"
FunctionEnd

; A failure at STEP: rolled back when there is something to go back to.
!macro FailAt WHAT
  ${Say} "${WHAT}"
  ${If} $Upgrade = 1
    Call RollBack
  ${EndIf}
  Push "rolled-back"
  Call JournalStep
  Call RemoveSaved
  MessageBox MB_OK|MB_ICONSTOP "$(MsgFailed)" /SD IDOK
  ${QuitWith} ${EXIT_FAILED} "failed"
!macroend

Section "Install"
  SetRegView 32
  SetShellVarContext all
  ${If} $Action == "uninstall"
    Call Uninstall
    Return
  ${EndIf}
  SetOutPath "$INSTDIR"
  StrCpy $Upgrade 0
  StrCpy $Reboot 0
  StrCpy $WriteFailed 0
  ${If} ${FileExists} "$INSTDIR\WelkoUpdate.exe"
    StrCpy $Upgrade 1
  ${EndIf}
  StrCpy $SavedPath "$INSTDIR\${SAVED_DIR}"
  StrCpy $JournalPath "$SavedPath\${JOURNAL}"

  ; The setup may have been started by the very service it replaces: that process must end before
  ; its file can be written. COM starts the new one on demand; the setup never does.
  ${Step} "stop-service"
  Call StopService
  ${If} $0 == "timeout"
    ${Say} "the service did not stop within the wait; its files are replaced at the next restart"
  ${EndIf}
  ${PausePoint} "stopped"

  ${Step} "save"
  CreateDirectory $SavedPath
  Delete $JournalPath
  WriteINIStr $JournalPath "upgrade" "From" $FromVersion
  WriteINIStr $JournalPath "upgrade" "To" "${VERSION}"
  WriteINIStr $JournalPath "upgrade" "FromWelkoPath" $OwnWelkoPath
  WriteINIStr $JournalPath "upgrade" "ClientExe" "${CLIENT_EXE}"
  Push "saving"
  Call JournalStep
  StrCpy $FileIndex 0
  Push "WelkoUpdate.exe"
  Call SaveOne
  Push "welko-client.exe"
  Call SaveOne
  !define CLIENT_PASS "save"
  !include "${CLIENT_INSTALL_LIST}"
  !undef CLIENT_PASS
  ${If} $WriteFailed = 1
    Call RemoveSaved
    ${Say} "the installed files could not be saved; nothing was changed"
    ${QuitWith} ${EXIT_FAILED} "failed"
  ${EndIf}
  ${If} $Upgrade = 1
    ${Say} "installed files saved in $SavedPath"
  ${EndIf}
  ${PausePoint} "saved"

  ${Step} "place-files"
  Push "placing"
  Call JournalStep
  !insertmacro PlaceFile "WelkoUpdate.exe" "${SERVICE_EXE}"
  !insertmacro PlaceFile "welko-client.exe" "${CLIENT_TOOL_EXE}"
  !define CLIENT_PASS "place"
  !include "${CLIENT_INSTALL_LIST}"
  !undef CLIENT_PASS
  ; The uninstaller is this setup itself (signed as it is), run as Uninstall.exe: unlike a
  ; separate NSIS uninstaller it never hands over to a copy of itself and returns at once, so a
  ; caller always waits for it and gets its exit code, whatever way it passes _?=.
  System::Call 'kernel32::CopyFileW(w "$EXEPATH", w "$INSTDIR\Uninstall.exe.new", i 0) i.R8'
  ${If} $R8 = 0
    ${Say} "could not write Uninstall.exe"
    StrCpy $WriteFailed 1
  ${EndIf}
  ${If} $WriteFailed = 1
    !insertmacro FailAt "the files could not be written"
  ${EndIf}
  ; Only a replacement that waits counts: an old copy removed at the restart leaves nothing to do.
  ${If} $Reboot = 1
    ${Say} "a file is in use: its replacement is scheduled for the next restart"
  ${EndIf}
  ${PausePoint} "placed-all"

  ; In place when the service exists: settings (LogLevel, LogPath) and the download record under
  ; ${UPDATER_KEY} are not touched.
  ${Step} "register"
  ${PausePoint} "registering"
  Call Register
  ${If} $0 != "0"
    !insertmacro FailAt "the service could not be registered"
  ${EndIf}
  Push "registered"
  Call JournalStep
  ${PausePoint} "registered"

  !insertmacro RegisterUpdateCheckTask

  ${Step} "claim-version"
  Push "claiming"
  Call JournalStep
  Call ClaimVersion
  Push "claimed"
  Call JournalStep
  ${Step} "clean-up"
  Call RemoveSaved

  ${Step} "done"
  ${Say} "installed ${VERSION} in $INSTDIR"
  ${If} $Reboot = 1
    MessageBox MB_OK|MB_ICONINFORMATION "$(MsgRestart)" /SD IDOK
    ${FinishWith} ${EXIT_RESTART_NEEDED} "restart-needed"
  ${Else}
    ${FinishWith} ${EXIT_DONE} "installed"
  ${EndIf}
SectionEnd


; Only a folder of the service's own naming is emptied: "WelkoUpdate", or "WelkoUpdate-" and a
; GUID in braces. $0 is 1 for such a name.
Function IsDownloadFolderName
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrCpy $0 0
  StrLen $R1 $R0
  StrCpy $R2 $R0 13
  ${If} $R0 == "WelkoUpdate"
    StrCpy $0 1
  ${ElseIf} $R1 = 50
  ${AndIf} $R2 == "WelkoUpdate-{"
    StrCpy $R2 $R0 1 49
    ${If} $R2 == "}"
      StrCpy $0 1
      StrCpy $R1 13
      ${DoWhile} $R1 < 49
        StrCpy $R2 $R0 1 $R1
        ${If} $R1 = 21
        ${OrIf} $R1 = 26
        ${OrIf} $R1 = 31
        ${OrIf} $R1 = 36
          ${If} $R2 != "-"
            StrCpy $0 0
          ${EndIf}
        ${Else}
          ; The comparison ignores case, so these cover A-F too.
          StrCpy $R3 0
          ${ForEach} $R4 0 15 + 1
            StrCpy $R5 "0123456789abcdef" 1 $R4
            ${If} $R5 == $R2
              StrCpy $R3 1
            ${EndIf}
          ${Next}
          ${If} $R3 = 0
            StrCpy $0 0
          ${EndIf}
        ${EndIf}
        IntOp $R1 $R1 + 1
      ${Loop}
    ${EndIf}
  ${EndIf}
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

Function Uninstall

  ; The recorded download goes first, through the service, while it is still registered; its
  ; folder is the service's download folder.
  ${Step} "cancel-download"
  ReadRegStr $R0 HKLM "${UPDATER_KEY}" "BitsJobFile"
  nsExec::Exec /TIMEOUT=${CLIENT_TOOL_WAIT_MS} '"$INSTDIR\welko-client.exe" cancel'
  Pop $0
  ${Say} "welko-client cancel: $0"

  !insertmacro RemoveUpdateCheckTask

  ${Step} "stop-service"
  Call StopService
  ${Step} "unregister"
  !insertmacro RunServiceExe "/UnregServer"
  ${If} $0 != "0"
    MessageBox MB_OK|MB_ICONSTOP "$(MsgFailed)" /SD IDOK
    ${QuitWith} ${EXIT_FAILED} "failed"
  ${EndIf}

  ${Step} "remove-files"
  ${If} $R0 != ""
    ${GetParent} $R0 $R1
    ${GetFileName} $R1 $R2
    Push $R2
    Call IsDownloadFolderName
    ${If} $0 = 1
      ${Say} "emptying the download folder $R1"
      RMDir /r /REBOOTOK "$R1"
    ${Else}
      ${Say} "the download folder $R1 is not the service's own: left alone"
    ${EndIf}
  ${EndIf}

  ; A ".old" copy is what an upgrade renamed aside while its program ran.
  Delete /REBOOTOK "$INSTDIR\WelkoUpdate.exe"
  Delete /REBOOTOK "$INSTDIR\WelkoUpdate.exe.old"
  Delete /REBOOTOK "$INSTDIR\welko-client.exe"
  Delete /REBOOTOK "$INSTDIR\welko-client.exe.old"
  Delete /REBOOTOK "$INSTDIR\debug.log"
  !include "${CLIENT_UNINSTALL_LIST}"
  RMDir /r "$INSTDIR\${SAVED_DIR}"

  DeleteRegValue HKLM "${CLIENT_KEY}" "WelkoPath"
  DeleteRegKey /ifempty HKLM "${CLIENT_KEY}"
  DeleteRegKey HKLM "${ARP_KEY}"

  ; Run in place (_?=), the uninstaller is itself in use: its own removal at the next restart
  ; leaves nothing of the product working, so it does not make the run one that needs a restart.
  ${Step} "done"
  ${If} ${RebootFlag}
    StrCpy $Reboot 1
  ${EndIf}
  Delete /REBOOTOK "$INSTDIR\Uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  ${If} $Reboot = 1
    ${Say} "some files are in use: they are removed at the next restart"
    ${FinishWith} ${EXIT_RESTART_NEEDED} "restart-needed"
  ${Else}
    ${If} ${FileExists} "$INSTDIR\Uninstall.exe"
      ${Say} "Uninstall.exe itself is in use: it and its folder are removed at the next restart"
    ${EndIf}
    ${Say} "uninstalled"
    ${FinishWith} ${EXIT_DONE} "uninstalled"
  ${EndIf}
FunctionEnd
