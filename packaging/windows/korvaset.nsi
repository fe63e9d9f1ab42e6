; Korvaset's NSIS installer: a per-user install (no elevation) into %LOCALAPPDATA%\Programs\Korvaset,
; in Turkish, with the switches the shell's updater hands over.
;
; Built by cmake/windows.cmake (the tests build installers of their own from the same script):
;   makensis -INPUTCHARSET UTF8 -DVERSION=0.2.0 -DVERSION_NUMERIC=0.2.0.0 -DPROGRAM=korvaset.exe
;            -DICON=icon.ico -DOUTFILE=Korvaset-0.2.0-setup.exe -DRUNTIME_DOWNLOAD_URL=https://…
;            [-DWAIT_SECONDS=30] [-DSIGN_COMMAND=command] [-DGUARD=korvaset-update-guard.exe]
;            korvaset.nsi
; GUARD: the update guard, installed beside the program; the shell starts a copy of it at each
; update to watch the new version's first start (the tests' own packages may leave it out).
;
; Command line. The installer's own switches come first; everything after /ARGS belongs to the
; shell and is handed to it, as the shell quoted it, when the installer starts it again.
;   /S         silent: no window, no question
;   /P         passive: only the progress page, no questions; closes when done
;   /UPDATE    update the existing installation in its folder, keeping the desktop shortcut choice
;   /R         start Korvaset when done, with the arguments after /ARGS
;   /ARGS …    the shell's arguments (Windows command-line quoting, "/" quoted too)
;   /D=folder  the install folder of a first install (the NSIS switch; it must come last)
; Uninstaller: /S silent; /REMOVEDATA also deletes the web view data (sign-in, storage, cache),
; which every other uninstall and every update leave alone.
;
; Replacing files. The new files are written beside the installed ones, into the installer's own
; folder update\next, and each takes its place with one rename (MoveFileEx, replacing, written
; through): whenever the installer is ended, korvaset.exe is a whole program, the old or the new.
; Before the program is replaced, a copy of the installed one and its version go to
; update\previous (korvaset.exe, version.txt), so that the version that ran before can be put
; back if the new one fails; the next update replaces that copy, an uninstall removes it.

Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef WAIT_SECONDS
  !define WAIT_SECONDS 30
!endif
!define /math WAIT_TICKS ${WAIT_SECONDS} * 4
!define PRODUCT_NAME "Korvaset"
!define COMPANY "korvaset"
!define IDENTIFIER "com.korvaset.masaustu"
!define PROGRAM_FILE "korvaset.exe"
!define GUARD_FILE "korvaset-update-guard.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"
; Where the installed Evergreen WebView2 runtime registers itself (value "pv": its version).
!define RUNTIME_CLIENT "SOFTWARE\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
; The shell keeps its web view data here; only an uninstall that is asked to removes it.
!define USER_DATA "$LOCALAPPDATA\${IDENTIFIER}"
; The installer's own folder in the install folder: files on their way in (next) and the
; program an update replaced (previous).
!define UPDATE_DIR "$INSTDIR\update"
!define NEXT_DIR "${UPDATE_DIR}\next"
!define PREVIOUS_DIR "${UPDATE_DIR}\previous"
; MoveFileEx: MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
!define MOVE_REPLACING 9

!ifdef SIGN_COMMAND
  ; makensis stops when signing fails.
  !uninstfinalize '${SIGN_COMMAND} "%1"' = 0
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

Name "${PRODUCT_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT_NAME} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

Var Silent      ; 1: /S among the installer's own switches
Var Passive     ; 1: /P
Var Update      ; 1: /UPDATE
Var Relaunch    ; 1: /R
Var Existing    ; 1: an installation is registered and its program is there

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipUnlessAsking
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenUpdating
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenUpdating
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_PAGE_CUSTOMFUNCTION_SHOW ProgressShown
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFinish
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartShell
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Turkish"

