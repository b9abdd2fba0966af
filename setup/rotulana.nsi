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
;   SIGN_UNINSTALLER  (optional) the command that signs a program in place (setup/sign.sh):
;                  the uninstaller is signed before it goes into the setup, which writes it
;                  out unchanged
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
!ifdef SIGN_UNINSTALLER
  !uninstfinalize '"${SIGN_UNINSTALLER}" "%1"' = 0
!endif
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

; A line in the details list and in the setup's log beside the programs, which is where a
; silent run's account goes (UTF-16, as the path may hold any letter).
!define SETUP_LOG "$INSTDIR\rotulana-setup.log"
!macro Note TEXT
  DetailPrint `${TEXT}`
  Push `${TEXT}`
  Call WriteNote
!macroend
Function WriteNote
  Exch $0
  Push $1
  ClearErrors
  ${If} ${FileExists} "${SETUP_LOG}"
    FileOpen $1 "${SETUP_LOG}" a
    FileSeek $1 0 END
    FileWriteUTF16LE $1 "$0$\r$\n"
  ${Else}
    FileOpen $1 "${SETUP_LOG}" w
    FileWriteUTF16LE /BOM $1 "$0$\r$\n"
  ${EndIf}
  FileClose $1
  Pop $1
  Pop $0
FunctionEnd

; Runs icacls (the system's own) with ARGS and notes the outcome; $R0 is its exit code, or
; "error" when it could not be started.
!macro Icacls ARGS
  nsExec::ExecToStack '"$SYSDIR\icacls.exe" ${ARGS}'
  Pop $R0
  Pop $R1
  ${If} $R0 == 0
    !insertmacro Note `Acesso: icacls ${ARGS}`
  ${Else}
    !insertmacro Note `ERRO acesso: icacls ${ARGS}: $R0`
    ${If} $R1 != ""
      !insertmacro Note `$R1`
    ${EndIf}
    StrCpy $R2 1
  ${EndIf}
!macroend

!macro PushRegisters
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
!macroend
!macro PopRegisters
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
!macroend

; True (1 in RESULT) when PATH is ROOT or lies below it, letter case aside.
!macro IsBelow PATH ROOT RESULT
  StrLen $R3 "${ROOT}"
  StrCpy $R4 "${PATH}" $R3
  StrCpy $R5 "${PATH}" 1 $R3
  StrCpy ${RESULT} 0
  ${If} "${ROOT}" != ""
  ${AndIf} $R4 == "${ROOT}"
    ${If} $R5 == "\"
    ${OrIf} $R5 == ""
      StrCpy ${RESULT} 1
    ${EndIf}
  ${EndIf}
!macroend

; A folder outside Program Files gets Program Files' access list: administrators and SYSTEM
; change it, users read and run. Elsewhere it would inherit its parent's (C:\ lets every
; signed-in user change what is made below it), and any user could then plant files that
; the updater, run as administrator, acts on. The owner becomes the administrators (an owner
; may always rewrite the list); what the folder already holds inherits the new list. Groups
; by SID: their names are translated.
Function SecureFolder
  Push $0
  Push $1
  !insertmacro PushRegisters
  GetFullPathName $0 "$INSTDIR"
  !insertmacro IsBelow $0 "$PROGRAMFILES" $1
  ${If} $1 == 0
    !insertmacro IsBelow $0 "$PROGRAMFILES64" $1
  ${EndIf}
  ${If} $1 == 1
    Goto done
  ${EndIf}
  !insertmacro Note "Pasta fora de Arquivos de Programas: acesso como o de lá (administradores e SYSTEM alteram, usuários leem e executam)."
  StrCpy $R2 0
  !insertmacro Icacls '"$0" /setowner *S-1-5-32-544 /T /C /Q'
  !insertmacro Icacls '"$0" /reset /Q'
  !insertmacro Icacls '"$0" /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX /Q'
  ; never empty here: the setup's log is in it
  !insertmacro Icacls '"$0\*" /reset /T /C /Q'
  ${If} $R2 != 0
    MessageBox MB_OK|MB_ICONEXCLAMATION "Não foi possível restringir o acesso à pasta $0: outros usuários podem alterá-la. Prefira uma pasta em Arquivos de Programas." /SD IDOK
  ${EndIf}
