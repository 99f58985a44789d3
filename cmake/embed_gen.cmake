file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE "${OUT}.tmp"
"#include <cstddef>\n"
"extern const unsigned char vigrel_embed_${NAME}[];\n"
"extern const std::size_t vigrel_embed_${NAME}_size;\n"
"alignas(16) const unsigned char vigrel_embed_${NAME}[] = {\n${body}0x00};\n"
"const std::size_t vigrel_embed_${NAME}_size = ${size};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