VIProductVersion "${VERSION_NUMERIC}"
VIFileVersion "${VERSION_NUMERIC}"
VIAddVersionKey /LANG=${LANG_TURKISH} "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=${LANG_TURKISH} "FileDescription" "${PRODUCT_NAME} Kurulumu"
VIAddVersionKey /LANG=${LANG_TURKISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_TURKISH} "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=${LANG_TURKISH} "ProductVersion" "${VERSION}"

LangString RuntimeMissingAsk ${LANG_TURKISH} "Korvaset'in çalışması için gereken Microsoft Edge WebView2 çalışma ortamı bu bilgisayarda kurulu değil.$\r$\n$\r$\nKurulum sürecek; Korvaset'i çalışma ortamını kurduktan sonra açabilirsiniz. İndirme sayfası:$\r$\n${RUNTIME_DOWNLOAD_URL}$\r$\n$\r$\nİndirme sayfası şimdi açılsın mı?"
LangString RuntimeMissingTell ${LANG_TURKISH} "Korvaset'in çalışması için gereken Microsoft Edge WebView2 çalışma ortamı bu bilgisayarda kurulu değil.$\r$\n$\r$\nÇalışma ortamını şu sayfadan indirip kurabilirsiniz:$\r$\n${RUNTIME_DOWNLOAD_URL}"
LangString Waiting ${LANG_TURKISH} "Korvaset'in kapanması bekleniyor…"
LangString StillRunningAsk ${LANG_TURKISH} "Korvaset hâlâ açık, bu yüzden dosyaları değiştirilemiyor.$\r$\n$\r$\nKorvaset'i kapatıp Yeniden Dene'ye basın. İptal, hiçbir dosyayı değiştirmeden çıkar."
LangString StillRunningTell ${LANG_TURKISH} "Korvaset ${WAIT_SECONDS} saniye içinde kapanmadığı için güncelleme yapılamadı. Hiçbir dosya değiştirilmedi.$\r$\n$\r$\nKorvaset'i kapatıp kurulumu yeniden başlatın."
LangString NotReplaced ${LANG_TURKISH} "Korvaset'in dosyası değiştirilemedi; kurulum hiçbir şeyi değiştirmeden durdu."
LangString DesktopShortcut ${LANG_TURKISH} "Masaüstü kısayolu"
LangString UserData ${LANG_TURKISH} "Kullanıcı verileri (oturum, site verileri, önbellek)"

; ---- the installer's own switches ---------------------------------------------------------------

; Reads the switches that come before /ARGS. The NSIS runtime looks for /S in the whole command
; line, so a shell argument such as "/S x" would make an update silent; the installer therefore
; decides silence itself, from its own switches only.
Function ReadSwitches
  StrCpy $Silent 0
  StrCpy $Passive 0
  StrCpy $Update 0
  StrCpy $Relaunch 0
  ${GetParameters} $0
  StrCpy $0 "$0 "
  StrCpy $1 ""   ; the switch being read
  StrCpy $2 0    ; position in $0
  ${Do}
    StrCpy $3 $0 1 $2
    ${If} $3 == ""
      ${Break}
    ${EndIf}
    IntOp $2 $2 + 1
    ${If} $3 != " "
    ${AndIf} $3 != "$\t"
      StrCpy $1 "$1$3"
      ${Continue}
    ${EndIf}
    ${If} $1 == "/ARGS"
      ${Break}
    ${ElseIf} $1 == "/S"
      StrCpy $Silent 1
    ${ElseIf} $1 == "/P"
      StrCpy $Passive 1
    ${ElseIf} $1 == "/UPDATE"
      StrCpy $Update 1
    ${ElseIf} $1 == "/R"
      StrCpy $Relaunch 1
    ${EndIf}
    StrCpy $1 ""
  ${Loop}
FunctionEnd


; ---- pages -------------------------------------------------------------------------------------

