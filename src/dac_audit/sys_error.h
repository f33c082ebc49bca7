// Texts of failed system calls as callers of the audit object see them:
// "open /path: permission denied".
// Thread use: pure functions.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace dac_audit {

// The system's description of an error number, in lower case.
inline std::string SystemErrorText(int err) {
  const char* desc = strerrordesc_np(err);  // unlike strerror, safe on any thread
  std::string text = desc ? desc : "error " + std::to_string(err);
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The operation word, a blank, the path, ": " and the description.
inline std::string FileErrorText(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += SystemErrorText(err);
  return text;
}

}  // namespace dac_audit
