/*
 * Turns a proposed file name into its trimmed UTF-8 form or throws BadFileName with the first rule
 * it breaks. The work is done on code points, and the checks see the text after trimming.
 */
#include "ks_core/filename.hpp"

#include "ks_core/foldername.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::filename {

namespace fn = ks_core::foldername;

std::string check_file_name(std::string_view name) {
  std::u32string text = fn::code_points(name);
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && fn::is_white_space(text[begin])) ++begin;
  while (end > begin && fn::is_white_space(text[end - 1])) --end;
  // For " a.txt " begin is 1 and end is 6, which leaves "a.txt". Text of white space alone becomes
  // empty and is refused next, which also keeps back() below valid.
  text = text.substr(begin, end - begin);
  if (text.empty()) throw BadFileName("a file name cannot be empty");
  if (text == U"." || text == U"..") throw BadFileName("a file name cannot be '.' or '..'");
  if (text.find_first_of(U"/\\") != std::u32string::npos)
    throw BadFileName("a file name cannot contain a path separator \u2014 renaming does not move files");
  for (char32_t c : text)
    if (fn::is_forbidden(c))
      throw BadFileName("a file name cannot contain " + ks_sdk::pytext::repr(fn::to_utf8(std::u32string(1, c))));
  if (text.back() == U'.') throw BadFileName("a file name cannot end with a dot");
  const std::string trimmed = fn::to_utf8(text);
  // Looks at the lowercased stem, so neither capitals nor an extension get a reserved name
  // through.
  if (fn::is_reserved(fn::stem_lower(text)))
    throw BadFileName(ks_sdk::pytext::repr(trimmed) + " is a name Windows reserves for a device");
  // Counts code points, not UTF-8 bytes; a name of exactly MAX_LENGTH passes.
  if (text.size() > MAX_LENGTH)
    throw BadFileName("a file name cannot be longer than " + std::to_string(MAX_LENGTH) + " characters");
  return trimmed;
}

}  // namespace ks_core::filename
