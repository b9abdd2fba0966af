# Header-only libraries of the build machine for the Windows cross build: only their own
# folder is put on the include path, never the host's /usr/include.
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_nlohmann_dir ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${_nlohmann_dir})
  file(CREATE_LINK /usr/include/nlohmann ${_nlohmann_dir}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_nlohmann_dir})
  set(nlohmann_json_FOUND TRUE)
endif()

# zlib1.dll is on no seller's machine: the programs take zlib's static library.
set(ZLIB_USE_STATIC_LIBS ON)
# A build folder configured before found the import library; look again.
foreach(_zlib_var ZLIB_LIBRARY ZLIB_LIBRARY_RELEASE)
  if(${_zlib_var} MATCHES "\\.dll\\.a$")
    unset(${_zlib_var} CACHE)
  endif()
endforeach()
