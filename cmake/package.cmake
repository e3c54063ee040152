# What `cmake --install` puts where, and the Debian package CPack makes of
# it (./scripts/package). The layout is the package's: the programs in
# /usr/bin, the configuration in /etc/email (a conffile, root:email 0640 once
# postinst has made the user), the systemd unit, the man page and the
# licences of the code built into the programs.

# The package version is the program's (cmd/email/version.h), without "v".
file(STRINGS ${PROJECT_SOURCE_DIR}/cmd/email/version.h email_version_line REGEX "VERSION = \"v[0-9.]+\"")
string(REGEX REPLACE ".*\"v([0-9.]+)\".*" "\\1" EMAIL_VERSION "${email_version_line}")
if(NOT EMAIL_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "cmd/email/version.h: no version found")
endif()

install(TARGETS email email-preview RUNTIME DESTINATION bin)

# Absolute: the configuration lives in /etc whatever the prefix. Readable by
# root alone until postinst gives the group to the service's user.
install(FILES ${PROJECT_SOURCE_DIR}/conf/app.yaml DESTINATION /etc/email
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/email.service DESTINATION lib/systemd/system)

# The man pages, compressed as Debian keeps them (-n: no name or time
# inside, so the same source gives the same bytes).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(email_man_gz ${CMAKE_CURRENT_BINARY_DIR}/email.8.gz)
set(preview_man_gz ${CMAKE_CURRENT_BINARY_DIR}/email-preview.1.gz)
add_custom_command(OUTPUT ${email_man_gz}
  COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/deploy/man/email.8 > ${email_man_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/deploy/man/email.8
  VERBATIM)
add_custom_command(OUTPUT ${preview_man_gz}
  COMMAND ${GZIP_PROGRAM} -9n -c ${PROJECT_SOURCE_DIR}/deploy/man/email-preview.1 > ${preview_man_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/deploy/man/email-preview.1
  VERBATIM)
add_custom_target(email_man ALL DEPENDS ${email_man_gz} ${preview_man_gz})
install(FILES ${email_man_gz} DESTINATION share/man/man8)
install(FILES ${preview_man_gz} DESTINATION share/man/man1)

# Licences of the code inside the programs: the two script libraries
# (third_party/) and the interpreter, built from Debian's duktape source.
set(email_doc share/doc/email)
install(FILES ${PROJECT_SOURCE_DIR}/third_party/lodash/LICENSE DESTINATION ${email_doc}/third_party/lodash)
install(FILES ${PROJECT_SOURCE_DIR}/third_party/moment/LICENSE DESTINATION ${email_doc}/third_party/moment)
if(EXISTS /usr/share/doc/duktape-dev/copyright)
  install(FILES /usr/share/doc/duktape-dev/copyright DESTINATION ${email_doc}/third_party/duktape)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME email)
set(CPACK_PACKAGE_VERSION ${EMAIL_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "email notification worker for a Zeebe workflow engine")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Takes the jobs of one type from a Zeebe gateway, renders each job's configuration against the process "
    "variables, reads the project's SMTP account from the platform's settings cache and sends one HTML email, "
    "then completes or fails the job. Includes email-preview, which shows what a job would send.")
set(EMAIL_PACKAGE_MAINTAINER "email maintainers <root@localhost>" CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${EMAIL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages from dpkg-shlibdeps; adduser for postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# conffiles: dpkg keeps an administrator's changes to the configuration
# across upgrades.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
