# What `cmake --install` places and `cpack -G DEB` packs. The installed tree keeps the build
# tree's shape relative to the programs: dmisl finds the MIF at ../share/ntorsa, the client
# library starts the dmisl beside the program, amslib-install finds the alert library under
# the library folder.

set(NTORSA_PROGRAMS ntorsa svcctl dmisl dmictl dmialert amslib-install ntorsa-machine ntorsa-inventory)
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
set(NTORSA_UNITS ntorsa-dmisl.service ntorsa.service ntorsa-dmialert.service)
foreach(_optional dmiweb dmisnmp)
  if(TARGET ${_optional})
    list(APPEND NTORSA_UNITS ntorsa-${_optional}.service)
  endif()
endforeach()
set(_unit_dir ${CMAKE_BINARY_DIR}/packaging/systemd)
foreach(_unit ${NTORSA_UNITS})
  install(CODE "
    set(NTORSA_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(${CMAKE_SOURCE_DIR}/packaging/systemd/${_unit}.in ${_unit_dir}/${_unit} @ONLY)")
  install(FILES ${_unit_dir}/${_unit} DESTINATION lib/systemd/system)
endforeach()
set(NTORSA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/ntorsa)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/README.md DESTINATION ${NTORSA_DOC_DIR}
        RENAME README.packaging.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
              ${CMAKE_SOURCE_DIR}/tools/dmialert/ntorsa.conf.example
        DESTINATION ${NTORSA_DOC_DIR})

# The changelog, as a native Debian package keeps it; its newest entry is this version.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog _newest LIMIT_COUNT 1)
if(NOT _newest MATCHES "^ntorsa \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry is \"${_newest}\", "
                      "not version ${PROJECT_VERSION}: add an entry for it")
endif()
set(_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${_changelog}
  COMMAND gzip -9n < ${CMAKE_SOURCE_DIR}/packaging/debian/changelog > ${_changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(ntorsa_changelog ALL DEPENDS ${_changelog})
install(FILES ${_changelog} DESTINATION ${NTORSA_DOC_DIR})

# A manual page for every program, made from its own --help (help2man) when the build is done.
find_program(NTORSA_HELP2MAN help2man)
if(NTORSA_HELP2MAN)
  set(_man_dir ${CMAKE_BINARY_DIR}/packaging/man)
  set(_pages)
  foreach(_program ${NTORSA_PROGRAMS})
    list(APPEND _pages ${_man_dir}/${_program}.1.gz)
  endforeach()
  add_custom_command(OUTPUT ${_pages}
    COMMAND ${CMAKE_SOURCE_DIR}/packaging/make-manpages.sh $<TARGET_FILE_DIR:dmisl>
            ${CMAKE_SOURCE_DIR} ${_man_dir} ${NTORSA_PROGRAMS}
    DEPENDS ${NTORSA_PROGRAMS} ${CMAKE_SOURCE_DIR}/packaging/make-manpages.sh
            ${CMAKE_SOURCE_DIR}/README.md
    COMMENT "Writing the manual pages" VERBATIM)
  add_custom_target(ntorsa_manpages ALL DEPENDS ${_pages})
  install(FILES ${_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man is not installed: no manual pages (scripts/install-deps.sh build)")
endif()

# The MIB module of what dmisnmp serves, where net-snmp's tools and snmpd look for MIBs.
if(TARGET dmisnmp)
  set(_mib ${CMAKE_BINARY_DIR}/packaging/VARNELL-NTORSA-DMI-MIB.txt)
  add_custom_command(OUTPUT ${_mib}
    COMMAND ${CMAKE_SOURCE_DIR}/packaging/make-mib.sh $<TARGET_FILE_DIR:dmisl>
            ${CMAKE_SOURCE_DIR}/mif/varorsa.mif ${_mib}
    DEPENDS dmisl dmictl dmisnmp ${CMAKE_SOURCE_DIR}/mif/varorsa.mif
            ${CMAKE_SOURCE_DIR}/packaging/make-mib.sh
    COMMENT "Writing the MIB module" VERBATIM)
  add_custom_target(ntorsa_mib ALL DEPENDS ${_mib})
  install(FILES ${_mib} DESTINATION ${CMAKE_INSTALL_DATADIR}/snmp/mibs)
endif()

# Prometheus: the rules, and examples of the scrape job, its targets and an Alertmanager route.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/prometheus/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/ntorsa/prometheus
        FILES_MATCHING PATTERN "*.yml" PATTERN "README.md")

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
  add_test(NAME prometheus_rules COMMAND ${CMAKE_SOURCE_DIR}/packaging/prometheus/test-rules.sh)
  set_tests_properties(prometheus_rules PROPERTIES TIMEOUT 60 SKIP_RETURN_CODE 77)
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
      if(NOT _target IN_LIST NTORSA_PROGRAMS AND NOT _target MATCHES "^(amslib\\.dll|ntorsa_(mif|changelog|manpages|mib)|fuzz_[a-z_]+)$")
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
# Lines of the long description stay under 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "VarNtOrsaService inventories the SCSI storage behind Varnell host\n"
    "adapters, serves it to DMI managers and watches disks for predicted\n"
    "failures, over substitutes for the Windows, DMI and alert-library\n"
    "interfaces it was written for (dmisl, svcctl, dmictl, amslib.dll).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Shared-library dependencies (libiscsi, SQLite, toml++, libsystemd, the C++ runtime) are
# read from the programs themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The postinst makes the system group ntorsa with addgroup.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# The maintainer scripts, with the units they enable, start and stop (stopped in the reverse
# order).
string(REPLACE ";" " " NTORSA_DEB_UNITS "${NTORSA_UNITS}")
set(_reversed ${NTORSA_UNITS})
list(REVERSE _reversed)
string(REPLACE ";" " " NTORSA_DEB_UNITS_STOP_ORDER "${_reversed}")
foreach(_script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${_script}.in
                 ${CMAKE_BINARY_DIR}/packaging/debian/${_script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/debian/${_script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