Function SkipUnlessAsking
  ${If} $Passive == 1
  ${OrIf} $Update == 1
    Abort
  ${EndIf}
FunctionEnd

Function SkipWhenUpdating
  ${If} $Passive == 1
    Abort
  ${EndIf}
  ${If} $Update == 1
  ${AndIf} $Existing == 1
    Abort
  ${EndIf}
FunctionEnd

Function ProgressShown
  ${If} $Passive == 1
    ; Progress only: nothing to answer, nothing to cancel halfway.
    GetDlgItem $0 $HWNDPARENT 2
    EnableWindow $0 0
  ${EndIf}
FunctionEnd

Function SkipFinish
  ${If} $Passive == 1
  ${OrIf} $Relaunch == 1
    Abort
  ${EndIf}
FunctionEnd

; ---- the WebView2 runtime ----------------------------------------------------------------------

; $0 = 1 when a runtime is registered per machine (64-bit or 32-bit registry view) or per user.
Function RuntimeRegistered
  StrCpy $0 0
  SetRegView 64
  ReadRegStr $1 HKLM "${RUNTIME_CLIENT}" "pv"
  Call IsRuntimeVersion
  SetRegView 32
  ReadRegStr $1 HKLM "${RUNTIME_CLIENT}" "pv"
  Call IsRuntimeVersion
  SetRegView 64
  ReadRegStr $1 HKCU "${RUNTIME_CLIENT}" "pv"
  Call IsRuntimeVersion
  SetRegView default
FunctionEnd

; An uninstalled runtime leaves "0.0.0.0" (or nothing) behind.
Function IsRuntimeVersion
  ${If} $1 != ""
  ${AndIf} $1 != "0.0.0.0"
    StrCpy $0 1
  ${EndIf}
FunctionEnd

Function RuntimeCheck
  Call RuntimeRegistered
  ${If} $0 == 1
  ${OrIf} $Silent == 1
    Return
  ${EndIf}
  ${If} $Passive == 1
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(RuntimeMissingTell)"
  ${Else}
    MessageBox MB_YESNO|MB_ICONEXCLAMATION "$(RuntimeMissingAsk)" IDNO +2
    ExecShell "open" "${RUNTIME_DOWNLOAD_URL}"
  ${EndIf}
FunctionEnd

; ---- the running shell -------------------------------------------------------------------------

; Waits, at most WAIT_SECONDS at a time, until no process runs the installed program: Windows
; refuses to open a running program's file for writing. $0 = "ok", or "busy" when it did not end
; (after asking whether to wait again where the user can be asked).
!macro WAIT_FOR_SHELL un
Function ${un}WaitForShell
  StrCpy $0 "ok"
  ${IfNot} ${FileExists} "$INSTDIR\${PROGRAM_FILE}"
    Return
  ${EndIf}
  DetailPrint "$(Waiting)"
  ${Do}
    StrCpy $1 0
    ${Do}
      ; GENERIC_WRITE, no sharing, OPEN_EXISTING
      System::Call 'kernel32::CreateFileW(w "$INSTDIR\${PROGRAM_FILE}", i 0x40000000, i 0, p 0, i 3, i 0, p 0) p .r2 ?e'
      Pop $3
      ${If} $2 P<> -1
        System::Call 'kernel32::CloseHandle(p r2)'
        Return
      ${EndIf}
      ; Only a sharing violation means "still running"; any other refusal is the file step's.
      ${If} $3 <> 32
        Return
      ${EndIf}
      Sleep 250
      IntOp $1 $1 + 1
    ${LoopWhile} $1 < ${WAIT_TICKS}
    StrCpy $0 "busy"
    ${If} ${Silent}
    ${OrIf} $Passive == 1
      Return
    ${EndIf}
    ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunningAsk)" IDRETRY`
      Return
    ${EndIf}
    StrCpy $0 "ok"
  ${Loop}
