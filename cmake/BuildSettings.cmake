# Deployment settings, compiled into BuildSettings.h. The defaults are placeholders; a release build
# sets the real values, and tests hand loopback values to the classes that use them.
set(QUILLON_DEFAULT_STACK_ORIGIN "https://concourse.quillon.example" CACHE STRING "Origin of the hosted default stack")
set(QUILLON_TRIAL_ORIGIN "https://try.quillon.example" CACHE STRING "Origin of the hosted try-out server")
set(QUILLON_MOVED_HOSTS "app.quillon.example=concourse.quillon.example;old.quillon.example=stacks.quillon.example"
    CACHE STRING "Moved hosts, old=new, separated by ;")
set(QUILLON_MARKETING_HOSTS "quillon.example;www.quillon.example;ternhollow.example;www.ternhollow.example;blog.quillon.example;docs.quillon.example"
    CACHE STRING "The product's public web sites, never stacks")
set(QUILLON_PAIRING_TOKEN_PREFIX "qln_ag_" CACHE STRING "The fixed 7-character prefix of pairing tokens")
include(${CMAKE_CURRENT_LIST_DIR}/CheckPairingTokenPrefix.cmake)
set(QUILLON_VOICE_FEED_HOST "voice.quillon.example" CACHE STRING "Host of the voice feed")
set(QUILLON_SIGN_IN_RETURN_DOMAIN "quillon.example" CACHE STRING "Registrable domain of the sign-in return pages")
set(QUILLON_HOSTED_SERVER_DOMAINS "stacks.quillon.example" CACHE STRING "Domains of hosted stack servers, separated by ;")
set(QUILLON_UPDATE_MANIFEST_URL "https://updates.ternhollow.example/assets/linux-update.json" CACHE STRING "Address of the update manifest")
set(QUILLON_UPDATE_DOWNLOAD_HOSTS "downloads.quillon.example;downloads.ternhollow.example;cdn.ternhollow.example"
    CACHE STRING "The three hosts updates may be downloaded from, separated by ;")
set(QUILLON_UPDATE_PUBLIC_KEY "" CACHE STRING "Ed25519 public key of update archives, 64 hexadecimal digits; empty refuses every update")
set(QUILLON_UPDATE_MAX_ARCHIVE_BYTES "536870912" CACHE STRING "Largest update archive that is downloaded, in bytes")
set(QUILLON_CONNECTIVITY_RESOLVERS "192.0.2.1;192.0.2.2" CACHE STRING "Two public DNS resolvers probed on port 443, separated by ;")

function(_quillon_string_list out)
  set(items "")
  foreach(item IN LISTS ARGN)
    string(APPEND items "std::string_view{\"${item}\"}, ")
  endforeach()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

_quillon_string_list(QUILLON_MARKETING_HOSTS_ITEMS ${QUILLON_MARKETING_HOSTS})
_quillon_string_list(QUILLON_HOSTED_SERVER_DOMAINS_ITEMS ${QUILLON_HOSTED_SERVER_DOMAINS})
_quillon_string_list(QUILLON_UPDATE_DOWNLOAD_HOSTS_ITEMS ${QUILLON_UPDATE_DOWNLOAD_HOSTS})
_quillon_string_list(QUILLON_CONNECTIVITY_RESOLVERS_ITEMS ${QUILLON_CONNECTIVITY_RESOLVERS})
set(QUILLON_MOVED_HOSTS_ITEMS "")
foreach(row IN LISTS QUILLON_MOVED_HOSTS)
  string(REPLACE "=" ";" pair "${row}")
  list(GET pair 0 old)
  list(GET pair 1 new)
  string(APPEND QUILLON_MOVED_HOSTS_ITEMS "MovedHost{\"${old}\", \"${new}\"}, ")
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in ${CMAKE_BINARY_DIR}/generated/BuildSettings.h @ONLY)
