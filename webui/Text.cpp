/*
 * Returns the text unchanged when it is valid UTF-8, otherwise empty text.
 */
#include "webui/Text.h"

#include "foundation/Utf8.h"

namespace pl::webui {

std::string Utf8OrEmpty(std::string_view text) {
  return IsUtf8(text) ? std::string(text) : std::string();
}

}  // namespace pl::webui
