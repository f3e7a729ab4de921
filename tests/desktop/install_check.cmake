# Installs the build into a scratch prefix and checks what the desktop needs from it.
set(prefix ${BUILD_DIR}/install-check)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(file bin/kelvora share/applications/app.kelvora.Kelvora.desktop
             share/icons/hicolor/scalable/apps/app.kelvora.Kelvora.svg)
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
file(REMOVE_RECURSE ${prefix})
