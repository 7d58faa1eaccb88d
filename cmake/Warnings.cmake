# One place for the project's warning flags; attach with corvane_warnings(<target>).
add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Woverloaded-virtual -Wold-style-cast -Wcast-qual
  -Wformat=2 -Wimplicit-fallthrough
  $<$<BOOL:${CORVANE_WERROR}>:-Werror>)

function(corvane_warnings target)
  target_link_libraries(${target} PRIVATE corvane_warnings)
endfunction()
