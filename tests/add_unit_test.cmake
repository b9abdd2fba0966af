# add_unit_test(NAME target SOURCES file... LIBS library...
#               [DEFINITIONS name=value...] [DEPENDS target...] [TIMEOUT seconds]
#               [ENVIRONMENT name=value...] [AUTOMOC] [ONE_TEST | NO_TEST])
# A test program and its tests. By default each GoogleTest case is a ctest test of its own
# (discovered after the build), with TIMEOUT (120 s unless given) each. ONE_TEST runs the
# program as one ctest test named after it, with TIMEOUT and ENVIRONMENT (a Qt Test program,
# or a Windows suite run under Wine, where discovery would start Wine for every listing).
# NO_TEST builds the program only: a script, or the Windows build's ctest, runs it.
include(GoogleTest)

function(add_unit_test)
  cmake_parse_arguments(T "AUTOMOC;ONE_TEST;NO_TEST" "NAME;TIMEOUT"
                        "SOURCES;LIBS;DEFINITIONS;DEPENDS;ENVIRONMENT" ${ARGN})
  if(NOT T_NAME OR NOT T_SOURCES OR T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_unit_test: NAME and SOURCES, and nothing else unknown (${T_UNPARSED_ARGUMENTS})")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  if(T_DEFINITIONS)
    target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  if(T_AUTOMOC)
    set_target_properties(${T_NAME} PROPERTIES AUTOMOC ON)
  endif()
  if(T_NO_TEST)
    return()
  endif()
  if(T_ONE_TEST)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
    if(T_ENVIRONMENT)
      set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
  else()
    if(T_ENVIRONMENT)
      gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${T_TIMEOUT}
                           ENVIRONMENT "${T_ENVIRONMENT}")
    else()
      gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${T_TIMEOUT})
    endif()
  endif()
endfunction()
