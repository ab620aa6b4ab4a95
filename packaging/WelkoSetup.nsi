; The setup of the Welko client with its machine-wide update service.
;
; makensis -DVERSION=6.1.0.129 -DCLIENT_EXE=WelkoPhone.exe -DSERVICE_EXE=FILE -DCLIENT_TOOL_EXE=FILE
;          -DCLIENT_INSTALL_LIST=FILE -DCLIENT_UNINSTALL_LIST=FILE -DOUTFILE=FILE [-DSIGN_COMMAND=CMD]
;          WelkoSetup.nsi
;
; (packaging/make-setup.sh makes the two lists from the client's folder and signs what it packs.)
;
;   VERSION                the client's version (four parts); also the setup's own file version,
;                          which the service compares with the installed client's before it runs it
;   CLIENT_EXE             the client application's main program, which "WelkoPath" names
;   SERVICE_EXE            WelkoUpdate.exe; CLIENT_TOOL_EXE welko-client.exe
;   CLIENT_INSTALL_LIST    an include that places every file of the client's folder: CreateDirectory
;                          and PlaceFile lines
;   CLIENT_UNINSTALL_LIST  an include with the Delete and RMDir lines of the same files
;   SIGN_COMMAND           signs the file "%1" in place; run on the uninstaller before it is packed
;
; Switches: /S (NSIS's own) and /QUIET show nothing; /SILENT shows progress and asks nothing;
; /LANG=<tag> picks the setup's language when it has it (en, de, fr), else English. /D=<folder>
; (NSIS's own, last) installs elsewhere. Exit codes are the EXIT_ values below; the administrator's
; guide lists them. Every step goes to %TEMP%\WelkoSetup.log as well.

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
!define CLIENT_KEY "Software\Welko\Phone"
!define UPDATER_KEY "Software\Welko\Updater"

; Exit codes. 1 and 2 are NSIS's own (cancelled by the user, aborted).
!define EXIT_DONE 0
!define EXIT_NOT_ADMIN 3
!define EXIT_NEWER_INSTALLED 4
; Done, but a file was in use: its replacement or removal waits for the next restart.
!define EXIT_FILES_IN_USE 5
; The service could not be registered (or unregistered); nothing was there to go back to.
!define EXIT_REGISTRATION_FAILED 6
; The upgrade failed after the service was stopped; the previous files are back and registered.
!define EXIT_ROLLED_BACK 7
; The upgrade failed and the previous version could not be registered again either.
!define EXIT_ROLLBACK_FAILED 8

; Bounds of every wait, in milliseconds.
!define SERVICE_STOP_WAIT_MS 30000
!define PROCESS_EXIT_WAIT_MS 30000
!define REGISTRATION_WAIT_MS 120000
!define CLIENT_TOOL_WAIT_MS 60000

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!ifdef SIGN_COMMAND
  !uninstfinalize '${SIGN_COMMAND}'
!endif

Page directory SkipWhenProgressOnly
Page instfiles
UninstPage instfiles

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

Var LogHandle
Var ProgressOnly
Var Upgrade
Var PreviousWelkoPath
Var Reboot
Var WriteFailed

; One line to the details window and to the setup's log.
!macro Say TEXT
  DetailPrint "${TEXT}"
  ${If} $LogHandle != ""
    FileWriteUTF16LE $LogHandle "${TEXT}$\r$\n"
  ${EndIf}
!macroend
!define Say "!insertmacro Say"

; The log is appended to, so that an upgrade's run and the rollback's stay side by side.
!macro OpenLog
  ClearErrors
  FileOpen $LogHandle "$TEMP\WelkoSetup.log" a
  ${If} ${Errors}
    StrCpy $LogHandle ""
  ${Else}
    FileSeek $LogHandle 0 END
  ${EndIf}
!macroend

; The end of a run that succeeded: a window, when one is shown, stays on its last page until the
; user closes it (with /SILENT it closes by itself).
!macro FinishWith CODE
  ${Say} "exit code ${CODE}"
  ${If} $LogHandle != ""
    FileClose $LogHandle
    StrCpy $LogHandle ""
  ${EndIf}
  SetErrorLevel ${CODE}
!macroend
!define FinishWith "!insertmacro FinishWith"

!macro QuitWith CODE
  ${Say} "exit code ${CODE}"
  ${If} $LogHandle != ""
    FileClose $LogHandle
    StrCpy $LogHandle ""
  ${EndIf}
  SetErrorLevel ${CODE}
  Quit
!macroend
!define QuitWith "!insertmacro QuitWith"

!macro RequireAdmin
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "$(MsgNotAdmin)" /SD IDOK
    ${Say} "not an administrator ($0)"
    ${QuitWith} ${EXIT_NOT_ADMIN}
  ${EndIf}
!macroend

; The service's switches are read here; NSIS reads /S and /D itself.
!macro ReadSwitches
  ${GetParameters} $R0
  StrCpy $ProgressOnly 0
  ClearErrors
  ${GetOptions} $R0 "/QUIET" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SILENT" $R1
  ${IfNot} ${Errors}
    StrCpy $ProgressOnly 1
    SetAutoClose true
  ${EndIf}
  ; A tag's language part decides ("de-AT" is German); anything unknown is English.
  StrCpy $LANGUAGE ${LANG_ENGLISH}
  ClearErrors
  ${GetOptions} $R0 "/LANG=" $R1
  ${IfNot} ${Errors}
    StrCpy $R2 $R1 2
    ${If} $R2 == "de"
      StrCpy $LANGUAGE ${LANG_GERMAN}
    ${ElseIf} $R2 == "fr"
      StrCpy $LANGUAGE ${LANG_FRENCH}
    ${EndIf}
  ${EndIf}
  ${Say} "language $LANGUAGE"
!macroend

; Stops the service through the service control manager and waits, each wait bounded, for it to
; report STOPPED and for its process to end. Every handle is closed before it returns, because a
; handle held to the service keeps it from being changed or deleted. $0 is "stopped", "absent" or
; "timeout".
!macro StopServiceFunction PREFIX
Function ${PREFIX}StopService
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
!macroend
!insertmacro StopServiceFunction ""
!insertmacro StopServiceFunction "un."

; Runs "$INSTDIR\WelkoUpdate.exe ARGUMENTS", bounded; $0 is its exit code, or "error"/"timeout".
!macro RunServiceExe ARGUMENTS
  nsExec::Exec /TIMEOUT=${REGISTRATION_WAIT_MS} '"$INSTDIR\WelkoUpdate.exe" ${ARGUMENTS}'
  Pop $0
  ${Say} "WelkoUpdate.exe ${ARGUMENTS}: $0"
!macroend

; Writes one file of the payload as INSTDIR\NAME. Each is unpacked beside its place first and then
; moved in, so that one still in use (held open without sharing, or the program of a process that
; did not end and cannot be renamed aside) is replaced at the next restart instead: the move is
; scheduled and $Reboot set. Any other failure sets $WriteFailed.
!macro PlaceFile NAME SOURCE
  ; Tried first, because File itself would ask Abort/Retry/Ignore in a window, and an abort there
  ; would leave the half-replaced files without the rollback.
  ; Testing the error flag clears it, so each test's answer is kept.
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
  ${Else}
    ClearErrors
    ${If} ${FileExists} "$INSTDIR\${NAME}"
      Delete "$INSTDIR\${NAME}"
    ${EndIf}
    ${If} ${Errors}
      ; The program of a running process cannot be deleted but can be renamed (the client tool
      ; that follows this very setup, say): the new file takes its place now and the old copy
      ; goes at the next restart. A file held open without sharing cannot be renamed either.
      ClearErrors
      Delete "$INSTDIR\${NAME}.old"
      ClearErrors
      Rename "$INSTDIR\${NAME}" "$INSTDIR\${NAME}.old"
      ${IfNot} ${Errors}
        ${Say} "${NAME} is running: replaced now, its old copy is removed at the next restart"
        Delete /REBOOTOK "$INSTDIR\${NAME}.old"
        ClearErrors
        Rename "$INSTDIR\${NAME}.new" "$INSTDIR\${NAME}"
      ${Else}
        ${Say} "${NAME} is in use: it is replaced at the next restart"
        ClearErrors
        Rename /REBOOTOK "$INSTDIR\${NAME}.new" "$INSTDIR\${NAME}"
        StrCpy $Reboot 1
      ${EndIf}
    ${Else}
      Rename "$INSTDIR\${NAME}.new" "$INSTDIR\${NAME}"
    ${EndIf}
    ${If} ${Errors}
      ${Say} "could not put ${NAME} in place"
      StrCpy $WriteFailed 1
    ${EndIf}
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

Function SkipWhenProgressOnly
  ${If} $ProgressOnly = 1
    Abort
  ${EndIf}
FunctionEnd

Function .onInit
  SetRegView 32
  !insertmacro OpenLog
  ${Say} "${PRODUCT} setup ${VERSION}: $CMDLINE"
  !insertmacro ReadSwitches
  !insertmacro RequireAdmin
  ReadRegStr $R0 HKLM "${ARP_KEY}" "DisplayVersion"
  ${If} $R0 != ""
    ${VersionCompare} $R0 "${VERSION}" $R1
    ${If} $R1 = 1
      MessageBox MB_OK|MB_ICONSTOP "$(MsgNewer) $R0" /SD IDOK
      ${Say} "version $R0 is installed, newer than ${VERSION}"
      ${QuitWith} ${EXIT_NEWER_INSTALLED}
    ${EndIf}
    ${Say} "installed: $R0"
  ${EndIf}
FunctionEnd

; Puts the files of the run before back, registers them again and ends the setup.
Function RollBack
  ${Say} "putting the previous version back"
  ClearErrors
  CopyFiles /SILENT "$PLUGINSDIR\previous\*.*" "$INSTDIR"
  ${If} ${Errors}
    ${Say} "some previous files could not be put back"
  ${EndIf}
  ${If} $PreviousWelkoPath != ""
    WriteRegStr HKLM "${CLIENT_KEY}" "WelkoPath" $PreviousWelkoPath
  ${EndIf}
  !insertmacro RunServiceExe "/Service"
  ${If} $0 != "0"
    MessageBox MB_OK|MB_ICONSTOP "$(MsgFailed)" /SD IDOK
    ${QuitWith} ${EXIT_ROLLBACK_FAILED}
  ${EndIf}
  MessageBox MB_OK|MB_ICONEXCLAMATION "$(MsgRolledBack)" /SD IDOK
  ${QuitWith} ${EXIT_ROLLED_BACK}
FunctionEnd

Section "Install"
  SetRegView 32
  SetOutPath "$INSTDIR"
  StrCpy $Upgrade 0
  StrCpy $Reboot 0
  ${If} ${FileExists} "$INSTDIR\WelkoUpdate.exe"
    StrCpy $Upgrade 1
  ${EndIf}
  ReadRegStr $PreviousWelkoPath HKLM "${CLIENT_KEY}" "WelkoPath"

  ; The setup may have been started by the very service it replaces: that process must end before
  ; its file can be written. COM starts the new one on demand; the setup never does.
  Call StopService
  ${If} $0 == "timeout"
    ${Say} "the service did not stop within the wait; its files are replaced at the next restart"
  ${EndIf}

  ${If} $Upgrade = 1
    InitPluginsDir
    CreateDirectory "$PLUGINSDIR\previous"
    ClearErrors
    CopyFiles /SILENT "$INSTDIR\*.*" "$PLUGINSDIR\previous"
    ${If} ${Errors}
      ${Say} "the previous files could not be saved; nothing was changed"
      ${QuitWith} ${EXIT_ROLLED_BACK}
    ${EndIf}
    ${Say} "previous files saved for a rollback"
  ${EndIf}

  StrCpy $WriteFailed 0
  !insertmacro PlaceFile "WelkoUpdate.exe" "${SERVICE_EXE}"
  !insertmacro PlaceFile "welko-client.exe" "${CLIENT_TOOL_EXE}"
  !include "${CLIENT_INSTALL_LIST}"
  ${If} $WriteFailed = 1
    ${Say} "the files could not be written"
    ${If} $Upgrade = 1
      Call RollBack
    ${EndIf}
    ${QuitWith} ${EXIT_REGISTRATION_FAILED}
  ${EndIf}
  ; Only a replacement that waits counts: an old copy removed at the restart leaves nothing to do.
  ${If} $Reboot = 1
    ${Say} "a file is in use: its replacement is scheduled for the next restart"
  ${EndIf}

  WriteRegStr HKLM "${CLIENT_KEY}" "WelkoPath" "$INSTDIR\${CLIENT_EXE}"

  ; In place when the service exists: settings (LogLevel, LogPath) and the download record under
  ; ${UPDATER_KEY} are not touched.
  !insertmacro RunServiceExe "/Service"
  ${If} $0 != "0"
    ${If} $Upgrade = 1
      Call RollBack
    ${EndIf}
    MessageBox MB_OK|MB_ICONSTOP "$(MsgFailed)" /SD IDOK
    ${QuitWith} ${EXIT_REGISTRATION_FAILED}
  ${EndIf}

  !insertmacro RegisterUpdateCheckTask

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${ARP_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${ARP_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${ARP_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${ARP_KEY}" "DisplayIcon" "$INSTDIR\${CLIENT_EXE}"
  WriteRegStr HKLM "${ARP_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${ARP_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${ARP_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${ARP_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${ARP_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${ARP_KEY}" "EstimatedSize" "$0"

  ${Say} "installed ${VERSION} in $INSTDIR"
  ${If} $Reboot = 1
    MessageBox MB_OK|MB_ICONINFORMATION "$(MsgRestart)" /SD IDOK
    ${FinishWith} ${EXIT_FILES_IN_USE}
  ${Else}
    ${FinishWith} ${EXIT_DONE}
  ${EndIf}
SectionEnd

Function un.onInit
  SetRegView 32
  !insertmacro OpenLog
  ${Say} "${PRODUCT} uninstall ${VERSION}: $CMDLINE"
  !insertmacro ReadSwitches
  !insertmacro RequireAdmin
FunctionEnd

Section "Uninstall"
  SetRegView 32
  StrCpy $Reboot 0

  ; The recorded download goes first, through the service, while it is still registered; its
  ; folder is the service's download folder.
  ReadRegStr $R0 HKLM "${UPDATER_KEY}" "BitsJobFile"
  nsExec::Exec /TIMEOUT=${CLIENT_TOOL_WAIT_MS} '"$INSTDIR\welko-client.exe" cancel'
  Pop $0
  ${Say} "welko-client cancel: $0"

  !insertmacro RemoveUpdateCheckTask

  Call un.StopService
  !insertmacro RunServiceExe "/UnregServer"
  ${If} $0 != "0"
    MessageBox MB_OK|MB_ICONSTOP "$(MsgFailed)" /SD IDOK
    ${QuitWith} ${EXIT_REGISTRATION_FAILED}
  ${EndIf}

  ; Only a folder of the service's own naming is emptied, whatever the record says.
  ${If} $R0 != ""
    ${GetParent} $R0 $R1
    ${GetFileName} $R1 $R2
    StrCpy $R3 $R2 12
    ${If} $R2 == "WelkoUpdate"
    ${OrIf} $R3 == "WelkoUpdate-"
      ${Say} "emptying the download folder $R1"
      Delete /REBOOTOK "$R1\*.*"
      RMDir /REBOOTOK "$R1"
    ${EndIf}
  ${EndIf}

  ; A ".old" copy is what an upgrade renamed aside while its program ran.
  Delete /REBOOTOK "$INSTDIR\WelkoUpdate.exe"
  Delete /REBOOTOK "$INSTDIR\WelkoUpdate.exe.old"
  Delete /REBOOTOK "$INSTDIR\welko-client.exe"
  Delete /REBOOTOK "$INSTDIR\welko-client.exe.old"
  Delete /REBOOTOK "$INSTDIR\debug.log"
  !include "${CLIENT_UNINSTALL_LIST}"
  Delete /REBOOTOK "$INSTDIR\Uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"

  DeleteRegValue HKLM "${CLIENT_KEY}" "WelkoPath"
  DeleteRegKey /ifempty HKLM "${CLIENT_KEY}"
  DeleteRegKey HKLM "${ARP_KEY}"

  ${If} ${RebootFlag}
    ${Say} "some files are in use: they are removed at the next restart"
    ${FinishWith} ${EXIT_FILES_IN_USE}
  ${Else}
    ${Say} "uninstalled"
    ${FinishWith} ${EXIT_DONE}
  ${EndIf}
SectionEnd
