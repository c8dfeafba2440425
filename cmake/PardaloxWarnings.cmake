# Warnings are errors for every target of this project.
function(pardalox_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX /permissive-)
  else()
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
      -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
      # Designated initializers leave the other members at their defaults on purpose.
      -Wno-missing-field-initializers
      -Werror)
  endif()
endfunction()
