# Module images of the host build.
#
# A module image is a shared object holding the module's sources, its
# libraries and the host instances of the kit libraries. Module code is
# freestanding C++ in both builds: no exceptions, RTTI, thread-safe statics,
# static constructors or library calls. EFIAPI is the Microsoft x64
# convention (see Kit/Include/Base.h). The platform loads a private copy of
# the image for every load, so each load starts with fresh globals.
#
#   pelorin_add_module(NAME <image name>
#                      SOURCES <module and library sources>
#                      DEFINES <build-time settings of this variant>
#                      INCLUDES <extra include directories>)
#
# The image lands in ${PELORIN_MODULE_DIR}/<name>.so.

set(PELORIN_MODULE_CXX_FLAGS
  -std=gnu++17
  -ffreestanding -fno-builtin
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-stack-protector
  -fno-strict-aliasing -fshort-wchar
  -mno-red-zone
  -Wglobal-constructors
  ${PELORIN_WARNINGS}
  ${PELORIN_PREFIX_MAP})

function(pelorin_add_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEFINES;INCLUDES" ${ARGN})
  add_library(${M_NAME} MODULE ${M_SOURCES} ${KIT_LIBRARY_SOURCES_COMMON} ${KIT_LIBRARY_SOURCES_HOST})
  set_target_properties(${M_NAME} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${PELORIN_MODULE_DIR}
    CXX_STANDARD 17
    CXX_EXTENSIONS ON
    # Linked by the C driver: module images take nothing from the C++
    # runtime library.
    LINKER_LANGUAGE C)
  # -Wglobal-constructors is a clang warning; gcc has no equivalent and
  # would reject it, so keep it for clang and rely on the firmware build
  # (clang) to enforce the rule.
  set(flags ${PELORIN_MODULE_CXX_FLAGS})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    list(REMOVE_ITEM flags -Wglobal-constructors)
  endif()
  target_compile_options(${M_NAME} PRIVATE ${flags})
  # A module's CpuDeadLoop never returns; the platform sees it entered
  # through the kit's function-entry hook (Kit/Include/Library/KitHostHooks.h),
  # for which its source alone is instrumented.
  foreach(source ${M_SOURCES})
    if(source MATCHES "/Library/BaseLib/CpuDeadLoop\\.cpp$")
      set_property(SOURCE ${source} TARGET_DIRECTORY ${M_NAME} PROPERTY COMPILE_OPTIONS -finstrument-functions)
    endif()
  endforeach()
  target_compile_definitions(${M_NAME} PRIVATE PELORIN_HOST_BUILD=1 ${M_DEFINES})
  target_include_directories(${M_NAME} PRIVATE
    ${M_INCLUDES}
    ${CMAKE_SOURCE_DIR}/Include
    ${CMAKE_SOURCE_DIR}/Kit/Include)
  # Bind every reference inside the image to the image itself, so that a
  # second load of the same image (or the executable) never interposes.
  target_link_options(${M_NAME} PRIVATE -Wl,-Bsymbolic -Wl,-z,defs)
  if(PELORIN_SANITIZE)
    target_link_options(${M_NAME} PRIVATE -Wl,-z,undefs)
  endif()
endfunction()
