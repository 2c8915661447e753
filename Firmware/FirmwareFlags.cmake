# Tools and flags of the firmware image, shared by the image build
# (Firmware/CMakeLists.txt) and the test suite's rule checks.

find_program(PELORIN_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(PELORIN_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(PELORIN_LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)
find_program(PELORIN_LLVM_NM NAMES llvm-nm llvm-nm-14 REQUIRED)
find_package(Python3 COMPONENTS Interpreter REQUIRED)

# Compile flags of every object of the image. The image is optimised for
# size as a whole: -Oz, and the objects are LLVM bitcode that lld-link
# optimises and generates code for in one unit (link-time optimisation).
set(PELORIN_FIRMWARE_CXX_FLAGS
  --target=x86_64-unknown-windows
  -std=gnu++17
  -ffreestanding -fno-builtin
  -mno-red-zone -fno-stack-protector -mno-stack-arg-probe
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables
  -fno-strict-aliasing
  -ffunction-sections -fdata-sections
  -Wglobal-constructors
  -Wframe-larger-than=1024
  ${PELORIN_WARNINGS}
  ${PELORIN_PREFIX_MAP}
  -gcodeview
  -Oz
  -flto
  -include ${PELORIN_AUTOGEN_HEADER}
  -I${CMAKE_SOURCE_DIR}/Include
  -I${CMAKE_SOURCE_DIR}/Kit/Include
  -I${CMAKE_SOURCE_DIR}/Whea/Pelorin/AutoGen
)

# Link flags. Sections lie at 32-byte boundaries in the file (the
# 512-byte default pads each of them); in memory they keep the 4 KiB
# default, so that the DXE core can give code and data their own page
# attributes. The CodeView entry names the PDB by its file name alone,
# which is all the dead-loop notice uses, and keeps the image the same
# whatever the build directory. /lldsavetemps keeps the object that
# link-time optimisation generated (Pelorin.efi.lto.obj), which the
# image report reads for frames and calls.
#
# The same sources give the same bytes from any checkout, at any time:
# /Brepro puts a hash of the image in place of the COFF and debug
# directory time stamps (the clock otherwise), and lld-link derives the
# CodeView GUID (the image's and the PDB's) from the PDB's contents. Those
# hold the link's command line, its directory and the object names, so
# the link names its files relative to the build directory
# (Firmware/CMakeLists.txt) and /pdbsourcepath:. puts "." for that
# directory where lld-link would write the absolute one. The
# objects carry no path into the image: __FILE__ is relative to the tree
# (PELORIN_PREFIX_MAP), and -gcodeview without -g emits no line or type
# records, so the PDB holds publics and section contributions only.
set(PELORIN_FIRMWARE_LINK_FLAGS
  /nodefaultlib
  /subsystem:efi_boot_service_driver
  /entry:_ModuleEntryPoint
  /dynamicbase
  /debug
  /pdbaltpath:%_PDB%
  /opt:ref /opt:icf
  /filealign:32
  /Brepro
  /pdbsourcepath:.
  /lldsavetemps
)

# Budgets of the shipped image, checked by the image report: file size,
# and the instructions of a DEBUG message that the settled level drops.
set(PELORIN_IMAGE_SIZE_BUDGET 13792)
set(PELORIN_FILTERED_DEBUG_BUDGET 40)

# Where scripts/edk2-build.sh puts the EDK II builds of the package
# (<TARGET>_<TOOLCHAIN>/X64/Pelorin.efi), which the image is compared with.
set(PELORIN_EDK2_PACKAGE_BUILD ${CMAKE_BINARY_DIR}/edk2/workspace/Build/PelorinPkg
    CACHE PATH "Output directory of the EDK II builds of PelorinPkg")

