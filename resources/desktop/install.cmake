# What "cmake --install" puts in place: the program, its directives resources, and its
# face on the desktop (menu entry with the mailto: handler, icons, AppStream metainfo,
# D-Bus activation, the autostart entry, the manual page).
include(GNUInstallDirs)
set(pellwin_desktop ${CMAKE_SOURCE_DIR}/resources/desktop)

install(TARGETS pellwin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
file(GLOB pellwin_directives ${CMAKE_SOURCE_DIR}/resources/*.directives)
install(FILES ${pellwin_directives} DESTINATION ${CMAKE_INSTALL_DATADIR}/pellwin/resources)

install(FILES ${pellwin_desktop}/org.pellwin.Pellwin.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${pellwin_desktop}/org.pellwin.Pellwin.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${pellwin_desktop}/org.pellwin.Pellwin.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${pellwin_desktop}/icons/${size}x${size}/org.pellwin.Pellwin.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${pellwin_desktop}/pellwin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Starting at login is the user's choice: the entry is copied to ~/.config/autostart, not
# put in the system's autostart folder for every account.
install(FILES ${pellwin_desktop}/org.pellwin.Pellwin-autostart.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/pellwin)

# A call to the bus name starts the program; the path is the one installed to, which
# "--prefix" may change at install time.
install(CODE "
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${bindir}\")
    set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
  endif()
  set(service \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/dbus-1/services/org.pellwin.Pellwin.service\")
  message(STATUS \"Installing: \${service}\")
  file(WRITE \"\${service}\" \"[D-BUS Service]\\nName=org.pellwin.Pellwin\\nExec=\${bindir}/pellwin gui\\n\")
")
