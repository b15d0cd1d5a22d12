# ML-KEM and Keccak test wiring: OpenSSL as the SHA-3 oracle, and the
# constant-time check under valgrind.

find_package(OpenSSL 3 QUIET COMPONENTS Crypto)
if(TARGET keccak_test AND OpenSSL_FOUND)
  target_link_libraries(keccak_test PRIVATE OpenSSL::Crypto)
  target_compile_definitions(keccak_test PRIVATE QUENLIX_HAVE_OPENSSL=1)
endif()

# pqkem_ct runs key generation, encapsulation and decapsulation on inputs
# marked undefined for memcheck: a branch or a memory index that depends on a
# secret becomes a reported error. It compiles the library's sources itself,
# with the declassification markers switched on. Valgrind cannot run an
# AddressSanitizer binary, so the check only exists in plain builds.
find_program(QUENLIX_VALGRIND valgrind)
include(CheckIncludeFileCXX)
check_include_file_cxx(valgrind/memcheck.h QUENLIX_HAVE_MEMCHECK_H)
if(QUENLIX_VALGRIND AND QUENLIX_HAVE_MEMCHECK_H AND NOT QUENLIX_SANITIZE)
  # Only the sources ML-KEM is built from: the rest of the library has no
  # markers and would only lengthen the build.
  set(QUENLIX_CT_SOURCES ${QUENLIX_SOURCES})
  list(FILTER QUENLIX_CT_SOURCES INCLUDE REGEX "/(common|pqkem|keccak|mlkem_[a-z0-9_]+)\\.cpp$")
  add_executable(pqkem_ct ${CMAKE_CURRENT_SOURCE_DIR}/ct/pqkem_ct.cpp ${QUENLIX_CT_SOURCES})
  target_include_directories(pqkem_ct PRIVATE ${PROJECT_SOURCE_DIR}/core/include ${PROJECT_SOURCE_DIR}/core/src)
  target_compile_definitions(pqkem_ct PRIVATE QUENLIX_CT_VALGRIND=1 QUENLIX_VERSION="${PROJECT_VERSION}")
  target_link_libraries(pqkem_ct PRIVATE PkgConfig::SODIUM)
  # This valgrind cannot read clang's default DWARF 5.
  target_compile_options(pqkem_ct PRIVATE -gdwarf-4)
  add_test(NAME pqkem_constant_time
           COMMAND ${QUENLIX_VALGRIND} --error-exitcode=1 --track-origins=yes -q $<TARGET_FILE:pqkem_ct>)
  set_tests_properties(pqkem_constant_time PROPERTIES TIMEOUT 600)
endif()
