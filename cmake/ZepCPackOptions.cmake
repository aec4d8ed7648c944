# Read by CPack once per generator.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # Each package has its own one-line summary (its description's first line).
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
  # The packages' components, their Debian files among them; the providers' import libraries,
  # which nobody links, stay out as they do of the default install.
  set(CPACK_COMPONENTS_ALL ${CPACK_ZEP_DEB_COMPONENTS})
endif()
