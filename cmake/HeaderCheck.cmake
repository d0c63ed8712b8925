# Every header of the project compiled on its own, as the first and only
# include of a file generated for it (target header_check).
#
# The builds compile their sources in batches (unity builds), and in a batch
# a header that lacks an include compiles all the same behind one that an
# earlier file of the batch made. Here every header is shown to stand
# alone; what a .cpp file itself uses beyond its headers fails only where no
# earlier file of its batch included it already.
#
# The headers are those of the folders the top directory adds; a header
# added later makes the build configure again (CONFIGURE_DEPENDS). The check
# sees every include folder and macro that any target of the project has,
# since a header may use what the target that includes it defines (a test's
# path of a program it runs). Its files are compiled without optimisation
# and debug information: nothing of them is linked, only the compiler's
# verdict counts.
function(project_add_header_check)
  get_property(folders DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  set(headers "")
  foreach(folder IN LISTS folders)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${folder}/*.h)
    list(APPEND headers ${found})
  endforeach()
  list(SORT headers)

  set(sources "")
  foreach(header IN LISTS headers)
    set(source ${CMAKE_BINARY_DIR}/header_check/${header}.cpp)
    # Written only when it changes, so that a new configure compiles none
    # of them again.
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n" @ONLY)
    list(APPEND sources ${source})
  endforeach()

  add_library(header_check OBJECT ${sources})
  set_target_properties(header_check PROPERTIES UNITY_BUILD OFF)
  target_compile_options(header_check PRIVATE -O0 -g0)

  # What every target of the project uses and defines, gathered from the
  # targets of every folder.
  set(pending ${PROJECT_SOURCE_DIR})
  set(libraries "")
  set(definitions "")
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      if(target STREQUAL "header_check")
        continue()
      endif()
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "UTILITY")
        continue()
      endif()
      if(NOT type STREQUAL "EXECUTABLE")
        list(APPEND libraries ${target})
      endif()
      get_target_property(linked ${target} LINK_LIBRARIES)
      foreach(library IN LISTS linked)
        if(TARGET ${library})
          get_target_property(linked_type ${library} TYPE)
          if(NOT linked_type STREQUAL "EXECUTABLE")
            list(APPEND libraries ${library})
          endif()
        endif()
      endforeach()
      get_target_property(defined ${target} COMPILE_DEFINITIONS)
      if(defined)
        list(APPEND definitions ${defined})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES libraries)
  # One definition of each macro: the targets that define the same name
  # give it the same value.
  set(names "")
  set(unique_definitions "")
  foreach(definition IN LISTS definitions)
    string(REGEX REPLACE "=.*" "" name "${definition}")
    if(NOT name IN_LIST names)
      list(APPEND names ${name})
      list(APPEND unique_definitions "${definition}")
    endif()
  endforeach()
  target_link_libraries(header_check PRIVATE ${libraries})
  # The windows' headers need the framework's GUI, which a target that links
  # only the base library has switched off (see Dependencies.cmake); with it
  # on, the base library's headers compile all the same.
  set_target_properties(header_check PROPERTIES WX_GUI ON)
  target_compile_definitions(header_check PRIVATE ${unique_definitions})
endfunction()
