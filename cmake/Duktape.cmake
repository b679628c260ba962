# Duktape, the one script engine of the program (proxy scripts and script
# events), shared by platform/inet and platform/script.
# The three files are copied into the build tree, next to our own
# duk_config.h: the interrupt counter and the execution-time check are on
# (scripts stop at their time limit) and errors travel as C++ exceptions,
# so the destructors of our bridge functions run when a script error
# unwinds through them.
set(DUKTAPE_SOURCE_DIR /usr/share/duktape)
set(DUKTAPE_BUILD_DIR ${CMAKE_BINARY_DIR}/duktape)
foreach(f duktape.c duktape.h)
  if(NOT EXISTS ${DUKTAPE_SOURCE_DIR}/${f})
    message(FATAL_ERROR "${DUKTAPE_SOURCE_DIR}/${f} is missing: install duktape-dev (scripts/setup)")
  endif()
endforeach()
configure_file(${DUKTAPE_SOURCE_DIR}/duktape.c ${DUKTAPE_BUILD_DIR}/duktape.cpp COPYONLY)
configure_file(${DUKTAPE_SOURCE_DIR}/duktape.h ${DUKTAPE_BUILD_DIR}/duktape.h COPYONLY)
file(READ ${DUKTAPE_SOURCE_DIR}/duk_config.h DUK_CONFIG)
foreach(option INTERRUPT_COUNTER CPP_EXCEPTIONS)
  string(REPLACE "#undef DUK_USE_${option}\n" "#define DUK_USE_${option}\n" DUK_CONFIG "${DUK_CONFIG}")
endforeach()
string(REPLACE "#undef DUK_USE_EXEC_TIMEOUT_CHECK\n"
  "#if defined(__cplusplus)\nextern \"C\"\n#endif\nint tavrik_duk_exec_timeout_check(void *udata);\n#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) tavrik_duk_exec_timeout_check((udata))\n"
  DUK_CONFIG "${DUK_CONFIG}")
foreach(option INTERRUPT_COUNTER CPP_EXCEPTIONS EXEC_TIMEOUT_CHECK)
  if(NOT DUK_CONFIG MATCHES "#define DUK_USE_${option}")
    message(FATAL_ERROR "duk_config.h: could not switch on DUK_USE_${option}")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${DUKTAPE_BUILD_DIR}/duk_config.h CONTENT "${DUK_CONFIG}" @ONLY)

add_library(tavrik_duktape STATIC ${DUKTAPE_BUILD_DIR}/duktape.cpp
            ${PROJECT_SOURCE_DIR}/platform/script/duktape/DukHeap.cpp)
target_include_directories(tavrik_duktape BEFORE PUBLIC ${DUKTAPE_BUILD_DIR} ${PROJECT_SOURCE_DIR})
set_source_files_properties(${DUKTAPE_BUILD_DIR}/duktape.cpp PROPERTIES COMPILE_OPTIONS -w)
target_link_libraries(tavrik_duktape PUBLIC m)
