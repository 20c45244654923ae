# The control side as a Debian package (cpack -G DEB in a build directory): tova-ctl, its man
# page, bash completion, a systemd unit for a console server and an example settings file.
if(WIN32 OR NOT TARGET tova-ctl)
  return()
endif()

set(pkg ${CMAKE_CURRENT_LIST_DIR})
install(TARGETS tova-ctl RUNTIME DESTINATION bin COMPONENT ctl)
install(FILES ${pkg}/tova-ctl.1 DESTINATION share/man/man1 COMPONENT ctl)
install(FILES ${pkg}/tova-ctl.bash-completion DESTINATION share/bash-completion/completions
  RENAME tova-ctl COMPONENT ctl)
install(FILES ${pkg}/tova-console@.service DESTINATION lib/systemd/system COMPONENT ctl)
install(FILES ${pkg}/ctl.conf.example DESTINATION share/doc/tova-ctl/examples RENAME ctl.conf
  COMPONENT ctl)

# Debian versions start with a digit; a git revision gets "0~" in front.
set(deb_version "${TOVA_EFFECTIVE_VERSION}")
if(NOT deb_version MATCHES "^[0-9]")
  set(deb_version "0~${deb_version}")
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tova-ctl)
set(CPACK_PACKAGE_VERSION "${deb_version}")
set(CPACK_PACKAGE_CONTACT "tova maintainers <tova@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "control side of the tova remote-assistance agent")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "tova-ctl signs commands for tova agents and runs them, lists their status, keeps a history,\n serves a web console and sets up and checks the MQTT broker they meet at.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The build keeps its debugging information; the package does not.
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};tova;ctl;/")
include(CPack)

if(TOVA_BUILD_TESTS)
  # Runs when a package was made in this build directory (scripts/test makes one in release).
  add_test(NAME package_deb COMMAND ${pkg}/test-package ${CMAKE_BINARY_DIR})
  set_tests_properties(package_deb PROPERTIES SKIP_RETURN_CODE 77)
endif()
