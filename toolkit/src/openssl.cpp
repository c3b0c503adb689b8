/*
 * Drains the calling thread's OpenSSL error queue into one string, so errors reported here do not
 * turn up again in a later report.
 */
#include "toolkit/src/openssl.h"

#include <openssl/err.h>

namespace orrelwick::toolkit {

std::string openssl_error_text(std::string_view if_empty) {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string(if_empty) : text;
}

}  // namespace orrelwick::toolkit