done:
  !insertmacro PopRegisters
  Pop $1
  Pop $0
FunctionEnd

; An installation the updater left under way would be undone by its next run, which puts
; the backups of the old programs back over the ones installed here: its record goes, with
; the backups of the files this setup installs (and those of them an undo set aside). A
; finished record stays for the updater to
; complete (it records the update as installed and removes the backups it names).
Function RemoveUnfinishedInstall
  Push $0
  Push $1
  Push $2
  Push $R0
  ${If} ${FileExists} "$INSTDIR\velmora-update.registro"
    StrCpy $2 0 ; 1 once a line says the record is finished
    ClearErrors
    FileOpen $0 "$INSTDIR\velmora-update.registro" r
    ${IfNot} ${Errors}
      ${Do}
        ClearErrors
        FileRead $0 $1
        ${If} ${Errors}
          ${Break}
        ${EndIf}
        ${WordFind} $1 '"estado"' "E*" $R0
        ${IfNot} ${Errors}
          ${WordFind} $1 '"concluido"' "E*" $R0
          ${IfNot} ${Errors}
            StrCpy $2 1
          ${EndIf}
        ${EndIf}
      ${Loop}
      FileClose $0
    ${EndIf}
    ${If} $2 == 0
      Delete "$INSTDIR\velmora-update.registro"
      ${If} ${FileExists} "$INSTDIR\velmora-update.registro"
        !insertmacro Note "ERRO: não foi possível apagar a atualização inacabada (velmora-update.registro)."
        MessageBox MB_OK|MB_ICONSTOP "Não foi possível apagar a atualização inacabada em $INSTDIR (velmora-update.registro)." /SD IDOK
        SetErrorLevel 2
        Quit
      ${EndIf}
      Delete "$INSTDIR\velmora-update.registro.novo"
      Delete "$INSTDIR\rotulana.exe.velmora-old-*"
      Delete "$INSTDIR\VelmoraUpdater.exe.velmora-old-*"
      Delete "$INSTDIR\velmora-update.pub.velmora-old-*"
      ; programs an undo set aside while they ran, listed in the record for a later run
      Delete "$INSTDIR\rotulana.exe.velmora-descartado-*"
      Delete "$INSTDIR\VelmoraUpdater.exe.velmora-descartado-*"
      !insertmacro Note "Atualização inacabada removida: velmora-update.registro e as cópias de segurança dos programas (*.velmora-old-*)."
    ${EndIf}
  ${EndIf}
  Pop $R0
  Pop $2
  Pop $1
  Pop $0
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

  CreateDirectory "$INSTDIR"
  Call SecureFolder
  Call RemoveUnfinishedInstall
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
; setup's and the updater's logs, the updater's backups (NAME.velmora-old-N) and what its undo set
; aside (NAME.velmora-descartado-N), the installation
; record, the installed update, the failure count and the updater's run lock
; (velmora-update.*). Anything else in the folder is the seller's, and keeps the folder.
Section "Uninstall"
  Call un.EnsureClosed ; again: the program may have been started since the confirm page
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"

  Delete "$INSTDIR\rotulana.exe"
  Delete "$INSTDIR\VelmoraUpdater.exe"
  Delete "$INSTDIR\rotulana.ini"
  Delete "$INSTDIR\velmoraupdater.log"
  Delete "$INSTDIR\rotulana-setup.log"
  Delete "$INSTDIR\velmora-update.*"
  Delete "$INSTDIR\*.velmora-old-*"
  Delete "$INSTDIR\*.velmora-descartado-*"
  Delete "$INSTDIR\uninstall.exe"
  DeleteRegKey HKLM "${UNINST_KEY}"
  RMDir "$INSTDIR"
SectionEnd
