# Imported targets for what scripts/setup.sh builds into the cache. The native tree takes
# OpenSSL from the system (libssl-dev).
if(VELMORA_WINDOWS)
  set(_ossl "${VELMORA_THIRD_PARTY}/openssl-i686")
  if(NOT EXISTS "${_ossl}/lib/libcrypto.a")
    message(FATAL_ERROR "Cross-built OpenSSL missing in ${_ossl}: run scripts/setup.sh")
  endif()
  add_library(OpenSSL::Crypto STATIC IMPORTED)
  set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION "${_ossl}/lib/libcrypto.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_ossl}/include"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
  add_library(OpenSSL::SSL STATIC IMPORTED)
  set_target_properties(OpenSSL::SSL PROPERTIES
    IMPORTED_LOCATION "${_ossl}/lib/libssl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_ossl}/include"
    INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
  set(VELMORA_DBDRIVER "${VELMORA_THIRD_PARTY}/dbdriver/DBDriver.dll")
  if(NOT EXISTS "${VELMORA_DBDRIVER}")
    message(FATAL_ERROR "DBDriver.dll missing in ${VELMORA_THIRD_PARTY}/dbdriver: run scripts/setup.sh")
  endif()
else()
  find_package(OpenSSL REQUIRED)
endif()
