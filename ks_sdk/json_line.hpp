#pragma once
// The line form of a development journal: Python's json.dumps with
// ensure_ascii off, where nothing may stop a line from being written. Kept out
// of json.hpp, which nearly everything includes; it shares that writer's code.

#include <string>

#include "ks_sdk/json.hpp"

namespace ks_sdk {

// One line, no line break: ", " between members, ": " after names, text in
// any script as itself, NaN, Infinity and -Infinity as bare words, raw bytes
// as a string of their Python text form. When any text or name holds a kept
// lone surrogate, which UTF-8 cannot carry, the whole line is in the ASCII
// form instead. Throws JsonError only for text that is not UTF-8.
std::string write_json_line(const Json& value);

}  // namespace ks_sdk
