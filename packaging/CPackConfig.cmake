# Debian packages from the build tree's "package" target: veskfs (the program, the mount
# helper, the unit, the example settings, the manual page) and vesk-store (the local store
# server), each veskfs_<version>_amd64.deb style, stripped, with the debug symbols in
# -dbgsym .ddeb packages beside them. Dependencies come from the linked libraries
# (dpkg-shlibdeps), so only runtime packages are named.
string(REGEX REPLACE "^v" "" VESKFS_PACKAGE_VERSION "${VESKFS_VERSION}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veskfs)
set(CPACK_PACKAGE_VERSION ${VESKFS_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "veskfs maintainers <veskfs@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mounts a bucket of the Vesk object store as a directory")
# scripts/package.sh configures the prefix /usr: the settings example then goes to /etc.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The dbgsym step splits the symbols off and strips the programs itself.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL veskfs store)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_VESKFS_PACKAGE_NAME veskfs)
set(CPACK_DEBIAN_VESKFS_FILE_NAME DEB-DEFAULT)
# fusermount3 and /dev/fuse's set-up come with fuse3, which no library names.
set(CPACK_DEBIAN_VESKFS_PACKAGE_DEPENDS "fuse3")
set(CPACK_DEBIAN_STORE_PACKAGE_NAME vesk-store)
set(CPACK_DEBIAN_STORE_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_STORE_DESCRIPTION "local Vesk store server for development and tests")
include(CPack)
