# Writes the p11-kit module file at install time, when the prefix the module
# lands under is known (cmake --install --prefix, or the package's /usr).
if(IS_ABSOLUTE "${zd_pkcs11_dir}")
  set(ZD_MODULE_PATH "${zd_pkcs11_dir}/ZEMO_DOVI_P11.so")
else()
  set(ZD_MODULE_PATH "${CMAKE_INSTALL_PREFIX}/${zd_pkcs11_dir}/ZEMO_DOVI_P11.so")
endif()
configure_file("${zd_module_in}" "${zd_module_out}" @ONLY)
file(INSTALL "${zd_module_out}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${zd_datadir}/p11-kit/modules")
