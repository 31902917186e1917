# Writes the man page PAGE of the program NAME (built at PROGRAM, run through EMULATOR when
# cross-built) from its --help and --version, with SUMMARY as its NAME line.
# cmake -DHELP2MAN=... -DNAME=... -DPROGRAM=... -DEMULATOR=... -DSUMMARY=... -DPAGE=... -P man_page.cmake

# No display is needed to answer --help.
set(ENV{QT_QPA_PLATFORM} offscreen)
# help2man runs one command: a wrapper when an emulator must run the program.
set(command ${PROGRAM})
if(EMULATOR)
  set(command ${PAGE}.run/${NAME})
  string(REPLACE ";" " " emulator "${EMULATOR}")
  file(WRITE ${command} "#!/bin/sh\nexec ${emulator} '${PROGRAM}' \"$@\"\n")
  file(CHMOD ${command} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endif()
execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --name=${SUMMARY}
          --output=${PAGE}.tmp ${command}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "help2man ${NAME}: ${failed}")
endif()
# The usage line names the program as it was run; the page names it as installed.
file(READ ${PAGE}.tmp text)
string(REPLACE "-" "\\-" escaped_program "${PROGRAM}")
string(REPLACE "-" "\\-" escaped_name "${NAME}")
string(REPLACE "${escaped_program}" "${escaped_name}" text "${text}")
string(REPLACE "${PROGRAM}" "${NAME}" text "${text}")
file(WRITE ${PAGE} "${text}")
file(REMOVE ${PAGE}.tmp)
file(REMOVE_RECURSE ${PAGE}.run)
