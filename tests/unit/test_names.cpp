#include <gtest/gtest.h>

#include "ks_core/filename.hpp"
#include "ks_core/foldername.hpp"

using ks_core::filename::BadFileName;
using ks_core::filename::check_file_name;
using ks_core::foldername::folder_name_for;

namespace {

std::string refusal(const std::string& name) {
  try {
    return "accepted: " + check_file_name(name);
  } catch (const BadFileName& e) {
    return e.what();
  }
}

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

}  // namespace

TEST(FileName, RulesInOrder) {
  const std::string sep = "a file name cannot contain a path separator \u2014 renaming does not move files";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  photo.jpg\t\n", "accepted: photo.jpg"},
      {"\u00a0photo.jpg\u001f", "accepted: photo.jpg"},
      {"", "a file name cannot be empty"},
      {"   ", "a file name cannot be empty"},
      {".", "a file name cannot be '.' or '..'"},
      {" .. ", "a file name cannot be '.' or '..'"},
      {"...", "a file name cannot end with a dot"},
      {"a/b", sep},
      {"a\\b:c", sep},
      {"a<b>c", "a file name cannot contain '<'"},
      {"say \"hi\"", "a file name cannot contain '\"'"},
      {"tab\there", "a file name cannot contain '\\t'"},
      {"line\nbreak", "a file name cannot contain '\\n'"},
      {"unit\u001fsep", "a file name cannot contain '\\x1f'"},
      {"bell\u0007", "a file name cannot contain '\\x07'"},
      {"photo.", "a file name cannot end with a dot"},
      {"con.", "a file name cannot end with a dot"},
      {"aux", "'aux' is a name Windows reserves for a device"},
      {"AUX.jpg", "'AUX.jpg' is a name Windows reserves for a device"},
      {" Com1.txt ", "'Com1.txt' is a name Windows reserves for a device"},
      {"aux.it's", "\"aux.it's\" is a name Windows reserves for a device"},
      {"aux.tar.gz", "accepted: aux.tar.gz"},
      {"com0.txt", "accepted: com0.txt"},
      {"lpt10", "accepted: lpt10"},
      {".aux", "accepted: .aux"},
      {"\u0441\u043e\u043c1", "accepted: \u0441\u043e\u043c1"},  // Cyrillic look-alike of com1
      {"100% \u00e9t\u00e9 \U0001F600.png", "accepted: 100% \u00e9t\u00e9 \U0001F600.png"},
      {repeat("a", 120), "accepted: " + repeat("a", 120)},
      {repeat("\u00e9", 120), "accepted: " + repeat("\u00e9", 120)},
      {repeat("a", 121), "a file name cannot be longer than 120 characters"},
      {repeat("a", 199) + ":", "a file name cannot contain ':'"},
      {"  " + repeat("a", 120) + "  ", "accepted: " + repeat("a", 120)},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(refusal(name), expected) << name;
}

TEST(FolderName, CleansAndNeverRefuses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\u0424\u043e\u0442\u043e \u0441 \u0434\u0430\u0447\u0438 (\u043d\u043e\u0432\u044b\u0435!)",
       "\u0424\u043e\u0442\u043e \u0441 \u0434\u0430\u0447\u0438 (\u043d\u043e\u0432\u044b\u0435!)"},
      {"C:/backup", "C backup"},
      {"???", "FALLBACK"},
      {"...", "FALLBACK"},
      {"", "FALLBACK"},
      {" . . ", "FALLBACK"},
      {"  many \t\n  spaces\r\n here ", "many spaces here"},
      {"Holiday photos.  ", "Holiday photos"},
      {"Holiday photos. . .", "Holiday photos"},
      {"aux", "aux_"},
      {"CON", "CON_"},
      {"nul.", "nul_"},
      {"aux.txt", "aux.txt_"},
      {"aux.tar.gz", "aux.tar.gz"},
      {".hidden", ".hidden"},
      {repeat("b", 100), repeat("b", 80)},
      {repeat("b", 79) + " tail", repeat("b", 79)},
      {repeat(".", 80) + "x", "FALLBACK"},
      {"aux." + repeat("z", 90), "aux." + repeat("z", 76) + "_"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(folder_name_for(name, "FALLBACK"), expected) << name;
  EXPECT_EQ(folder_name_for("", "a/b:?"), "a/b:?");
}
