# Warning flags for our own targets only (third-party sources keep their own).
add_library(nt_warnings INTERFACE)
target_compile_options(nt_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(NT_WERROR)
  target_compile_options(nt_warnings INTERFACE -Werror)
endif()