FunctionEnd
!macroend
!insertmacro WAIT_FOR_SHELL ""
!insertmacro WAIT_FOR_SHELL "un."

; Ends the install before anything is replaced: quietly with exit code 2 when nobody can be asked.
!macro GIVE_UP text
  DetailPrint "${text}"
  ${If} $Passive == 1
    MessageBox MB_OK|MB_ICONSTOP "${text}"
    SetErrorLevel 2
    Quit
  ${EndIf}
  Abort "${text}"
!macroend

; Test packages only (-DTEST_STOPS): the installer stops for good at the point named by the
; environment variable KORVASET_TEST_INSTALLER_STOP, after creating the file named by
; KORVASET_TEST_INSTALLER_MARK, so that a test can end it exactly there. Nothing in other builds.
!macro STOP_POINT name
  !ifdef TEST_STOPS
    Push $R9
    ReadEnvStr $R9 KORVASET_TEST_INSTALLER_STOP
    ${If} $R9 == "${name}"
      ReadEnvStr $R9 KORVASET_TEST_INSTALLER_MARK
      FileOpen $R9 $R9 w
      FileClose $R9
      Sleep 600000
    ${EndIf}
    Pop $R9
  !endif
!macroend

; ---- starting the shell ------------------------------------------------------------------------

; Starts the installed program with the shell's part of the installer's command line: what follows
; /ARGS, exactly as the shell quoted it, so that the program's own command-line parsing gives
; back the arguments the shell had. It is read from the process's command line rather than from
; $CMDLINE, which NSIS cuts at 1024 characters.
Function StartShell
  StrCpy $5 0   ; where the shell's arguments begin, or 0
  System::Call 'kernel32::GetCommandLineW() p .r0'
  ${Do}
    System::Call 'shlwapi::StrStrIW(p r0, w " /ARGS") p .r1'
    ${If} $1 P= 0
      ${Break}
    ${EndIf}
    IntPtrOp $1 $1 + 12
    System::Call '*$1(&i2 .r2)'
    ${If} $2 = 0
    ${OrIf} $2 = 32
    ${OrIf} $2 = 9
      ${Do}
        ${If} $2 <> 32
        ${AndIf} $2 <> 9
          ${Break}
        ${EndIf}
        IntPtrOp $1 $1 + 2
        System::Call '*$1(&i2 .r2)'
      ${Loop}
      ${If} $2 <> 0
        StrCpy $5 $1
      ${EndIf}
      ${Break}
    ${EndIf}
    StrCpy $0 $1
  ${Loop}

  StrCpy $6 '"$INSTDIR\${PROGRAM_FILE}"'
  StrLen $7 $6
  StrCpy $8 0
  ${If} $5 P<> 0
    System::Call 'kernel32::lstrlenW(p r5) i .r8'
  ${EndIf}
  IntOp $9 $7 + $8
  IntOp $9 $9 + 2
  IntOp $9 $9 * 2
  System::Alloc $9
  Pop $9
  System::Call 'kernel32::lstrcpyW(p r9, w r6)'
  ${If} $5 P<> 0
    System::Call 'kernel32::lstrcatW(p r9, w " ")'
    System::Call 'kernel32::lstrcatW(p r9, p r5)'
  ${EndIf}
  ; STARTUPINFOW (104 bytes, cb first) and PROCESS_INFORMATION (24 bytes)
  System::Alloc 104
  Pop $1
  System::Call '*$1(i 104)'
  System::Alloc 24
  Pop $2
  System::Call 'kernel32::CreateProcessW(p 0, p r9, p 0, p 0, i 0, i 0, p 0, w "$INSTDIR", p r1, p r2) i .r3'
  ${If} $3 <> 0
    System::Call '*$2(p .r3, p .r4)'
    System::Call 'kernel32::CloseHandle(p r3)'
    System::Call 'kernel32::CloseHandle(p r4)'
  ${EndIf}
  System::Free $1
  System::Free $2
  System::Free $9
