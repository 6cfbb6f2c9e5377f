#include "app/tab_writer.h"

#include <gtest/gtest.h>

namespace veskfs {
namespace {

TEST(AlignColumns, BehavesLikeGoTabwriter) {
  const TabWriterOptions o{.minwidth = 1, .padding = 2, .padchar = ' '};
  struct Case {
    std::string name, in, out;
  };
  for (const Case& t : std::vector<Case>{
           {"no tabs", "a\nbc\n", "a\nbc\n"},
           {"a leading tab is an empty column two wide", "\tx\n", "  x\n"},
           {"a line of only a tab", "\t\n", "  \n"},
           {"widest cell plus padding", "a\tx\nlong\ty\n", "a     x\nlong  y\n"},
           {"a line without tabs ends the column", "a\tx\nbreak\nlonger\ty\n",
            "a  x\nbreak\nlonger  y\n"},
           {"a line with fewer cells ends the inner column only", "\tab\tx\n\t\n\tabcdef\ty\n",
            "  ab  x\n  \n  abcdef  y\n"},
           {"nested columns", "a\tb\tc\naa\tbbb\tc\n", "a   b    c\naa  bbb  c\n"},
           {"the text after the last tab is not padded", "a\tlong text\nbb\tx\n",
            "a   long text\nbb  x\n"},
           {"no final newline", "a\tb", "a  b"},
           {"widths count characters, not bytes", "é\tx\nab\ty\n", "é   x\nab  y\n"},
       }) {
    EXPECT_EQ(AlignColumns(t.in, o), t.out) << t.name;
  }
}

TEST(AlignColumns, MinWidthAndPadChar) {
  EXPECT_EQ(AlignColumns("a\tb\n", {.minwidth = 5, .padding = 1, .padchar = '.'}), "a....b\n");
}

}  // namespace
}  // namespace veskfs
