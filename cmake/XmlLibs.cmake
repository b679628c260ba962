# libxml2 and libxslt: the versions of cmake/xml-libs.txt, which scripts/setup
# (scripts/build-xml-libs) builds into the user's cache; the system's older
# ones are never taken in their place. Gives the imported targets
# PkgConfig::LIBXML2 and PkgConfig::LIBXSLT; programs find the shared
# libraries through their RUNPATH.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/xml-libs.txt tavrik_xml_lines REGEX "^[a-z]")
foreach(line IN LISTS tavrik_xml_lines)
  string(REGEX MATCH "^([a-z0-9]+) ([^ ]+)" _ "${line}")
  set(tavrik_xml_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(tavrik_cache $ENV{XDG_CACHE_HOME})
else()
  set(tavrik_cache $ENV{HOME}/.cache)
endif()
set(TAVRIK_XML_PREFIX ${tavrik_cache}/tavrik/xml-libs/libxml2-${tavrik_xml_libxml2}_libxslt-${tavrik_xml_libxslt})
if(NOT EXISTS ${TAVRIK_XML_PREFIX}/.complete)
  message(FATAL_ERROR "libxml2 ${tavrik_xml_libxml2} and libxslt ${tavrik_xml_libxslt} are not in ${TAVRIK_XML_PREFIX}: run scripts/setup")
endif()
set(tavrik_pc_path $ENV{PKG_CONFIG_PATH})
set(ENV{PKG_CONFIG_PATH} ${TAVRIK_XML_PREFIX}/lib/pkgconfig)
string(REGEX REPLACE "\\+.*|-.*" "" tavrik_xml2_version ${tavrik_xml_libxml2})
string(REGEX REPLACE "\\+.*|-.*" "" tavrik_xslt_version ${tavrik_xml_libxslt})
# A build folder configured against the system's libraries keeps their
# paths in pkg-config's cached library variables, which would win over the
# prefix: drop every such path that lies outside it.
foreach(var pkgcfg_lib_LIBXML2_xml2 pkgcfg_lib_LIBXSLT_xml2 pkgcfg_lib_LIBXSLT_xslt pkgcfg_lib_LIBXSLT_exslt)
  if(DEFINED CACHE{${var}})
    string(FIND "$CACHE{${var}}" "${TAVRIK_XML_PREFIX}/" tavrik_at)
    if(NOT tavrik_at EQUAL 0)
      unset(${var} CACHE)
    endif()
  endif()
endforeach()
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET GLOBAL libxml-2.0=${tavrik_xml2_version})
pkg_check_modules(LIBXSLT REQUIRED IMPORTED_TARGET GLOBAL libxslt=${tavrik_xslt_version})
set(ENV{PKG_CONFIG_PATH} "${tavrik_pc_path}")
