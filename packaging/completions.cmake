# Writes the shell completion files with the program's own `completion`
# command, under the paths the shells read packaged completions from.
#   cmake -DPROGRAM=<fernloop-cli> -DOUT=<share dir> -P completions.cmake
foreach(entry "bash;bash-completion/completions/fernloop-cli"
              "zsh;zsh/vendor-completions/_fernloop-cli"
              "fish;fish/vendor_completions.d/fernloop-cli.fish")
  list(GET entry 0 shell)
  list(GET entry 1 path)
  get_filename_component(dir "${OUT}/${path}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${PROGRAM}" completion ${shell}
    OUTPUT_FILE "${OUT}/${path}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "fernloop-cli completion ${shell} failed: ${rc}")
  endif()
endforeach()
