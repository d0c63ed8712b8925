# Every outside library the project builds with, as imported targets.
# All of them come from Debian packages installed by scripts/deps.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(WXSQLITE3 REQUIRED IMPORTED_TARGET wxsqlite3-3.2)
# ICU: where a line of a window's text may break.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
# krb5-gssapi gives its include folder as "-isystem <dir>", which CMake's
# own imported target files as an include folder on the first configure and
# as a compile option on the next, so that a second configure of the same
# tree recompiles what uses it. The target is made here from the flags
# instead, the same on every configure.
pkg_check_modules(GSSAPI REQUIRED krb5-gssapi)
add_library(PkgConfig::GSSAPI INTERFACE IMPORTED GLOBAL)
set(gssapi_includes ${GSSAPI_INCLUDE_DIRS})
set(gssapi_options "")
set(gssapi_next_is_include FALSE)
foreach(flag IN LISTS GSSAPI_CFLAGS_OTHER)
  if(gssapi_next_is_include)
    list(APPEND gssapi_includes "${flag}")
    set(gssapi_next_is_include FALSE)
  elseif(flag STREQUAL "-isystem")
    set(gssapi_next_is_include TRUE)
  elseif(flag MATCHES "^-isystem(.+)")
    list(APPEND gssapi_includes "${CMAKE_MATCH_1}")
  else()
    list(APPEND gssapi_options "${flag}")
  endif()
endforeach()
target_include_directories(PkgConfig::GSSAPI SYSTEM INTERFACE ${gssapi_includes})
target_compile_options(PkgConfig::GSSAPI INTERFACE ${gssapi_options})
target_link_libraries(PkgConfig::GSSAPI INTERFACE ${GSSAPI_LINK_LIBRARIES} ${GSSAPI_LDFLAGS_OTHER})

# wxWidgets through wx-config: the service side links only the base library,
# windowed programs add core.
find_program(WX_CONFIG wx-config REQUIRED)

function(project_wx_target name libs)
  execute_process(COMMAND ${WX_CONFIG} --cxxflags ${libs}
                  OUTPUT_VARIABLE cxxflags OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${WX_CONFIG} --libs ${libs}
                  OUTPUT_VARIABLE ldflags OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(cxxflags UNIX_COMMAND "${cxxflags}")
  separate_arguments(ldflags UNIX_COMMAND "${ldflags}")
  set(includes "")
  set(options "")
  foreach(flag IN LISTS cxxflags)
    if(flag MATCHES "^-I(.*)")
      list(APPEND includes "${CMAKE_MATCH_1}")
    elseif(flag STREQUAL "-DwxUSE_GUI=0")
      # The base library's headers without the GUI's parts, but in a
      # target that links the windowed libraries too (WX_GUI, see below),
      # whose headers need them.
      list(APPEND options "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:WX_GUI>>>:${flag}>")
    else()
      list(APPEND options "${flag}")
    endif()
  endforeach()
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  # System includes keep the framework's own warnings out of our build.
  target_include_directories(${name} SYSTEM INTERFACE ${includes})
  target_compile_options(${name} INTERFACE ${options})
  target_link_libraries(${name} INTERFACE ${ldflags})
endfunction()

project_wx_target(wx::base "base")
# The windowed libraries (uicommon/ and the programs above it); the service
# never links it.
project_wx_target(wx::core "core,base")
# A target that links wx::core, directly or through a library, has WX_GUI
# set, so the base library's flags leave the GUI on for it.
set_property(TARGET wx::core PROPERTY INTERFACE_WX_GUI ON)
set_property(TARGET wx::core APPEND PROPERTY COMPATIBLE_INTERFACE_BOOL WX_GUI)
