# pl_library(NAME DEPS...): one static library from every .cpp file of the
# calling directory and its subfolders. Left to the directory itself:
# platform code (files ending in Gtk.cpp, X11.cpp or Libsecret.cpp, which
# need GTK, X11 or libsecret), program entry points (Main.cpp) and anything
# under a folder named fake/ (link-time stand-ins for tests). A directory
# that builds a subfolder as a library of its own sets PL_LIBRARY_EXCLUDE to
# a regular expression of the paths to leave out.
# pl_werror_below(DIR): -Werror for every library, module and program
# defined in DIR and the folders below it (tests and benchmarks are defined
# elsewhere and keep warnings as warnings).
function(pl_werror_below dir)
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endforeach()
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    pl_werror_below(${subdir})
  endforeach()
endfunction()

function(pl_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(Gtk|X11|Libsecret)\\.cpp$|/Main\\.cpp$|/fake/")
  if(PL_LIBRARY_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${PL_LIBRARY_EXCLUDE}")
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()
