; The Windows setup program of Vix Reader (scripts/package-windows.sh builds it with makensis).
; Installs the program and its documents into Program Files, makes it the application for *.ferrox and
; *.ferrolock files, and puts a start-menu shortcut carrying the application user model ID that the
; program's desktop notifications are shown under. The uninstaller removes all of that again and never
; the users' own data (keys, settings, plain copies and logs below their local application data).
;
; makensis -DVERSION=4.0.0.1614 -DSTAGE=<folder with ferrolockui.exe and the documents> -DOUTFILE=<setup.exe>
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include LogicLib.nsh
!include x64.nsh
!include Win\COM.nsh
!include Win\Propkey.nsh

!define PRODUCT "tarvex Ferrolock Vix Reader"
!define PROG_ID "tarvex.Ferrolock.Vix.Reader.File"
!define APP_USER_MODEL_ID "tarvex.Ferrolock.Vix.Reader"
; The start-menu shortcut, as the program names it for its notifications.
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_USER_MODEL_ID}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\tarvex\Vix Reader"
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "tarvex GmbH"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright (C) tarvex GmbH"

Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles
LicenseData "${STAGE}\License.txt"

Function .onInit
    SetShellVarContext all
    SetRegView 64
FunctionEnd

Function un.onInit
    SetShellVarContext all
    SetRegView 64
FunctionEnd

; A shortcut whose application user model ID is the program's: Windows shows the program's toasts only
; for an ID that a start-menu shortcut carries.
Function MakeShortcut
    !insertmacro ComHlpr_CreateInProcInstance ${CLSID_ShellLink} ${IID_IShellLink} r0 ""
    ${If} $0 P<> 0
        ${IShellLink::SetPath} $0 '("$INSTDIR\ferrolockui.exe").r1'
        ${IShellLink::SetIconLocation} $0 '("$INSTDIR\ferrolockui.exe",0).r2'
        ${IShellLink::SetWorkingDirectory} $0 '("$INSTDIR").r3'
        ${If} $1 = 0
            ${IUnknown::QueryInterface} $0 '("${IID_IPropertyStore}",.r1)'
            ${If} $1 P<> 0
                System::Call '*${SYSSTRUCT_PROPERTYKEY}(${PKEY_AppUserModel_ID})p.r2'
                System::Call '*${SYSSTRUCT_PROPVARIANT}(${VT_LPWSTR},,w "${APP_USER_MODEL_ID}")p.r3'
                ${IPropertyStore::SetValue} $1 '($2,$3)'
                ${IPropertyStore::Commit} $1 ""
                System::Free $2
                System::Free $3
                ${IUnknown::Release} $1 ""
            ${EndIf}
            ${IUnknown::QueryInterface} $0 '("${IID_IPersistFile}",.r1)'
            ${If} $1 P<> 0
                ${IPersistFile::Save} $1 '("${SHORTCUT}",1)'
                ${IUnknown::Release} $1 ""
            ${EndIf}
        ${EndIf}
        ${IUnknown::Release} $0 ""
    ${EndIf}
    ${IfNot} ${FileExists} "${SHORTCUT}"
        ; Without the ID the program still starts from it; only its toasts would not show.
        CreateShortcut "${SHORTCUT}" "$INSTDIR\ferrolockui.exe"
    ${EndIf}
FunctionEnd

Section "Program"
    SetOutPath "$INSTDIR"
    File "${STAGE}\ferrolockui.exe"
    ; The About dialog finds the documents beside the program.
    File "${STAGE}\License.txt"
    File "${STAGE}\EULA_en-US.txt"
    File "${STAGE}\EULA_de-DE.txt"
    File "${STAGE}\EULA_en-US.pdf"
    File "${STAGE}\EULA_de-DE.pdf"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    ; The file types: open with the quoted path of the program and of the file.
    WriteRegStr HKCR ".ferrox" "" "${PROG_ID}"
    WriteRegStr HKCR ".ferrolock" "" "${PROG_ID}"
    WriteRegStr HKCR "${PROG_ID}" "" "Encrypted file"
    WriteRegStr HKCR "${PROG_ID}\DefaultIcon" "" '"$INSTDIR\ferrolockui.exe",0'
    WriteRegStr HKCR "${PROG_ID}\shell\open\command" "" '"$INSTDIR\ferrolockui.exe" "%1"'

    Call MakeShortcut

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "tarvex GmbH"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\ferrolockui.exe",0'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    ; Only what the setup program put there: the users' keys, settings and copies stay.
    Delete "$INSTDIR\ferrolockui.exe"
    Delete "$INSTDIR\License.txt"
    Delete "$INSTDIR\EULA_en-US.txt"
    Delete "$INSTDIR\EULA_de-DE.txt"
    Delete "$INSTDIR\EULA_en-US.pdf"
    Delete "$INSTDIR\EULA_de-DE.pdf"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    RMDir "$PROGRAMFILES64\tarvex"
    Delete "${SHORTCUT}"

    ; The file types only while they still name this program.
    ReadRegStr $0 HKCR ".ferrox" ""
    ${If} $0 == "${PROG_ID}"
        DeleteRegKey HKCR ".ferrox"
    ${EndIf}
    ReadRegStr $0 HKCR ".ferrolock" ""
    ${If} $0 == "${PROG_ID}"
        DeleteRegKey HKCR ".ferrolock"
    ${EndIf}
    DeleteRegKey HKCR "${PROG_ID}"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
