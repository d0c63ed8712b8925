# Every outside library the project builds with, as imported targets.
# All of them come from Debian packages installed by scripts/deps.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(WXSQLITE3 REQUIRED IMPORTED_TARGET wxsqlite3-3.2)
pkg_check_modules(GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi)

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
