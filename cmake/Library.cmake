# tavrik_library(<name> [DEPS ...]): one static library of every .cpp/.c in the
# calling folder. Includes are written from the project root
# ("platform/win/Text.h"), so the root is the public include directory.
function(tavrik_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# tavrik_tests(<folder> [STARTUP] [DEPS ...]): one GoogleTest program of every
# .cpp in tests/<folder>, registered with ctest. STARTUP adds the start-up
# values the host sets (tick frequency, start ticks and date).
function(tavrik_tests folder)
  cmake_parse_arguments(ARG "STARTUP;SERIAL" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  if(ARG_STARTUP)
    list(APPEND sources ${PROJECT_SOURCE_DIR}/tests/common/StartUpValues.cpp)
  endif()
  string(REPLACE "/" "_" tname "test_${folder}")
  add_executable(${tname} ${sources})
  target_link_libraries(${tname} PRIVATE ${ARG_DEPS} tavrik_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${tname} PRIVATE
    TAVRIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TAVRIK_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TAVRIK_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  # SERIAL: the program's tests share one resource (a served sample and its
  # data folder), so they run one at a time, beside the other programs.
  set(lock)
  if(ARG_SERIAL)
    set(lock RESOURCE_LOCK ${tname})
  endif()
  gtest_discover_tests(${tname}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "WINROOT=${CMAKE_BINARY_DIR}/winroot/${tname}"
               TIMEOUT 300 ${lock})
endfunction()
