# The Windows installer, made by CPack's NSIS generator (makensis from
# Debian's nsis package on the build machine):
# - installs into Program Files\Dorvane, installation.json beside the
#   executable (where the application looks first);
# - creates C:\ProgramData\Dorvane, where every user's settings and logs
#   live, with modify rights for the Users group;
# - a Start-menu entry; start at log-in if chosen (asked, or /AUTOSTART in
#   silent mode);
# - the uninstaller keeps the settings and logs unless asked to remove them
#   (asked, or /PURGE in silent mode);
# - /S installs and uninstalls silently, as the updater does.
install(TARGETS dorvane RUNTIME DESTINATION .)
install(FILES installation.json DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)

set(CPACK_GENERATOR NSIS)
# The NSIS commands below go into the script as written.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME Dorvane)
set(CPACK_PACKAGE_VENDOR "Dorvane Systems")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Sends accounting vouchers from TallyPrime to WhatsApp")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME DorvaneSetup-${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY Dorvane)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Dorvane)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_EXECUTABLES dorvane Dorvane)
set(CPACK_STRIP_FILES ON)

set(CPACK_NSIS_PACKAGE_NAME Dorvane)
set(CPACK_NSIS_DISPLAY_NAME Dorvane)
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/packaging/icons/dorvane.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/packaging/icons/dorvane.ico)
set(CPACK_NSIS_INSTALLED_ICON_NAME dorvane.exe)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_MUI_FINISHPAGE_RUN dorvane.exe)

# A 64-bit installer (Debian's nsis has the amd64-unicode stubs): it runs
# where only 64-bit programs do, such as a 64-bit-only Wine.
# GetParameters and GetOptions read /AUTOSTART and /PURGE.
set(CPACK_NSIS_DEFINES "Target amd64-unicode\n!include FileFunc.nsh")

# *S-1-5-32-545 is the Users group under any display language; (OI)(CI)M
# gives modify rights that files and folders made later inherit.
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS [=[
  SetShellVarContext all
  CreateDirectory "$APPDATA\Dorvane"
  nsExec::ExecToLog 'icacls "$APPDATA\Dorvane" /grant *S-1-5-32-545:(OI)(CI)M'
  Pop $0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART" $R1
  IfErrors 0 dorvane_autostart
  IfSilent dorvane_autostart_done
  MessageBox MB_YESNO|MB_ICONQUESTION "Start Dorvane when you log in?" /SD IDNO IDNO dorvane_autostart_done
  dorvane_autostart:
  WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\Run" "Dorvane" '"$INSTDIR\dorvane.exe"'
  dorvane_autostart_done:
]=])

set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS [=[
  DeleteRegValue HKLM "Software\Microsoft\Windows\CurrentVersion\Run" "Dorvane"
  SetShellVarContext all
  ${un.GetParameters} $R0
  ClearErrors
  ${un.GetOptions} $R0 "/PURGE" $R1
  IfErrors 0 dorvane_purge
  IfSilent dorvane_keep
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Also remove the settings and logs in $APPDATA\Dorvane (shared by every user)?" /SD IDNO IDNO dorvane_keep
  dorvane_purge:
  RMDir /r "$APPDATA\Dorvane"
  dorvane_keep:
]=])
include(CPack)
