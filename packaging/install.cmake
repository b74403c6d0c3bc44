# What `cmake --install` places and `cpack -G DEB` packs. The installed tree keeps the build
# tree's shape relative to the programs: dmisl finds the MIF at ../share/ntorsa, the client
# library starts the dmisl beside the program, amslib-install finds the alert library under
# the library folder.

set(NTORSA_PROGRAMS ntorsa svcctl dmisl dmictl amslib-install ntorsa-machine ntorsa-inventory)
# The managers that need optional libraries are installed when they were built.
foreach(_optional dmisnmp dmiweb)
  if(TARGET ${_optional})
    list(APPEND NTORSA_PROGRAMS ${_optional})
  endif()
endforeach()
install(TARGETS ${NTORSA_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The alert library is a plug-in, never linked: a private folder of its own.
set(NTORSA_AMSLIB_DIR ${CMAKE_INSTALL_LIBDIR}/ntorsa)
install(TARGETS amslib.dll LIBRARY DESTINATION ${NTORSA_AMSLIB_DIR})
file(RELATIVE_PATH _amslib_from_bin /${CMAKE_INSTALL_BINDIR} /${NTORSA_AMSLIB_DIR}/amslib.dll)
target_compile_definitions(amslib-install PRIVATE NTORSA_INSTALLED_AMSLIB="${_amslib_from_bin}")

# The systemd units name the programs by their installed paths, which are known only when
# installing (cmake --install --prefix, or CPack's /usr).
set(NTORSA_UNITS ntorsa-dmisl.service ntorsa.service)
set(_unit_dir ${CMAKE_BINARY_DIR}/packaging/systemd)
foreach(_unit ${NTORSA_UNITS})
  install(CODE "
    set(NTORSA_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(${CMAKE_SOURCE_DIR}/packaging/systemd/${_unit}.in ${_unit_dir}/${_unit} @ONLY)")
  install(FILES ${_unit_dir}/${_unit} DESTINATION lib/systemd/system)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ntorsa
        RENAME README.packaging.md)

# The units' commands run as systemd would, against this build's programs.
if(NTORSA_BUILD_TESTS)
  set(NTORSA_BINDIR ${CMAKE_BINARY_DIR}/bin)
  foreach(_unit ${NTORSA_UNITS})
    configure_file(${CMAKE_SOURCE_DIR}/packaging/systemd/${_unit}.in ${CMAKE_BINARY_DIR}/packaging/build-units/${_unit} @ONLY)
  endforeach()
  add_test(NAME systemd_units COMMAND ${CMAKE_SOURCE_DIR}/packaging/test-units.sh
                                      ${CMAKE_BINARY_DIR}/packaging/build-units)
  set_tests_properties(systemd_units PROPERTIES TIMEOUT 120)
  add_test(NAME install_layout
           COMMAND ${CMAKE_SOURCE_DIR}/packaging/test-install.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(install_layout PROPERTIES TIMEOUT 120)
  add_test(NAME programs_alone COMMAND ${CMAKE_SOURCE_DIR}/packaging/test-programs-alone.sh
                                       ${CMAKE_SOURCE_DIR})
  set_tests_properties(programs_alone PROPERTIES TIMEOUT 60)
  add_test(NAME programs_command_line
           COMMAND ${CMAKE_SOURCE_DIR}/tests/programs/command_line_test.sh ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(programs_command_line PROPERTIES TIMEOUT 60)
endif()

# Without tests, "all" is the programs, the alert library and the MIF, and what they link.
if(NOT NTORSA_BUILD_TESTS)
  function(ntorsa_targets_under directory out)
    get_property(_targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(_subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(_subdirectory ${_subdirectories})
      ntorsa_targets_under(${_subdirectory} _more)
      list(APPEND _targets ${_more})
    endforeach()
    set(${out} ${_targets} PARENT_SCOPE)
  endfunction()
  function(ntorsa_leave_out_tests)
    ntorsa_targets_under(${CMAKE_SOURCE_DIR} _targets)
    foreach(_target ${_targets})
      if(NOT _target IN_LIST NTORSA_PROGRAMS AND NOT _target MATCHES "^(amslib\\.dll|ntorsa_mif|fuzz_[a-z_]+)$")
        set_property(TARGET ${_target} PROPERTY EXCLUDE_FROM_ALL TRUE)
      endif()
    endforeach()
  endfunction()
  # After every folder's deferred declarations.
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL ntorsa_leave_out_tests)
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ntorsa)
set(CPACK_PACKAGE_VENDOR "Varnell")
set(CPACK_PACKAGE_CONTACT "Varnell NtOrsa maintainers <ntorsa@varnell.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Varnell storage instrumentation service with its DMI Service Layer")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "VarNtOrsaService inventories the SCSI storage behind Varnell host adapters, serves it to\n"
    "DMI managers and watches disks for predicted failures, over substitutes for the Windows,\n"
    "DMI and alert-library interfaces it was written for (dmisl, svcctl, dmictl, amslib.dll).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Shared-library dependencies (libiscsi, SQLite, toml++, libsystemd, the C++ runtime) are
# read from the programs themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
                                       ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
                                       ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
