# Installs the build into a scratch prefix and checks what the desktop needs from it: the
# programs, the launcher entry and icon, and the software-centre description, both valid, the
# description naming the entry and the program's version as its newest release.
set(prefix ${BUILD_DIR}/install-check)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
set(window_program)
if(WINDOW)
  set(window_program bin/kelvora-window)
endif()
foreach(file bin/kelvora ${window_program} share/applications/app.kelvora.Kelvora.desktop
             share/icons/hicolor/scalable/apps/app.kelvora.Kelvora.svg
             share/metainfo/app.kelvora.Kelvora.metainfo.xml)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
execute_process(COMMAND ${VALIDATE} ${prefix}/share/applications/app.kelvora.Kelvora.desktop
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate: ${out}")
endif()
file(READ ${prefix}/share/applications/app.kelvora.Kelvora.desktop entry)
if(NOT entry MATCHES "\nExec=kelvora\n" OR NOT entry MATCHES "\nIcon=app.kelvora.Kelvora\n")
  message(FATAL_ERROR "the entry does not start kelvora with its icon:\n${entry}")
endif()
set(metainfo ${prefix}/share/metainfo/app.kelvora.Kelvora.metainfo.xml)
execute_process(COMMAND ${APPSTREAMCLI} validate --no-net ${metainfo}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "appstreamcli validate: ${out}")
endif()
file(READ ${metainfo} about)
if(NOT about MATCHES "<launchable type=\"desktop-id\">app.kelvora.Kelvora.desktop</launchable>")
  message(FATAL_ERROR "the description does not launch app.kelvora.Kelvora.desktop")
endif()
if(NOT about MATCHES "<releases>[ \n]*<release version=\"([^\"]+)\"" OR NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "the newest release in the description is '${CMAKE_MATCH_1}', the program is ${VERSION}")
endif()
file(REMOVE_RECURSE ${prefix})
