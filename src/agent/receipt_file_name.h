// The names of the receipt files the agent writes, in one place: the file
// watcher must know them to pass over the agent's own output, and start-up
// to sweep what a killed issue left.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

// "Corvane-receipt-{short code without its dashes}.pdf".
std::string receipt_file_name(std::string_view short_code);

// "Corvane-receipt-{12 upper-case hex digits}.pdf" exactly: the agent's
// output, never the user's work.
bool is_receipt_file_name(std::string_view file_name);

// ".{name}.tmp" beside the receipt: the name it is written under where the
// file system has no unnamed files. The file watcher passes over names
// beginning with a dot.
std::filesystem::path receipt_temporary(const std::filesystem::path& pdf);

// A receipt_temporary's file name, exactly.
bool is_receipt_temporary(std::string_view file_name);

}  // namespace corvane
