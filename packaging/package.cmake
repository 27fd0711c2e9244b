# Debian packages, made by CPack from one build each (scripts/package makes both):
#   srvmovil          the headless service, from a build without windows (-DZB_WITH_UI=OFF):
#                     no Qt, no X
#   srvmovil-desktop  the windowed programs, from a build with them: the control panel
#                     (installed as srvmovil-panel, so it never clashes with the service's
#                     /usr/bin/srvmovil) and cfgconsulta
# The programs live in /usr/lib/srvmovil, linked from /usr/bin: they keep "Videos" and
# "imgArticulo" beside their program file, and there those names are links into
# /var/lib/srvmovil, the one writable home of the service's data.
include(GNUInstallDirs)

# A build that leaves a packaged program out (ZB_SKIP_DIRS) has nothing to package.
if(NOT TARGET srvmovil OR NOT TARGET zbdataset OR (ZB_WITH_UI AND NOT TARGET cfgconsulta))
  return()
endif()

set(ZB_PACKAGE_MAINTAINER "Zebrik packaging <packaging@zebrik.example>")
set(ZB_PACKAGE_LIB lib/srvmovil)
set(ZB_PACKAGE_STATE /var/lib/srvmovil)
set(ZB_PACKAGE_DIR "${CMAKE_BINARY_DIR}/package-files")
file(MAKE_DIRECTORY "${ZB_PACKAGE_DIR}")

# A link in /usr/bin to a program of /usr/lib/srvmovil.
function(zb_install_program_link name)
  file(CREATE_LINK "../lib/srvmovil/${name}" "${ZB_PACKAGE_DIR}/${name}" SYMBOLIC)
  install(FILES "${ZB_PACKAGE_DIR}/${name}" DESTINATION bin)
endfunction()

foreach(folder Videos imgArticulo)
  file(CREATE_LINK "${ZB_PACKAGE_STATE}/${folder}" "${ZB_PACKAGE_DIR}/${folder}" SYMBOLIC)
endforeach()

if(ZB_WITH_UI)
  set(ZB_PACKAGE_NAME srvmovil-desktop)
  install(PROGRAMS $<TARGET_FILE:srvmovil> DESTINATION ${ZB_PACKAGE_LIB} RENAME srvmovil-panel)
  install(TARGETS cfgconsulta DESTINATION ${ZB_PACKAGE_LIB})
  # Renamed, so CPack's stripping of installed targets does not reach it: stripped here.
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZB_PACKAGE_LIB}/srvmovil-panel\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
  zb_install_program_link(srvmovil-panel)
  zb_install_program_link(cfgconsulta)
  set(ZB_PACKAGE_MAN_PAGES srvmovil-panel cfgconsulta)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "srvmovil (= ${PROJECT_VERSION})")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "retail handhelds' application server, windowed programs")
  set(ZB_PACKAGE_DESCRIPTION
      "The control panel of the application server (srvmovil-panel: start and stop\n"
      "of the REST service, QR codes for the handhelds, activity log) and the price\n"
      "checker's configuration program (cfgconsulta). Both need a display and read\n"
      "config.xml from their working folder; they share the service's Videos folder\n"
      "(/var/lib/srvmovil/Videos, writable by the group srvmovil).")
else()
  set(ZB_PACKAGE_NAME srvmovil)
  install(TARGETS srvmovil DESTINATION ${ZB_PACKAGE_LIB})
  install(TARGETS zbdataset DESTINATION bin)
  zb_install_program_link(srvmovil)
  install(FILES "${ZB_PACKAGE_DIR}/Videos" "${ZB_PACKAGE_DIR}/imgArticulo"
          DESTINATION ${ZB_PACKAGE_LIB})
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/srvmovil.service"
          DESTINATION /lib/systemd/system PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/srvmovil)
  set(ZB_PACKAGE_MAN_PAGES srvmovil zbdataset)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "firebird3.0-server")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "retail handhelds' application server (REST service)")
  set(ZB_PACKAGE_DESCRIPTION
      "An HTTP REST service over the company's ERP database on Firebird for the retail\n"
      "handhelds: inventory counting, price checker, goods receiving, document\n"
      "verification, sales route and point of sale. It runs as the systemd service\n"
      "srvmovil (user srvmovil, settings in /var/lib/srvmovil/config.xml, log in\n"
      "/var/log/srvmovil). Also zbdataset, which inspects the data sets the handhelds\n"
      "exchange with the server.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${PROJECT_SOURCE_DIR}/packaging/server/postinst"
      "${PROJECT_SOURCE_DIR}/packaging/server/prerm"
      "${PROJECT_SOURCE_DIR}/packaging/server/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

foreach(page ${ZB_PACKAGE_MAN_PAGES})
  execute_process(COMMAND gzip -9n -c "${PROJECT_SOURCE_DIR}/packaging/man/${page}.1"
                  OUTPUT_FILE "${ZB_PACKAGE_DIR}/${page}.1.gz" COMMAND_ERROR_IS_FATAL ANY)
  install(FILES "${ZB_PACKAGE_DIR}/${page}.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# Debian wants a copyright file and, for a package that is its own source, changelog.gz.
set(ZB_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZB_PACKAGE_NAME})
string(TIMESTAMP ZB_CHANGELOG_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
file(WRITE "${ZB_PACKAGE_DIR}/changelog"
     "${ZB_PACKAGE_NAME} (${PROJECT_VERSION}) stable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- ${ZB_PACKAGE_MAINTAINER}  ${ZB_CHANGELOG_DATE}\n")
execute_process(COMMAND gzip -9n -c "${ZB_PACKAGE_DIR}/changelog"
                OUTPUT_FILE "${ZB_PACKAGE_DIR}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
install(FILES "${ZB_PACKAGE_DIR}/changelog.gz" "${PROJECT_SOURCE_DIR}/packaging/copyright"
        DESTINATION ${ZB_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZB_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_SOURCE_DIR}/build/package")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZB_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The synopsis comes from the summary; this is the extended text.
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${ZB_PACKAGE_DESCRIPTION})
include(CPack)
