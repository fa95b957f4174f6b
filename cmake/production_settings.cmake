# The production profile's service names and addresses, set by whoever deploys the client:
#   cmake -DTAVRIX_SERVICE_HOST=app.example.net -DTAVRIX_SERVICE_FALLBACK_IP=192.0.2.1 ...
# The defaults are the values the code base knows today; the ones marked as placeholders in
# src/profile/profile_production.cpp (documentation addresses, invented keys) must be given for a
# release build. tavrix_write_production_settings(FILE) writes them as a C++ header.

set(TAVRIX_SERVICE_HOST "app.tavrixvpn.com" CACHE STRING "Production: the service's HTTPS front")
set(TAVRIX_SERVICE_DOMAIN "tavrixvpn.com" CACHE STRING "Production: the service's registered domain")
set(TAVRIX_ALT_SERVICE_HOST "tavrixvpn.net" CACHE STRING "Production: a second name of the front")
set(TAVRIX_SERVICE_FALLBACK_IP "203.0.113.10" CACHE STRING "Production: an IPv4 address of the front")
set(TAVRIX_SERVICE_HOST_MARKER "tvxnode" CACHE STRING
    "Production: a link host containing this word counts as the service's own")
set(TAVRIX_SERVICE_PINNED_HOSTS "app.tavrixvpn.com;velcor.tavrixvpn.com;www.tavrixvpn.com;my.tavrixvpn.com"
    CACHE STRING "Production: 4 service names pinned to the fallback address (front, node, two web hosts)")
set(TAVRIX_NODE_ADDRESSES "198.51.100.20;192.0.2.30;203.0.113.40" CACHE STRING
    "Production: IPv4 addresses of the nodes kyravel, dramon, velcor")
set(TAVRIX_NODE_HOSTS "kyravel.tavrixvpn.com;dramon.tavrixvpn.com;velcor.tavrixvpn.com" CACHE STRING
    "Production: host names of the nodes kyravel, dramon, velcor")
set(TAVRIX_REALITY_PUBLIC_KEYS
    "PLACEHOLDERrealityKeyA000000000000000000000;PLACEHOLDERrealityKeyB000000000000000000000;PLACEHOLDERrealityKeyC000000000000000000000;PLACEHOLDERrealityKeyD000000000000000000000"
    CACHE STRING "Production: Reality public keys A-D of the built-in share links")
set(TAVRIX_REALITY_SHORT_IDS "0a1b2c3d;0a1b2c3d4e;0a1b2c3d4e5f60;0a1b2c3d4e5f6071" CACHE STRING
    "Production: Reality short ids 1-4 of the built-in share links")
set(TAVRIX_SUPPORT_BOT_URL "https://messenger.example.com/tavrix_support_bot" CACHE STRING
    "Production: the support chat's address")
set(TAVRIX_SUBSCRIPTION_BOT_URL "https://messenger.example.com/tavrix_bot" CACHE STRING
    "Production: the subscription chat's address")
set(TAVRIX_DOWNLOAD_PAGE_URL "https://download.example.com/tavrix" CACHE STRING
    "Production: the download page's address")
# The placeholder is the point (0, 0), which lies on no curve: until the service's real key is
# set, every manifest is refused and no update or downloaded core file is used.
set(TAVRIX_UPDATE_SIGNING_KEY "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="
    CACHE STRING "Production: the update channel's ECDSA P-256 public key, raw X||Y (64 bytes) in base64")

# name -> expected number of entries (1 for a single value)
set(TAVRIX_PRODUCTION_SETTINGS
    SERVICE_HOST:1 SERVICE_DOMAIN:1 ALT_SERVICE_HOST:1 SERVICE_FALLBACK_IP:1 SERVICE_HOST_MARKER:1
    SERVICE_PINNED_HOSTS:4 NODE_ADDRESSES:3 NODE_HOSTS:3 REALITY_PUBLIC_KEYS:4 REALITY_SHORT_IDS:4
    SUPPORT_BOT_URL:1 SUBSCRIPTION_BOT_URL:1 DOWNLOAD_PAGE_URL:1 UPDATE_SIGNING_KEY:1)

# The C++ text of one setting: "value" for one entry, "a", "b", ... for a list. A value must be
# printable without quotes or backslashes, so it goes into the header as it is.
function(tavrix_setting_text name count out)
  set(values "${TAVRIX_${name}}")
  list(LENGTH values length)
  if(NOT length EQUAL count)
    message(FATAL_ERROR "TAVRIX_${name} needs ${count} entries separated by ';', got ${length}: '${values}'")
  endif()
  set(parts "")
  foreach(value IN LISTS values)
    if(value STREQUAL "" OR value MATCHES "[ \t\"\\]")
      message(FATAL_ERROR "TAVRIX_${name}: '${value}' is empty or holds a space, quote or backslash")
    endif()
    list(APPEND parts "\"${value}\"")
  endforeach()
  list(JOIN parts ", " text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(tavrix_write_production_settings file)
  set(lines "// Written by cmake/production_settings.cmake from the build's cache variables.\n#pragma once\n")
  foreach(entry IN LISTS TAVRIX_PRODUCTION_SETTINGS)
    string(REPLACE ":" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 count)
    tavrix_setting_text(${name} ${count} text)
    string(APPEND lines "#define TAVRIX_${name} ${text}\n")
  endforeach()
  file(CONFIGURE OUTPUT "${file}" CONTENT "${lines}" @ONLY)
endfunction()
