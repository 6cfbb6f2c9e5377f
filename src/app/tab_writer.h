// Column alignment for the help text: the tab-separated cells of consecutive lines become
// left-aligned columns padded with a fill character, the way Go's text/tabwriter does it.
#pragma once

#include <string>
#include <string_view>

namespace veskfs {

struct TabWriterOptions {
  int minwidth = 0;  // smallest column width, padding included
  int padding = 0;   // added to the widest cell of a column
  char padchar = ' ';
};

// Aligns `text`. A cell is text ending in a tab; the text after a line's last tab is not part
// of a column. A column runs over consecutive lines that all have a cell in it, so a line
// with fewer cells ends the columns to its right. Widths count UTF-8 characters.
std::string AlignColumns(std::string_view text, const TabWriterOptions& options);

}  // namespace veskfs
