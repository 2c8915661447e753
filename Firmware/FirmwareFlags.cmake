# Tools and flags of the firmware image, shared by the image build
# (Firmware/CMakeLists.txt) and the test suite's rule checks.

find_program(PELORIN_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(PELORIN_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(PELORIN_LLVM_OBJDUMP NAMES llvm-objdump llvm-objdump-14 REQUIRED)
find_package(Python3 COMPONENTS Interpreter REQUIRED)

# Compile flags of every object of the image.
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
  -O2
  -fstack-usage
  -include ${PELORIN_AUTOGEN_HEADER}
  -I${CMAKE_SOURCE_DIR}/Include
  -I${CMAKE_SOURCE_DIR}/Kit/Include
  -I${CMAKE_SOURCE_DIR}/Whea/Pelorin/AutoGen
)

set(PELORIN_FIRMWARE_LINK_FLAGS
  /nodefaultlib
  /subsystem:efi_boot_service_driver
  /entry:_ModuleEntryPoint
  /dynamicbase
  /debug
  /opt:ref /opt:icf
  /filealign:512
  /Brepro
)

