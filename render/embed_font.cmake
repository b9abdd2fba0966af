# Writes the font file as a C++ array (cmake -DIN=font.ttf -DOUT=label_font.cpp -P embed_font.cmake).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}\nnamespace zpl {\nextern const unsigned char kLabelFont[];\nextern const unsigned kLabelFontSize;\nconst unsigned char kLabelFont[] = {\n${bytes}\n};\nconst unsigned kLabelFontSize = ${size};\n}  // namespace zpl\n")
