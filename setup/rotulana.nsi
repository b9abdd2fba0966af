; rotulana-setup: installs the label program, its updater, the vendor's public key and the
; settings (rotulana.ini) in one folder, with shortcuts, an entry in the installed programs
; and an uninstaller. Built by scripts/release.sh, which defines:
;   VERSION        the version as released (file names, the programs list)
;   VERSION4       the same as four numbers (version blocks)
;   PROGRAMS_DIR   folder holding rotulana.exe, VelmoraUpdater.exe and velmora-update.pub
;   SETTINGS_FILE  an include defining SETUP_API_BASE and SETUP_APP_KEY (the vendor's values)
;   OUTFILE        the setup program to write
;   TARGET_AMD64   (optional) a 64-bit setup of an x86_64 build, for tests where no 32-bit
;                  Windows runs; the shipped setup is 32-bit
;
; Silent use:  rotulana-setup-VERSION.exe /S [/API=https://...] [/APPKEY=<64 hex>] [/D=C:\folder]
; Exit codes:  0 installed, 1 cancelled, 2 refused (bad settings, or a program still running).

Unicode true
!ifdef TARGET_AMD64
  Target amd64-unicode
!endif

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "nsDialogs.nsh"
!include "${SETTINGS_FILE}"

!define PRODUCT "Rotulana"
!define PUBLISHER "Velmora"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Rotulana"
!define INI "$INSTDIR\rotulana.ini"
!define URL_CHARS "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#[]@!&'()*+,=%"

Name "${PRODUCT} ${VERSION}"
Caption "Instalação do ${PRODUCT} ${VERSION}"
UninstallCaption "Desinstalação do ${PRODUCT}"
OutFile "${OUTFILE}"
!ifdef TARGET_AMD64
  InstallDir "$PROGRAMFILES64\${PRODUCT}"
!else
  InstallDir "$PROGRAMFILES\${PRODUCT}"
!endif
; An upgrade goes where the installed copy is.
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

!define MUI_ICON "../app/resources/rotulana.ico"
!define MUI_UNICON "../app/resources/rotulana.ico"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_DIRECTORY
Page custom SettingsPage SettingsPageLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

VIProductVersion "${VERSION4}"
VIFileVersion "${VERSION4}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "LegalCopyright" "© ${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileDescription" "Instalação do ${PRODUCT}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductVersion" "${VERSION}"

Var ApiBase        ; the values to install
Var AppKey
Var OptionApi      ; given on the command line (OptionApiSet/OptionKeySet say whether)
Var OptionApiSet
Var OptionKey
Var OptionKeySet
Var SettingsLoaded ; the page (or the silent run) has chosen the values
Var ApiField
Var KeyField

; Reads "/NAME=value" from the command line. The value ends at the next blank (addresses and
; keys have none) and may be quoted; GetOptions would cut an address at its first "/".
!macro ReadOption NAME VALUE GIVEN
  StrCpy ${GIVEN} 0
  ClearErrors
  ${WordFind2X} " $R0 " " ${NAME}" " " "E+1" ${VALUE}
  ${If} ${Errors} ; the whole option quoted: "/NAME=value"
    ClearErrors
    ${WordFind2X} " $R0 " ' "${NAME}' '" ' "E+1" ${VALUE}
  ${EndIf}
  ${IfNot} ${Errors}
    StrCpy ${GIVEN} 1
    StrCpy $R1 ${VALUE} 1
    StrCpy $R2 ${VALUE} "" -1
    ${If} $R1 == '"'
    ${AndIf} $R2 == '"'
      StrCpy ${VALUE} ${VALUE} -1 1
    ${EndIf}
  ${EndIf}
!macroend

Function .onInit
  StrCpy $SettingsLoaded 0
  ${GetParameters} $R0
  !insertmacro ReadOption "/API=" $OptionApi $OptionApiSet
  !insertmacro ReadOption "/APPKEY=" $OptionKey $OptionKeySet
FunctionEnd

; The values to offer: a command-line option, else what an installation in $INSTDIR already
; has (an upgrade keeps its settings), else the vendor's values built into this setup.
Function LoadSettings
  StrCpy $ApiBase "${SETUP_API_BASE}"
  StrCpy $AppKey "${SETUP_APP_KEY}"
  ${If} ${FileExists} "${INI}"
    ReadINIStr $ApiBase "${INI}" "api" "base_url"
    ReadINIStr $AppKey "${INI}" "api" "app_key"
  ${EndIf}
  ${If} $OptionApiSet == 1
    StrCpy $ApiBase $OptionApi
  ${EndIf}
  ${If} $OptionKeySet == 1
    StrCpy $AppKey $OptionKey
  ${EndIf}
  StrCpy $SettingsLoaded 1
FunctionEnd

; Leaves on the stack "" when ApiBase and AppKey can be installed, else the reason.
Function CheckSettings
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  Push $R7
  StrCpy $R5 ""
  ${If} $ApiBase == ""
  ${AndIf} $AppKey == ""
    Goto done ; no vendor service: the program prints without it
  ${EndIf}
  ${If} $ApiBase == ""
  ${OrIf} $AppKey == ""
    StrCpy $R5 "Informe o endereço da API e a chave do aplicativo, ou nenhum dos dois."
    Goto done
  ${EndIf}
  StrCpy $R0 $ApiBase 8
  StrLen $R1 $ApiBase
  ${IfNot} $R0 S== "https://"
  ${OrIf} $R1 <= 8
    StrCpy $R5 "O endereço da API deve começar com https://"
    Goto done
  ${EndIf}
  ; one line of the INI file, in ASCII (the file is written in the system's code page):
  ; the characters of a URL, no blanks or quotes
  IntOp $R1 $R1 - 1
  ${For} $R2 0 $R1
    StrCpy $R0 $ApiBase 1 $R2
    StrCpy $R4 0
    StrLen $R3 "${URL_CHARS}"
    IntOp $R3 $R3 - 1
    ${For} $R6 0 $R3
      StrCpy $R7 "${URL_CHARS}" 1 $R6
      ${If} $R0 S== $R7
        StrCpy $R4 1
        ${Break}
      ${EndIf}
    ${Next}
    ${If} $R4 == 0
      StrCpy $R5 "O endereço da API só pode ter letras sem acento, algarismos e os sinais de um endereço (sem espaços nem aspas)."
      Goto done
    ${EndIf}
  ${Next}
  StrLen $R1 $AppKey
  ${If} $R1 != 64
    StrCpy $R5 "A chave do aplicativo tem 64 dígitos hexadecimais (0-9, a-f)."
    Goto done
  ${EndIf}
  ${For} $R2 0 63
    StrCpy $R0 $AppKey 1 $R2
    StrCpy $R4 0
    ${For} $R3 0 15
      StrCpy $R1 "0123456789abcdef" 1 $R3
      ${If} $R0 S== $R1
        StrCpy $R4 1
      ${EndIf}
    ${Next}
    ${If} $R4 == 0
      StrCpy $R5 "A chave do aplicativo tem 64 dígitos hexadecimais (0-9, a-f)."
      Goto done
    ${EndIf}
  ${Next}
done:
  StrCpy $R0 $R5
  Pop $R7
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

Function SettingsPage
  Call LoadSettings
  !insertmacro MUI_HEADER_TEXT "Configuração" "O endereço da API e a chave do aplicativo, como o fornecedor os passou."
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 12u "Endereço da API (https://...):"
  Pop $0
  ${NSD_CreateText} 0 13u 100% 12u "$ApiBase"
  Pop $ApiField
  ${NSD_CreateLabel} 0 34u 100% 12u "Chave do aplicativo:"
  Pop $0
  ; a secret: shown masked
  ${NSD_CreatePassword} 0 47u 100% 12u "$AppKey"
  Pop $KeyField
  nsDialogs::Show
FunctionEnd

Function SettingsPageLeave
  ${NSD_GetText} $ApiField $ApiBase
  ${NSD_GetText} $KeyField $AppKey
  Call CheckSettings
  Pop $0
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONEXCLAMATION "$0"
    Abort ; stays on the page
  ${EndIf}
FunctionEnd

; Files held by a running program cannot be replaced or removed: opening one for writing is
; what Windows refuses while it runs.
!macro CheckOneClosed FILE ID
  ${If} ${FileExists} "$INSTDIR\${FILE}"
    retry_${ID}:
    ClearErrors
    FileOpen $0 "$INSTDIR\${FILE}" a
    ${If} ${Errors}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "O ${FILE} está aberto. Feche-o e tente de novo." /SD IDCANCEL IDRETRY retry_${ID}
      SetErrorLevel 2
      Quit
    ${EndIf}
    FileClose $0
  ${EndIf}
!macroend

Function EnsureClosed
  !insertmacro CheckOneClosed "rotulana.exe" program
  !insertmacro CheckOneClosed "VelmoraUpdater.exe" updater
FunctionEnd

Function un.EnsureClosed
  !insertmacro CheckOneClosed "rotulana.exe" program
  !insertmacro CheckOneClosed "VelmoraUpdater.exe" updater
FunctionEnd

; Writes only what changes: an existing rotulana.ini keeps everything else it holds.
Function WriteSettings
  ${If} ${FileExists} "${INI}"
    ReadINIStr $0 "${INI}" "api" "base_url"
    ReadINIStr $1 "${INI}" "api" "app_key"
    ${IfNot} $0 S== $ApiBase
      WriteINIStr "${INI}" "api" "base_url" $ApiBase
    ${EndIf}
    ${IfNot} $1 S== $AppKey
      WriteINIStr "${INI}" "api" "app_key" $AppKey
    ${EndIf}
    FlushINI "${INI}"
  ${ElseIf} $ApiBase != ""
    ; written here rather than by the system's INI calls, which may pick another encoding
    FileOpen $0 "${INI}" w
    FileWrite $0 "[api]$\r$\nbase_url=$ApiBase$\r$\napp_key=$AppKey$\r$\n"
    FileClose $0
  ${EndIf}
FunctionEnd

Section "${PRODUCT}" SecMain
  SectionIn RO
  Call EnsureClosed
  ${If} $SettingsLoaded != 1
    Call LoadSettings
  ${EndIf}
  Call CheckSettings
  Pop $0
  ${If} $0 != ""
    DetailPrint "$0"
    MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${PROGRAMS_DIR}/rotulana.exe"
  File "${PROGRAMS_DIR}/VelmoraUpdater.exe"
  File "${PROGRAMS_DIR}/velmora-update.pub"
  Call WriteSettings
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; for every user of the machine, like the programs' folder
  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\rotulana.exe" "" "$INSTDIR\rotulana.exe" 0
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\rotulana.exe" "" "$INSTDIR\rotulana.exe" 0

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" '"$INSTDIR\rotulana.exe",0'
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" "$0"
SectionEnd

Function un.onInit
  Call un.EnsureClosed
FunctionEnd

; Removes what the setup installed and what the programs leave beside themselves: the
; updater's log, its backups (NAME.velmora-old-N), the installation record, the installed
; update, the failure count and the updater's run lock (velmora-update.*). Anything else in
; the folder is the seller's, and keeps the folder.
Section "Uninstall"
  Call un.EnsureClosed ; again: the program may have been started since the confirm page
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"

  Delete "$INSTDIR\rotulana.exe"
  Delete "$INSTDIR\VelmoraUpdater.exe"
  Delete "$INSTDIR\rotulana.ini"
  Delete "$INSTDIR\velmoraupdater.log"
  Delete "$INSTDIR\velmora-update.*"
  Delete "$INSTDIR\*.velmora-old-*"
  Delete "$INSTDIR\uninstall.exe"
  DeleteRegKey HKLM "${UNINST_KEY}"
  RMDir "$INSTDIR"
SectionEnd
