# The pairing-token prefix is part of every agent token and sits in a request header and a C++
# literal: exactly seven letters, digits, "_" or "-". Runs at configure time, and on its own with
# `cmake -DQUILLON_PAIRING_TOKEN_PREFIX=... -P CheckPairingTokenPrefix.cmake`.
if(NOT QUILLON_PAIRING_TOKEN_PREFIX MATCHES "^[A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-][A-Za-z0-9_-]$")
  message(FATAL_ERROR "QUILLON_PAIRING_TOKEN_PREFIX must be exactly 7 characters, each a letter, a digit, \"_\" or \"-\"; "
                      "it is \"${QUILLON_PAIRING_TOKEN_PREFIX}\".")
endif()
