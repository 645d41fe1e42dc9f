# The Debian package: `cpack -G DEB` in a Release or RelWithDebInfo build directory gives
# sealrelay_VERSION_ARCH.deb with the binary, the systemd unit, the man page, the settings file,
# the least S3 policies of both stores' keys, the manual (docs/*.md) and the files lintian asks of
# every package.

set(SEALRELAY_MAINTAINER "sealrelay developers <sealrelay@example.org>")
set(SEALRELAY_DEPLOY_DIR ${PROJECT_SOURCE_DIR}/deploy)
set(SEALRELAY_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package)

# The newest changelog entry names the version that is packaged: a release bumps both together.
file(STRINGS ${SEALRELAY_DEPLOY_DIR}/changelog SEALRELAY_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT SEALRELAY_CHANGELOG_HEAD MATCHES "^sealrelay \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "deploy/changelog starts with '${SEALRELAY_CHANGELOG_HEAD}', "
                      "not with an entry for version ${PROJECT_VERSION}")
endif()

# Debian wants the man page and the changelog compressed, reproducibly (-n: no name, no time).
function(sealrelay_gzip source output)
  get_filename_component(name ${output} NAME_WLE)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${SEALRELAY_PACKAGE_DIR}/${name}
    COMMAND gzip -9nf ${SEALRELAY_PACKAGE_DIR}/${name}
    DEPENDS ${source}
    VERBATIM)
endfunction()

# The man page is written in scdoc. It carries the date of the newest changelog entry, so the same
# release gives the same page whenever it is built.
find_program(SCDOC scdoc REQUIRED)
file(STRINGS ${SEALRELAY_DEPLOY_DIR}/changelog SEALRELAY_CHANGELOG_TRAILER
     REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*>  " "" SEALRELAY_RELEASE_DATE "${SEALRELAY_CHANGELOG_TRAILER}")
execute_process(COMMAND date -u -d "${SEALRELAY_RELEASE_DATE}" +%s
                OUTPUT_VARIABLE SEALRELAY_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/sealrelay.8
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${SEALRELAY_RELEASE_EPOCH}
          ${SCDOC} < ${PROJECT_SOURCE_DIR}/docs/sealrelay.8.scd > ${CMAKE_BINARY_DIR}/sealrelay.8
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/sealrelay.8.scd ${SEALRELAY_DEPLOY_DIR}/changelog
  VERBATIM)
sealrelay_gzip(${CMAKE_BINARY_DIR}/sealrelay.8 ${SEALRELAY_PACKAGE_DIR}/sealrelay.8.gz)
sealrelay_gzip(${SEALRELAY_DEPLOY_DIR}/changelog ${SEALRELAY_PACKAGE_DIR}/changelog.gz)
add_custom_target(sealrelay_package_files ALL
                  DEPENDS ${SEALRELAY_PACKAGE_DIR}/sealrelay.8.gz
                          ${SEALRELAY_PACKAGE_DIR}/changelog.gz)

# Paths outside the prefix are absolute: Debian puts units in /lib and settings in /etc.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${SEALRELAY_DEPLOY_DIR}/sealrelay.service DESTINATION /lib/systemd/system)
install(FILES ${SEALRELAY_DEPLOY_DIR}/env.example DESTINATION /etc/sealrelay RENAME env
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${SEALRELAY_PACKAGE_DIR}/sealrelay.8.gz DESTINATION share/man/man8)
# The manual's files stay uncompressed, so that the links between them work as installed and the
# man page can name each one.
file(GLOB SEALRELAY_MANUAL CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${SEALRELAY_DEPLOY_DIR}/copyright ${SEALRELAY_PACKAGE_DIR}/changelog.gz
              ${SEALRELAY_DEPLOY_DIR}/local-store-policy.json
              ${SEALRELAY_DEPLOY_DIR}/target-store-policy.json
              ${SEALRELAY_MANUAL}
        DESTINATION share/doc/sealrelay)

# dpkg keeps an operator's edits of the settings file across upgrades.
file(WRITE ${SEALRELAY_PACKAGE_DIR}/conffiles "/etc/sealrelay/env\n")
# The settings file holds the stores' secret keys: only root may read it.
file(WRITE ${SEALRELAY_PACKAGE_DIR}/sealrelay.lintian-overrides
     "sealrelay: non-standard-file-perm 0600 != 0644 [etc/sealrelay/env]\n")
install(FILES ${SEALRELAY_PACKAGE_DIR}/sealrelay.lintian-overrides
        DESTINATION share/lintian/overrides RENAME sealrelay)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sealrelay)
set(CPACK_PACKAGE_VENDOR "sealrelay developers")
set(CPACK_PACKAGE_CONTACT ${SEALRELAY_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "moves new MinIO objects to an S3 store, encrypted with gpg")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SEALRELAY_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS gnupg)
# The maintainer scripts reload systemd, restart a running service on upgrade and stop it on
# removal; installing leaves it disabled and stopped.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${SEALRELAY_PACKAGE_DIR}/conffiles ${SEALRELAY_DEPLOY_DIR}/postinst
    ${SEALRELAY_DEPLOY_DIR}/prerm ${SEALRELAY_DEPLOY_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack puts the summary in front as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "sealrelay stands beside a MinIO object server and watches every bucket for
new objects. Each one is encrypted with gpg for one recipient public key,
uploaded to the bucket of the same name on a second S3 store as KEY.gpg and
then deleted locally, never before its upload succeeded.
.
The package ships a hardened systemd unit that runs the service under a
dynamic user with its settings in /etc/sealrelay/env.")

include(CPack)
