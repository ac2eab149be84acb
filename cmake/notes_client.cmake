# The Notes client library that the module links: by default the stand-in built
# from libnotes/; with NOTES_LIBRARY set, an installed one, and then libnotes/ is
# not built at all. Either way the module compiles against the project's own
# declarations in notes/ and links the interface target notes_api.

set(NOTES_LIBRARY "" CACHE STRING
  "Installed Notes client library to link instead of building the stand-in: its file, or a folder to search for it")
set(NOTES_INCLUDE_DIR "" CACHE PATH
  "Include folder of that installation, searched after the project's own notes/")
set(NOTES_DEFINITIONS "" CACHE STRING
  "Compile definitions that installation asks for: NAME or NAME=VALUE, separated by spaces or semicolons")

add_library(notes_api INTERFACE)
target_include_directories(notes_api INTERFACE ${PROJECT_SOURCE_DIR})

if(NOT NOTES_LIBRARY)
  set(QUENDRILAX_STANDIN ON)
  return()
endif()
set(QUENDRILAX_STANDIN OFF)

# A folder is searched for the platform's name first, then for the stand-in's,
# so that the stand-in installed under a prefix serves as an installation too.
if(IS_DIRECTORY "${NOTES_LIBRARY}")
  unset(NOTES_CLIENT_FILE CACHE)
  find_library(NOTES_CLIENT_FILE NAMES notes notes_standin
               PATHS "${NOTES_LIBRARY}" PATH_SUFFIXES lib lib64 NO_DEFAULT_PATH)
  if(NOT NOTES_CLIENT_FILE)
    message(FATAL_ERROR "NOTES_LIBRARY: no libnotes.so in ${NOTES_LIBRARY} (nor in its lib/ or lib64/)")
  endif()
  set(notes_client_file "${NOTES_CLIENT_FILE}")
elseif(EXISTS "${NOTES_LIBRARY}")
  set(notes_client_file "${NOTES_LIBRARY}")
else()
  message(FATAL_ERROR "NOTES_LIBRARY: ${NOTES_LIBRARY} is neither a file nor a folder")
endif()
get_filename_component(NOTES_CLIENT_DIR "${notes_client_file}" DIRECTORY)
message(STATUS "Notes client library: ${notes_client_file}")

add_library(notes_client SHARED IMPORTED)
set_target_properties(notes_client PROPERTIES IMPORTED_LOCATION "${notes_client_file}")
target_link_libraries(notes_api INTERFACE notes_client)

if(NOTES_INCLUDE_DIR)
  if(NOT IS_DIRECTORY "${NOTES_INCLUDE_DIR}")
    message(FATAL_ERROR "NOTES_INCLUDE_DIR: ${NOTES_INCLUDE_DIR} is not a folder")
  endif()
  target_include_directories(notes_api INTERFACE "${NOTES_INCLUDE_DIR}")
endif()

string(REPLACE " " ";" notes_definitions "${NOTES_DEFINITIONS}")
list(REMOVE_ITEM notes_definitions "")
list(TRANSFORM notes_definitions REPLACE "^-D" "")
target_compile_definitions(notes_api INTERFACE ${notes_definitions})
