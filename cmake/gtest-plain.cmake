# Read after GoogleTest's project() call (CMAKE_PROJECT_gtest_INCLUDE) in the
# sanitizer builds: GoogleTest is not under test, and instrumenting it
# doubles the build on a small machine.
get_property(fq_opts DIRECTORY PROPERTY COMPILE_OPTIONS)
list(FILTER fq_opts EXCLUDE REGEX "sanitize")
set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "${fq_opts}")
