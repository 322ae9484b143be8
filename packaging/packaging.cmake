# packaging.cmake -- where `cmake --install` puts the programs, man pages,
# systemd unit and udev rule, and how `cpack` turns that into the Debian
# package "quillbeam". Included from the top-level CMakeLists.txt.
include(GNUInstallDirs)

install(TARGETS quillbeamd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS quillbeam_record quillbeam_send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages go out compressed, as Debian expects; gzip -n keeps the bytes
# the same from build to build.
set(qbManPages man1/quillbeam_record.1 man1/quillbeam_send.1 man8/quillbeamd.8)
set(qbManOutputs)
foreach(page IN LISTS qbManPages)
  get_filename_component(name ${page} NAME)
  get_filename_component(section ${page} DIRECTORY)
  set(src ${PROJECT_SOURCE_DIR}/man/${name})
  set(out ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${src} ${out}
    DEPENDS ${src}
    COMMENT "Compressing man page ${name}"
    VERBATIM)
  list(APPEND qbManOutputs ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section})
endforeach()
add_custom_target(manpages ALL DEPENDS ${qbManOutputs})

# The unit names the daemon by its absolute path, which is only known at
# install time (cmake --install --prefix, or cpack's /usr), so it is written
# then, into the build tree, and installed from there.
set(qbUnitIn ${PROJECT_SOURCE_DIR}/packaging/quillbeamd.service.in)
set(qbUnitOut ${PROJECT_BINARY_DIR}/packaging/quillbeamd.service)
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_SBINDIR}\")
    set(QB_UNIT_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  else()
    set(QB_UNIT_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  endif()
  configure_file(\"${qbUnitIn}\" \"${qbUnitOut}\" @ONLY)
")
# Relative to the prefix on purpose: systemd and udev read both /usr/lib and
# /usr/local/lib; CMAKE_INSTALL_LIBDIR may be a multiarch directory.
install(FILES ${qbUnitOut} DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-quillbeam.rules DESTINATION lib/udev/rules.d)

# Debian package. The package installs under /usr; DESTDIR staging keeps
# CMAKE_INSTALL_PREFIX at /usr while cpack installs, so the unit gets
# /usr/sbin/quillbeamd.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillbeam)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quillbeam maintainers <maintainers@quillbeam.invalid>")
set(CPACK_PACKAGE_VENDOR "Quillbeam")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "daemon and tools for Quillbeam III USB infrared transceivers")
set(CPACK_PACKAGE_DESCRIPTION
  "quillbeamd serves every attached Quillbeam III transceiver to TCP clients on
port 65123: it transmits Pronto hex codes on chosen emitters and streams
learned codes back. quillbeam_send sends codes, locally or through the
daemon; quillbeam_record learns codes from a remote control, button by
button. Includes a systemd unit and a udev rule for the quillbeam group.")
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libusb-0.1-4 (>= 2:0.1.12), libc6, libstdc++6, libgcc-s1, passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
