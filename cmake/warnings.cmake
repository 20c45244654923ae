# Warnings for our own targets; -Werror when CI=true.
function(tova_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
    -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
    # Asio's fences, which ThreadSanitizer cannot see, are warned about in every file that runs
    # an Asio handler: the event loops of the MQTT client, the commands and the web console.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  if("$ENV{CI}" STREQUAL "true")
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
