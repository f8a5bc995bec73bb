// Parsing page requests and writing the program's answers and events.
#include "clientui/PageChannel.h"

#include "foundation/JsonWipe.h"

namespace pl::clientui {

bool ParsePageRequest(std::string_view text, PageRequest& out) {
  pl::json::Value v;
  if (!pl::json::Value::tryParse(text, v)) return false;
  // A page may post an object it already serialised; unwrap it once.
  if (v.isString()) {
    pl::json::Value inner;
    const bool parsed = pl::json::Value::tryParse(v.text, inner);
    pl::json::SecureClearTexts(v);
    if (!parsed) return false;
    v = std::move(inner);
  }
  if (!v.isObject()) {
    pl::json::SecureClearTexts(v);
    return false;
  }
  out.id = v.get("id").asInt64(0);
  out.method = v.get("m").asString("");
  out.params = v.get("p");
  // The parameters may carry secrets: the message leaves no copy of them.
  pl::json::SecureClearTexts(v);
  return true;
}

std::string AnswerText(int64_t id, const pl::json::Value& result) {
  pl::json::Value msg = pl::json::Value::Object();
  msg.set("id", id);
  msg.set("r", result);
  // An answer may carry a secret (a dialog's arguments): the copy in the
  // message is wiped, and the caller wipes the text once it is posted.
  std::string text = pl::json::DumpSecret(msg);
  pl::json::SecureClearTexts(msg);
  return text;
}

std::string FailureText(int64_t id, std::string_view text) {
  pl::json::Value msg = pl::json::Value::Object();
  msg.set("id", id);
  msg.set("e", text);
  return msg.dump();
}

std::string EventText(std::string_view name, const pl::json::Value& data) {
  pl::json::Value msg = pl::json::Value::Object();
  msg.set("ev", name);
  msg.set("d", data);
  return msg.dump();
}

}  // namespace pl::clientui
