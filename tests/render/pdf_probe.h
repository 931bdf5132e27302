// Reading receipt files back as a person's tools and a verifier would:
// poppler-utils, qpdf and zbarimg run as real programs, and the content
// stream tokenised.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

#include "fakes/temp_dir.h"

namespace corvane::testing {

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct ToolResult {
  int status = -1;  // exit status, -1 when it did not start or end normally
  std::string out;  // standard output
};

// Runs a program from PATH with these arguments (no shell), standard
// output captured, standard error discarded.
inline ToolResult run_tool(const std::vector<std::string>& args) {
  ToolResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  }
  close(fds[0]);
  return result;
}

// A word of `pdftotext -bbox`, in points from the top-left corner.
struct BboxWord {
  std::string text;
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

inline std::string html_unescape(std::string s) {
  const std::pair<std::string_view, std::string_view> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  }
  return s;
}

inline std::vector<BboxWord> pdftotext_words(const std::filesystem::path& pdf) {
  const ToolResult r = run_tool({"pdftotext", "-bbox", pdf.string(), "-"});
  EXPECT_EQ(r.status, 0) << "pdftotext failed";
  std::vector<BboxWord> words;
  auto attr = [](std::string_view tag, std::string_view name) {
    const size_t p = tag.find(std::string(name) + "=\"");
    return p == std::string_view::npos ? 0.0 : std::stod(std::string(tag.substr(p + name.size() + 2)));
  };
  for (size_t p = 0; (p = r.out.find("<word ", p)) != std::string::npos;) {
    const size_t tag_end = r.out.find('>', p);
    const size_t close = r.out.find("</word>", tag_end);
    if (tag_end == std::string::npos || close == std::string::npos) break;
    const std::string_view tag = std::string_view(r.out).substr(p, tag_end - p);
    words.push_back({html_unescape(r.out.substr(tag_end + 1, close - tag_end - 1)), attr(tag, "xMin"),
                     attr(tag, "yMin"), attr(tag, "xMax"), attr(tag, "yMax")});
    p = close;
  }
  return words;
}

// One operator of a content stream with its operands as written.
struct StreamOp {
  std::string op;
  std::vector<std::string> operands;
};

// Tokenises a content stream: numbers, names, (strings), [arrays] and
// operators. Enough for the operators a receipt page uses.
inline std::vector<StreamOp> parse_content_stream(std::string_view s) {
  std::vector<StreamOp> ops;
  std::vector<std::string> operands;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '(') {
      size_t j = i + 1;
      for (int depth = 1; j < s.size() && depth > 0; ++j) {
        if (s[j] == '\\')
          ++j;
        else if (s[j] == '(')
          ++depth;
        else if (s[j] == ')')
          --depth;
      }
      operands.emplace_back(s.substr(i, j - i));
      i = j;
    } else if (c == '[') {
      const size_t j = s.find(']', i);
      operands.emplace_back(s.substr(i, j + 1 - i));
      i = j + 1;
    } else {
      size_t j = i + 1;
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])) && s[j] != '(' && s[j] != '[' &&
             s[j] != '/')
        ++j;
      std::string tok(s.substr(i, j - i));
      const bool operand = c == '/' || c == '-' || c == '.' || std::isdigit(static_cast<unsigned char>(c));
      if (operand) {
        operands.push_back(tok);
      } else {
        ops.push_back({tok, operands});
        operands.clear();
      }
      i = j;
    }
  }
  return ops;
}

// The first page's content stream, decoded by qpdf.
inline std::string page_content_stream(const std::filesystem::path& pdf, const std::filesystem::path& scratch) {
  const auto qdf = scratch / "page.qdf.pdf";
  const ToolResult r = run_tool({"qpdf", "--qdf", "--object-streams=disable", pdf.string(), qdf.string()});
  // 3: warnings only (a receipt file's JSON after %%EOF makes qpdf rebuild
  // the cross-reference table).
  EXPECT_TRUE(r.status == 0 || r.status == 3) << "qpdf --qdf failed";
  const std::string text = read_file(qdf);
  const size_t marker = text.find("%% Contents for page 1");
  const size_t begin = text.find("stream\n", marker);
  const size_t end = text.find("\nendstream", begin);
  if (marker == std::string::npos || begin == std::string::npos || end == std::string::npos) return {};
  return text.substr(begin + 7, end - begin - 7);
}

// The receipt JSON as a verifier cuts it out: after the last start marker,
// before the end marker that ends the file. Empty when the framing is wrong.
inline std::string cut_receipt_json(std::string_view file) {
  constexpr std::string_view start = "\n%%RECEIPT-JSON-V1\n";
  constexpr std::string_view end = "\n%%RECEIPT-END\n";
  if (!file.ends_with(end)) return {};
  const size_t s = file.rfind(start);
  if (s == std::string_view::npos || s + start.size() > file.size() - end.size()) return {};
  return std::string(file.substr(s + start.size(), file.size() - end.size() - s - start.size()));
}

}  // namespace corvane::testing
