# Outside libraries, all from Debian packages (found through pkg-config, wxBase through wx-config).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(GLIB2 REQUIRED IMPORTED_TARGET glib-2.0 gthread-2.0)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(LUA52 REQUIRED IMPORTED_TARGET lua5.2)
# The reference engine of the pattern-search benchmark only; Debian ships it for amd64 alone.
pkg_check_modules(HYPERSCAN IMPORTED_TARGET libhs)

# wxBase stands in for the 2.9 base library; only the non-GUI part is used.
find_program(WX_CONFIG wx-config REQUIRED)
execute_process(COMMAND ${WX_CONFIG} --cxxflags base OUTPUT_VARIABLE WX_CXXFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${WX_CONFIG} --libs base OUTPUT_VARIABLE WX_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(WX_CXXFLAGS UNIX_COMMAND "${WX_CXXFLAGS}")
separate_arguments(WX_LIBS UNIX_COMMAND "${WX_LIBS}")
add_library(xeld_wxbase INTERFACE)
target_compile_options(xeld_wxbase INTERFACE ${WX_CXXFLAGS})
target_link_libraries(xeld_wxbase INTERFACE ${WX_LIBS})
add_library(Xeld::wxbase ALIAS xeld_wxbase)
