# vigrel_embed(NAME FILE OUTVAR): compiles FILE's exact bytes into the program
# as `extern const unsigned char vigrel_embed_NAME[]` and `..._size`.
function(vigrel_embed name file outvar)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/embed_${name}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DNAME=${name} -DIN=${file} -DOUT=${out}
            -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_gen.cmake"
    DEPENDS "${file}" "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_gen.cmake"
    VERBATIM)
  set(${outvar} "${out}" PARENT_SCOPE)
endfunction()
