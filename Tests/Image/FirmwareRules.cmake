# Checks that the firmware build enforces its two link-time rules, with the
# very flags the image is built with:
#   - a dynamic initialiser is a compile error (-Wglobal-constructors -Werror);
#   - an undefined external is a link error (no default libraries, no
#     imports: every symbol must come from the image's own objects).
# A probe that follows the rules must compile and link, so that a failure
# above is for the stated reason.
#
#   cmake -DCLANGXX=... -DLLD_LINK=... -DCXX_FLAGS=<;-list> -DLINK_FLAGS=<;-list>
#         -DPROBES=<dir> -DWORK=<dir> -P FirmwareRules.cmake

file(MAKE_DIRECTORY ${WORK})

function(compile name result output)
  execute_process(
    COMMAND ${CLANGXX} ${CXX_FLAGS} -c ${PROBES}/${name}.cpp -o ${WORK}/${name}.obj
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

function(link name result output)
  execute_process(
    COMMAND ${LLD_LINK} ${LINK_FLAGS} /out:${WORK}/${name}.efi /pdb:${WORK}/${name}.pdb ${WORK}/${name}.obj
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

compile(Clean rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the clean probe does not compile:\n${out}")
endif()
link(Clean rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the clean probe does not link:\n${out}")
endif()

compile(GlobalConstructor rc out)
if(rc EQUAL 0)
  message(FATAL_ERROR "a dynamic initialiser compiled")
endif()
if(NOT out MATCHES "-Wglobal-constructors")
  message(FATAL_ERROR "the dynamic initialiser failed for another reason:\n${out}")
endif()

compile(UndefinedExternal rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the undefined-external probe does not compile:\n${out}")
endif()
link(UndefinedExternal rc out)
if(rc EQUAL 0)
  message(FATAL_ERROR "an image with an undefined external linked")
endif()
if(NOT out MATCHES "undefined symbol: ProbeMissingFunction")
  message(FATAL_ERROR "the link failed for another reason:\n${out}")
endif()
message(STATUS "firmware rules enforced")
