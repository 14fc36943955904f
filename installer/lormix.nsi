; The LORMIX installer: a per-machine install under Program Files, a Start
; menu shortcut, an uninstaller registered in Apps & Features, and /S for
; silent deployment. installer/package.cmake builds it with:
;   VERSION, VERSION_QUAD (a.b.c.d), COMPANY, ARCH (i686 | x86_64),
;   STAGE (the folder holding the shipped files), OUTFILE, ICON, SCRIPTS
;   (this folder).
; The release is the i686 build; the x86_64 build of this same script is the
; one the tests run under wine64.

!if "${ARCH}" == "x86_64"
  Target amd64-unicode
!else
  Target x86-unicode
!endif

!include LogicLib.nsh
!include FileFunc.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\LORMIX"
; One sentence, shown in a box when interactive and written to the log always.
!define NO_LIBRARY_TEXT "The USB adapter's library FTD2XX.dll is not installed on this PC: install the adapter vendor's D2XX driver package before starting LORMIX."

Name "LORMIX ${VERSION}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; No file times in the installer and no link time in its header (the stub's
; would stay otherwise): the same files give the same installer.
SetDateSave off
!packhdr "${OUTFILE}.hdr" '/bin/sh "${SCRIPTS}/zero-pe-time.sh" "${OUTFILE}.hdr"'
; A signed release (installer/package.cmake defines SIGN when it is given a
; certificate): the uninstaller is signed before it is packed into the
; installer, which writes it out as it is; the installer once it is written.
; A failed signature fails the build.
!ifdef SIGN
  !uninstfinalize 'bash "${SIGN}" "%1" "LORMIX ${VERSION} uninstaller"' = 0
  !finalize 'bash "${SIGN}" "%1" "LORMIX ${VERSION} setup"' = 0
!endif
ShowInstDetails show
ShowUninstDetails show
BrandingText "LORMIX ${VERSION}"
!if "${ARCH}" == "x86_64"
  InstallDir "$PROGRAMFILES64\LORMIX"
!else
  InstallDir "$PROGRAMFILES\LORMIX"
!endif

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=1033 "ProductName" "LORMIX"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "LORMIX ${VERSION} setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${COMPANY}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  !if "${ARCH}" == "x86_64"
    SetRegView 64
  !endif
  SetShellVarContext all
  ; Program Files, the all-users Start menu and HKLM need an administrator;
  ; without one every write would fail file by file.
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "LORMIX is installed for all users: run this installer as an administrator." /SD IDOK
    SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
FunctionEnd

Function un.onInit
  !if "${ARCH}" == "x86_64"
    SetRegView 64
  !endif
  SetShellVarContext all
FunctionEnd

; Can the program load the adapter's library? The vendor's driver puts it in
; the system folder (for a 32-bit installer on 64-bit Windows $SYSDIR is
; redirected to the 32-bit one, which is what the 32-bit program loads).
; Loaded by full path, so a stray copy beside the installer does not count.
; The result goes to install.log in the install folder: silent installs show
; no box, and deployment tools can read the log.
Function CheckAdapterLibrary
  System::Call 'kernel32::LoadLibraryW(w "$SYSDIR\FTD2XX.dll") p .r0'
  ${If} $0 != 0
    System::Call 'kernel32::FreeLibrary(p r0)'
    StrCpy $1 "The USB adapter's library FTD2XX.dll is installed in $SYSDIR."
  ${Else}
    StrCpy $1 "${NO_LIBRARY_TEXT}"
    MessageBox MB_OK|MB_ICONEXCLAMATION "$1" /SD IDOK
  ${EndIf}
  DetailPrint "$1"
  FileOpen $2 "$INSTDIR\install.log" w
  FileWrite $2 "LORMIX ${VERSION} installed in $INSTDIR.$\r$\n$1$\r$\n"
  FileClose $2
FunctionEnd

Section "LORMIX"
  SetOutPath "$INSTDIR"
  File "${STAGE}\LORMIX.exe"
  File "${STAGE}\lormix-cli.exe"
  File "${STAGE}\README.txt"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\LORMIX.lnk" "$INSTDIR\LORMIX.exe" "" "$INSTDIR\LORMIX.exe" 0
  Call CheckAdapterLibrary

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "LORMIX"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\LORMIX.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; Apps & Features shows EstimatedSize, in KB.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\LORMIX.lnk"
  Delete "$INSTDIR\LORMIX.exe"
  Delete "$INSTDIR\lormix-cli.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\install.log"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
