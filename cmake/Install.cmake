# Install rules and the Debian package.
#
#   cmake --install build --prefix PREFIX     the tools into PREFIX
#   (cd build && cpack -G DEB)                build/pelorin_<version>_amd64.deb
#
# Laid out as a Debian package is, under the prefix (/usr for the package):
#
#   bin/pelorin-sim, bin/pelorin-sweep
#   lib/pelorin/Modules/*.so          the module variants of the host build
#   lib/pelorin/Firmware/Pelorin.efi  the firmware image (--firmware qemu)
#   lib/pelorin/Qemu/*.efi            the harness, the probe drivers, Pelorin-Mask27/Pelorin.efi
#   lib/pelorin/edk2/{FV,Acpi}        the EDK II test platform, when it was built (--firmware edk2)
#   share/pelorin/Fixtures/{Acpi,Fv}  the ACPI tables and volumes of the default platform, the
#                                     volumes' descriptions
#   share/pelorin/Scenarios/          the repository's scenarios
#   share/doc/pelorin/                README.md and docs/ (with docs/Examples)
#
# The tools find these from their own place (Host/Base/Layout.h), so the
# prefix can be moved; PELORIN_INSTALL_LIBDIR and PELORIN_INSTALL_DATADIR
# (set in CMakeLists.txt) are the one statement of the layout for both.

set(PELORIN_INSTALL_DOCDIR share/doc/pelorin)

install(TARGETS pelorin-sim pelorin-sweep RUNTIME DESTINATION bin)
# The module variants: Whea/Pelorin/CMakeLists.txt.

install(DIRECTORY ${CMAKE_BINARY_DIR}/Fixtures/Acpi ${CMAKE_BINARY_DIR}/Fixtures/Fv
  DESTINATION ${PELORIN_INSTALL_DATADIR}/Fixtures
  FILES_MATCHING PATTERN "*.aml" PATTERN "*.fv")
# The volumes' descriptions, for `fv build --base-dir share/pelorin/Fixtures`.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Fixtures/Fv DESTINATION ${PELORIN_INSTALL_DATADIR}/Fixtures
  FILES_MATCHING PATTERN "*.json")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/Scenarios DESTINATION ${PELORIN_INSTALL_DATADIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${PELORIN_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs DESTINATION ${PELORIN_INSTALL_DOCDIR})

if(PELORIN_FIRMWARE)
  install(FILES ${CMAKE_BINARY_DIR}/Firmware/Pelorin.efi DESTINATION ${PELORIN_INSTALL_LIBDIR}/Firmware)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/Qemu/ DESTINATION ${PELORIN_INSTALL_LIBDIR}/Qemu
    FILES_MATCHING PATTERN "*.efi"
    PATTERN "CMakeFiles" EXCLUDE
    PATTERN "Objects" EXCLUDE
    PATTERN "*.objects" EXCLUDE)
  # The EDK II test platform is built apart (scripts/edk2-build.sh ovmf):
  # installed when it is there.
  set(edk2_fv ${CMAKE_BINARY_DIR}/edk2/workspace/Build/OvmfPelorinX64/DEBUG_GCC5/FV)
  install(DIRECTORY ${edk2_fv}/ DESTINATION ${PELORIN_INSTALL_LIBDIR}/edk2/FV OPTIONAL
    FILES_MATCHING PATTERN "OVMF_CODE.fd" PATTERN "OVMF_VARS.fd" PATTERN "Ffs" EXCLUDE)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/edk2/workspace/Platform/OvmfPelorin/Acpi/
    DESTINATION ${PELORIN_INSTALL_LIBDIR}/edk2/Acpi OPTIONAL FILES_MATCHING PATTERN "*.aml")
endif()

set(CPACK_PACKAGE_NAME pelorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Pelorin developers <pelorin-dev@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Pelorin APEI driver on an emulated UEFI platform: pelorin-sim and pelorin-sweep")
set(CPACK_PACKAGE_DESCRIPTION
    "pelorin-sim runs the Pelorin DXE driver's module images on an emulated UEFI/PI platform, or in OVMF under QEMU, from scenario files, checks what they expect, and builds and lists firmware volumes and flash device maps; pelorin-sweep runs every scenario with each platform call failing in turn.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# Depends: what the executables link (libssl3, liblzma5, libbrotli1, the C
# and C++ runtimes), read off them by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# --firmware qemu boots Debian's OVMF under QEMU.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qemu-system-x86, ovmf")
include(CPack)