FunctionEnd

Function .onInstSuccess
  ${If} $Relaunch == 1
    Call StartShell
  ${EndIf}
FunctionEnd

; ---- replacing files ---------------------------------------------------------------------------

; Pop: a file. Its data reach the disk before a rename makes it the installed one.
Function Flush
  Exch $1
  Push $2
  ; GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING
  System::Call 'kernel32::CreateFileW(w r1, i 0x40000000, i 1, p 0, i 3, i 0, p 0) p .r2'
  ${If} $2 P<> -1
    System::Call 'kernel32::FlushFileBuffers(p r2)'
    System::Call 'kernel32::CloseHandle(p r2)'
  ${EndIf}
  Pop $2
  Pop $1
FunctionEnd

; Pop: the destination, then the source. One rename that replaces the destination: nobody sees
; it half done. $0 = "ok" or "failed".
Function Switch
  Exch $2   ; destination
  Exch
  Exch $1   ; source
  System::Call 'kernel32::MoveFileExW(w r1, w r2, i ${MOVE_REPLACING}) i .r0'
  ${If} $0 <> 0
    StrCpy $0 "ok"
  ${Else}
    StrCpy $0 "failed"
  ${EndIf}
  Pop $1
  Pop $2
FunctionEnd

; A copy of the installed program and its version in update\previous, made whole in
; update\previous.new first: update\previous is either the last complete copy or none, never a
; part of one. $0 = "ok" or "failed".
Function KeepPrevious
  Push $1
  RMDir /r "${PREVIOUS_DIR}.new"
  CreateDirectory "${PREVIOUS_DIR}.new"
  System::Call 'kernel32::CopyFileW(w "$INSTDIR\${PROGRAM_FILE}", w "${PREVIOUS_DIR}.new\${PROGRAM_FILE}", i 0) i .r0'
  ${If} $0 = 0
    StrCpy $0 "failed"
    Pop $1
    Return
  ${EndIf}
  Push "${PREVIOUS_DIR}.new\${PROGRAM_FILE}"
  Call Flush
  ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  FileOpen $0 "${PREVIOUS_DIR}.new\version.txt" w
  FileWrite $0 $1
  FileClose $0
  Push "${PREVIOUS_DIR}.new\version.txt"
  Call Flush
  !insertmacro STOP_POINT "keeping"
  RMDir /r "${PREVIOUS_DIR}"
  System::Call 'kernel32::MoveFileExW(w "${PREVIOUS_DIR}.new", w "${PREVIOUS_DIR}", i 8) i .r0'
  ${If} $0 = 0
    StrCpy $0 "failed"
  ${Else}
    StrCpy $0 "ok"
  ${EndIf}
  Pop $1
FunctionEnd

; ---- install -----------------------------------------------------------------------------------

