# libFuzzer build: clang only, in a build folder of its own (see scripts/fuzz.sh). The libraries
# get the sanitizers and the fuzzer's coverage hooks; each target under fuzz/ links the fuzzer's
# own main.
if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(CORVANE_SANITIZE)
    message(FATAL_ERROR "CORVANE_FUZZ brings its own sanitizers; leave CORVANE_SANITIZE off")
  endif()
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
