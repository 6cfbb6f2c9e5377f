#include "app/tab_writer.h"

#include <algorithm>
#include <vector>

namespace veskfs {

namespace {

size_t Width(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

class Aligner {
 public:
  Aligner(std::string_view text, const TabWriterOptions& o) : options_(o) {
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      bool has_newline = nl != std::string_view::npos;
      std::string_view line = text.substr(start, has_newline ? nl - start : text.npos);
      Line l;
      l.newline = has_newline;
      size_t cs = 0;
      for (;;) {
        size_t tab = line.find('\t', cs);
        l.cells.push_back(line.substr(cs, tab == line.npos ? line.npos : tab - cs));
        if (tab == line.npos) break;
        cs = tab + 1;
      }
      lines_.push_back(std::move(l));
      start = has_newline ? nl + 1 : text.size();
    }
  }

  std::string Run() {
    Format(0, lines_.size());
    return std::move(out_);
  }

 private:
  struct Line {
    std::vector<std::string_view> cells;  // the last one is the text after the last tab
    bool newline = false;
  };

  // Whether line `i` has a tab-terminated cell in `column`.
  bool HasColumn(size_t i, size_t column) const { return column + 1 < lines_[i].cells.size(); }

  // Lays out lines [line0, line1) whose columns left of widths_.size() are already sized:
  // each run of lines sharing the next column gets that column's width, then recurses.
  void Format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t i = line0; i < line1; ++i) {
      if (!HasColumn(i, column)) continue;
      Write(line0, i);
      line0 = i;
      size_t width = static_cast<size_t>(options_.minwidth);
      for (; i < line1 && HasColumn(i, column); ++i) {
        width = std::max(width, Width(lines_[i].cells[column]) + size_t(options_.padding));
      }
      widths_.push_back(width);
      Format(line0, i);
      widths_.pop_back();
      line0 = i;
      if (i == line1) break;
    }
    Write(line0, line1);
  }

  void Write(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const Line& l = lines_[i];
      for (size_t j = 0; j < l.cells.size(); ++j) {
        out_ += l.cells[j];
        size_t w = Width(l.cells[j]);
        if (j < widths_.size() && widths_[j] > w) out_.append(widths_[j] - w, options_.padchar);
      }
      if (l.newline) out_ += '\n';
    }
  }

  TabWriterOptions options_;
  std::vector<Line> lines_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string AlignColumns(std::string_view text, const TabWriterOptions& options) {
  return Aligner(text, options).Run();
}

}  // namespace veskfs
