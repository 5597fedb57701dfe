# The Debian package: the agent in /usr/bin, its systemd unit, an example configuration readable
# by root only, the log directory and the licence notices. Dependencies are computed from the
# binary by dpkg-shlibdeps. Built by scripts/build-deb.sh (cpack -G DEB).
set(_pkg ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS qn-os-metrics RUNTIME DESTINATION bin COMPONENT agent)
# Debian 12 keeps units in /lib (an alias of /usr/lib that dpkg does not know about).
install(FILES ${_pkg}/qn-os-metrics.service DESTINATION /lib/systemd/system COMPONENT agent)
install(FILES ${_pkg}/qn-os-metrics.conf DESTINATION /etc/quenlo
        PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT agent)
install(DIRECTORY DESTINATION /var/log/quenlo
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
        COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/qn-os-metrics COMPONENT agent)
install(FILES ${_pkg}/prometheus/prometheus.yml DESTINATION share/doc/qn-os-metrics/examples
        COMPONENT agent)

# The notices are the program's own --license text, so that they always match what it links.
set(_copyright ${CMAKE_BINARY_DIR}/packaging/copyright)
add_custom_command(OUTPUT ${_copyright}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND $<TARGET_FILE:qn-os-metrics> --license > ${_copyright}
  DEPENDS qn-os-metrics
  VERBATIM)
add_custom_target(qn_package_copyright ALL DEPENDS ${_copyright})
install(FILES ${_copyright} DESTINATION share/doc/qn-os-metrics COMPONENT agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qn-os-metrics)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Linux host-monitoring agent")
set(CPACK_PACKAGE_DESCRIPTION "Collects CPU, memory, disk, file-system, network, socket and \
process metrics once a second and ships them to the local aggregator; reports health, host \
variables and events to the monitoring API.")
set(CPACK_PACKAGE_CONTACT "Quenlo <support@quenlo.com>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Loaded only when a CPU profile is asked for (--profiling=cpu/...).
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libgoogle-perftools4")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_pkg}/conffiles ${_pkg}/postinst ${_pkg}/prerm ${_pkg}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_MONOLITHIC_INSTALL ON)
include(CPack)
