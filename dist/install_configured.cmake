# Runs at install time, after the TARVINE_* directories were set: writes the D-Bus activation file
# and the systemd user unit with the installed binary's path. DESTDIR moves where the files go,
# never the path they name.

function(below_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

function(install_configured name dir)
  below_prefix(dir "${dir}")
  set(file "$ENV{DESTDIR}${dir}/${name}")
  message(STATUS "Installing: ${file}")
  configure_file("${TARVINE_DIST_DIR}/${name}.in" "${file}" @ONLY)
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${dir}/${name}" PARENT_SCOPE)
endfunction()

below_prefix(libexecdir "${TARVINE_LIBEXECDIR}")
set(TARVINE_BINARY "${libexecdir}/xdg-desktop-portal-tarvine")
install_configured(org.freedesktop.impl.portal.desktop.tarvine.service "${TARVINE_DBUS_SERVICES_DIR}")
install_configured(xdg-desktop-portal-tarvine.service "${TARVINE_UNIT_DIR}")
