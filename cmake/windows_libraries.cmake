# The third-party libraries of the Windows build: static libcurl (Schannel) and libzip built by
# tools/mingw-deps.sh into the prefixes on TAVRIX_MINGW_PREFIXES, and Debian's MinGW zlib. Every
# one is linked statically, so the program needs no DLL besides the system's.

find_package(CURL CONFIG REQUIRED)

# nlohmann/json is header-only and comes from the build machine's /usr/include; putting that folder
# on the include path would hand the cross compiler glibc's headers, so a folder holding just a
# link to the library's own folder stands in for it.
find_file(TAVRIX_JSON_HEADER nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
get_filename_component(TAVRIX_JSON_FOLDER ${TAVRIX_JSON_HEADER} DIRECTORY)
set(TAVRIX_JSON_INCLUDE ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${TAVRIX_JSON_INCLUDE})
file(CREATE_LINK ${TAVRIX_JSON_FOLDER} ${TAVRIX_JSON_INCLUDE}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${TAVRIX_JSON_INCLUDE})

find_path(TAVRIX_LIBZIP_INCLUDE zip.h REQUIRED)
find_library(TAVRIX_LIBZIP_LIBRARY NAMES libzip.a REQUIRED)
# The static archive, never the import library of a zlib DLL.
find_library(TAVRIX_ZLIB_LIBRARY NAMES libz.a REQUIRED)

add_library(tavrix_libzip INTERFACE)
# A static libzip's zipconf.h says so itself (ZIP_STATIC), so zip.h declares no DLL imports. Its
# headers are the library's, not ours: no warnings of ours for them.
target_include_directories(tavrix_libzip SYSTEM INTERFACE ${TAVRIX_LIBZIP_INCLUDE})
target_link_libraries(tavrix_libzip INTERFACE ${TAVRIX_LIBZIP_LIBRARY} ${TAVRIX_ZLIB_LIBRARY} advapi32 bcrypt)

# printf and friends with C99 formats (%zu, %lld) instead of the Microsoft runtime's; Windows 10
# APIs are declared.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE)

# The C and C++ runtimes and winpthreads go into the program too.
add_link_options(-static -static-libgcc -static-libstdc++)
