; The Windows setup program of Vix Reader (scripts/package-windows.sh builds it with makensis).
; Installs the program, its documents and the licence texts of the libraries linked into it into
; Program Files, makes it the application for *.ferrox and *.ferrolock files, and puts a start-menu
; shortcut carrying the application user model ID that the program's desktop notifications are shown
; under. The uninstaller removes all of that again and never the users' own data (keys, settings, plain
; copies and logs below their local application data). Both first end the user's running instance of
; the program (`ferrolockui.exe --quit`), which writes back what it holds; while it runs, its files
; cannot be replaced or removed, and nothing is touched.
;
; makensis -DVERSION=4.0.0.1614 -DSTAGE=<folder with ferrolockui.exe and the documents> -DOUTFILE=<setup.exe>
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
; Sharp text on screens at more than 100 %.
ManifestDPIAware true

!include LogicLib.nsh
!include x64.nsh
!include MUI2.nsh
!include Win\COM.nsh
!include Win\Propkey.nsh

!define PRODUCT "tarvex Ferrolock Vix Reader"
!define PROG_ID "tarvex.Ferrolock.Vix.Reader.File"
!define APP_USER_MODEL_ID "tarvex.Ferrolock.Vix.Reader"
; The start-menu shortcut, as the program names it for its notifications.
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_USER_MODEL_ID}"
; The exit code of `ferrolockui.exe --quit` is 0 once no instance of the user runs.
!define QUIT_OPTION "--quit"
; SHChangeNotify's event for a changed file association.
!define SHCNE_ASSOCCHANGED 0x08000000

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\tarvex\Vix Reader"
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "tarvex GmbH"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright (C) tarvex GmbH"
BrandingText "${PRODUCT} ${VERSION}"

!define MUI_ICON "${STAGE}\ferrolockui.ico"
!define MUI_UNICON "${STAGE}\ferrolockui.ico"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${STAGE}\License.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "$(StartProgram)"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The language of the user's Windows, English where it is neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "German"

LangString StartProgram ${LANG_ENGLISH} "Start Vix Reader"
LangString StartProgram ${LANG_GERMAN} "Vix Reader starten"
LangString FileTypeName ${LANG_ENGLISH} "Vix Reader encrypted file"
LangString FileTypeName ${LANG_GERMAN} "Verschlüsselte Vix-Reader-Datei"
LangString EndingProgram ${LANG_ENGLISH} "Ending Vix Reader (it writes back the files opened with it)..."
LangString EndingProgram ${LANG_GERMAN} "Vix Reader wird beendet (es schreibt die damit geöffneten Dateien zurück)..."
LangString StillRunning ${LANG_ENGLISH} "Vix Reader is still running and could not be ended.$\r$\n$\r$\nSave and close the files you opened with it, end Vix Reader (for another user, too), then choose Retry. Cancel leaves the installation as it is."
LangString StillRunning ${LANG_GERMAN} "Vix Reader läuft noch und konnte nicht beendet werden.$\r$\n$\r$\nSpeichern und schließen Sie die damit geöffneten Dateien, beenden Sie Vix Reader (auch für andere Benutzer) und wählen Sie dann Wiederholen. Abbrechen lässt die Installation, wie sie ist."

LangString NothingChanged ${LANG_ENGLISH} "Vix Reader is still running: nothing was changed."
LangString NothingChanged ${LANG_GERMAN} "Vix Reader läuft noch: nichts wurde geändert."

