# Read by cpack for each package it builds.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "A Debian package must install into /usr, where polkit and systemd "
        "find its files; this build is configured for ${CPACK_PACKAGING_INSTALL_PREFIX}. "
        "Configure it with -DCMAKE_INSTALL_PREFIX=/usr.")
endif()