Section "!${PRODUCT_NAME}" SecProgram
  SectionIn RO
  Call WaitForShell
  ${If} $0 != "ok"
    !insertmacro GIVE_UP "$(StillRunningTell)"
  ${EndIf}
  !insertmacro STOP_POINT "waited"

  SetOutPath "$INSTDIR"
  ; The new program first, where nothing runs it: if it cannot be written or put in place,
  ; nothing has been changed.
  RMDir /r "${NEXT_DIR}"
  CreateDirectory "${NEXT_DIR}"
  ClearErrors
  File "/oname=${NEXT_DIR}\${PROGRAM_FILE}" "${PROGRAM}"
  ${If} ${Errors}
    !insertmacro GIVE_UP "$(NotReplaced)"
  ${EndIf}
  Push "${NEXT_DIR}\${PROGRAM_FILE}"
  Call Flush
  !ifdef GUARD
    ClearErrors
    File "/oname=${NEXT_DIR}\${GUARD_FILE}" "${GUARD}"
    ${If} ${Errors}
      !insertmacro GIVE_UP "$(NotReplaced)"
    ${EndIf}
    Push "${NEXT_DIR}\${GUARD_FILE}"
    Call Flush
  !endif
  !insertmacro STOP_POINT "staged"

  ${If} ${FileExists} "$INSTDIR\${PROGRAM_FILE}"
    Call KeepPrevious
    ${If} $0 != "ok"
      !insertmacro GIVE_UP "$(NotReplaced)"
    ${EndIf}
  ${EndIf}
  !insertmacro STOP_POINT "kept"

  Push "${NEXT_DIR}\${PROGRAM_FILE}"
  Push "$INSTDIR\${PROGRAM_FILE}"
  Call Switch
  ${If} $0 != "ok"
    !insertmacro GIVE_UP "$(NotReplaced)"
  ${EndIf}
  !insertmacro STOP_POINT "switched"

  ; The update guard after the program: what runs at an update is a copy of it elsewhere, so
  ; the installed one is free to be replaced.
  !ifdef GUARD
    Push "${NEXT_DIR}\${GUARD_FILE}"
    Push "$INSTDIR\${GUARD_FILE}"
    Call Switch
  !endif

  ; The uninstaller the same way; the program does not need it to start.
  WriteUninstaller "${NEXT_DIR}\uninstall.exe"
  Push "${NEXT_DIR}\uninstall.exe"
  Call Flush
  Push "${NEXT_DIR}\uninstall.exe"
  Push "$INSTDIR\uninstall.exe"
  Call Switch
  RMDir "${NEXT_DIR}"
  RMDir "${UPDATE_DIR}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\${PROGRAM_FILE}"
  !insertmacro STOP_POINT "uninstaller"
SectionEnd

Section "$(DesktopShortcut)" SecDesktop
  CreateShortcut "$DESKTOP\${PRODUCT_NAME}.lnk" "$INSTDIR\${PROGRAM_FILE}"
SectionEnd

Section "-registration"
  ${IfNot} ${SectionIsSelected} ${SecDesktop}
    Delete "$DESKTOP\${PRODUCT_NAME}.lnk"
  ${EndIf}
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM_FILE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  !insertmacro STOP_POINT "registered"
SectionEnd

; ---- uninstall ---------------------------------------------------------------------------------


Section "un.!${PRODUCT_NAME}" SecUnProgram
  SectionIn RO
  Call un.WaitForShell
  ${If} $0 != "ok"
    Abort "$(StillRunningTell)"
  ${EndIf}
  ClearErrors
  Delete "$INSTDIR\${PROGRAM_FILE}"
  ${If} ${Errors}
    Abort "$(NotReplaced)"
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  Delete "$INSTDIR\${GUARD_FILE}"
  ; The installer's own folder: files on their way in, the copy kept of an earlier version.
  RMDir /r "${UPDATE_DIR}"
  ; Only when empty: files the user put there stay.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
  Delete "$DESKTOP\${PRODUCT_NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.$(UserData)" SecUserData
  RMDir /r "${USER_DATA}"
SectionEnd

; ---- start-up (after the sections, whose flags they set) -----------------------------------------

Function .onInit
  SetShellVarContext current
  Call ReadSwitches
  ${If} $Silent == 1
    SetSilent silent
  ${Else}
    SetSilent normal
  ${EndIf}
  ${If} $Silent == 1
    StrCpy $Passive 0
  ${EndIf}

  StrCpy $Existing 0
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\${PROGRAM_FILE}"
    StrCpy $Existing 1
    ; The user's choice of a desktop shortcut is whether it is still there.
    ${IfNot} ${FileExists} "$DESKTOP\${PRODUCT_NAME}.lnk"
      SectionSetFlags ${SecDesktop} 0
    ${EndIf}
  ${EndIf}

  Call RuntimeCheck
FunctionEnd

Function un.onInit
  SetShellVarContext current
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecUserData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