; Asks the user's running instance of the program to end: `PROGRAM --quit` hands the request to it,
; and waits (up to 20 s) while it writes back what was saved into its copies and ends. Then the
; installed program file must be removable: a program still running (another user's, or one that did
; not end) keeps it. Until then the user may retry or cancel; a cancel (and the silent setup) stops
; here, with nothing changed.
!macro EndRunningProgram PROGRAM
    DetailPrint "$(EndingProgram)"
    ${Do}
        StrCpy $0 0
        ${If} ${FileExists} "${PROGRAM}"
            nsExec::Exec '"${PROGRAM}" ${QUIT_OPTION}'
            Pop $0
        ${EndIf}
        ${If} $0 == 0
            ; The instance lock comes free before the ended process has let go of its program file, so
            ; the file gets a few seconds to become removable.
            StrCpy $1 0
            StrCpy $2 0
            ${Do}
                ClearErrors
                Delete "$INSTDIR\ferrolockui.exe"
                ${IfNot} ${Errors}
                    StrCpy $2 1
                    ${Break}
                ${EndIf}
                IntOp $1 $1 + 1
                ${If} $1 >= 20
                    ${Break}
                ${EndIf}
                Sleep 250
            ${Loop}
            ${If} $2 == 1
                ${Break}
            ${EndIf}
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDRETRY +2
        Abort "$(NothingChanged)"
    ${Loop}
!macroend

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

; Started from the last page through the shell, so that the program runs with the user's own rights
; and not the setup's.
Function StartProgram
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\ferrolockui.exe"'
FunctionEnd

Section "Program"
    ; An update: the running instance is the installed version, which the new program ends.
    ${If} ${FileExists} "$INSTDIR\ferrolockui.exe"
        InitPluginsDir
        File "/oname=$PLUGINSDIR\ferrolockui.exe" "${STAGE}\ferrolockui.exe"
        !insertmacro EndRunningProgram "$PLUGINSDIR\ferrolockui.exe"
        Delete "$PLUGINSDIR\ferrolockui.exe"
    ${EndIf}

    SetOutPath "$INSTDIR"
    File "${STAGE}\ferrolockui.exe"
    ; The About dialog finds the documents beside the program.
    File "${STAGE}\License.txt"
    File "${STAGE}\EULA_en-US.txt"
    File "${STAGE}\EULA_de-DE.txt"
    File "${STAGE}\EULA_en-US.pdf"
    File "${STAGE}\EULA_de-DE.pdf"
    File "${STAGE}\document.ico"
    SetOutPath "$INSTDIR\licenses"
    File "${STAGE}\licenses\*.txt"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    ; The file types: open with the quoted path of the program and of the file.
    WriteRegStr HKCR ".ferrox" "" "${PROG_ID}"
    WriteRegStr HKCR ".ferrolock" "" "${PROG_ID}"
    WriteRegStr HKCR "${PROG_ID}" "" "$(FileTypeName)"
    WriteRegStr HKCR "${PROG_ID}\DefaultIcon" "" '"$INSTDIR\document.ico",0'
    WriteRegStr HKCR "${PROG_ID}\shell\open\command" "" '"$INSTDIR\ferrolockui.exe" "%1"'
    ; Explorer shows the new icon and name at once, not after the next sign-in.
    System::Call 'shell32::SHChangeNotify(i ${SHCNE_ASSOCCHANGED}, i 0, p 0, p 0)'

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
    ; The program first (it is removed here once nothing runs it): while it runs, nothing is touched,
    ; and the entry in the list of installed programs stays until the files are gone.
    !insertmacro EndRunningProgram "$INSTDIR\ferrolockui.exe"
    ; Only what the setup program put there: the users' keys, settings and copies stay.
    Delete "$INSTDIR\License.txt"
    Delete "$INSTDIR\EULA_en-US.txt"
    Delete "$INSTDIR\EULA_de-DE.txt"
    Delete "$INSTDIR\EULA_en-US.pdf"
    Delete "$INSTDIR\EULA_de-DE.pdf"
    Delete "$INSTDIR\document.ico"
    Delete "$INSTDIR\licenses\*.txt"
    RMDir "$INSTDIR\licenses"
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
    System::Call 'shell32::SHChangeNotify(i ${SHCNE_ASSOCCHANGED}, i 0, p 0, p 0)'
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
