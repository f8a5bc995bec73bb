// Failure texts in a process whose message table is Russian: the table's
// texts change language, the gate's words and the key's detail do not.
#include "lxc/GateFailure.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lxc/FidoError.h"
#include "lxc/GateTransport.h"
#include "lxc/Strings.h"

namespace pl::lxc {
namespace {

// The Russian process: set before main, so before anything can build the
// message table.
const bool g_russianProcess = [] {
  setenv("PELLORA_LANG", "ru", 1);
  return true;
}();

CallResult Refused(const std::string& code, const std::string& text) {
  CallResult call;
  call.transportOk = true;
  call.reply.error = code;
  call.reply.message = text;
  call.stage = "gate";
  call.message = code + ": " + text;
  return call;
}

TEST(GateFailureRuTest, MessagesAreRussianAndPeerTextStaysAsWritten) {
  ASSERT_TRUE(g_russianProcess);
  ASSERT_STREQ(Tr().lang, "ru");
  const Strings ru = MakeStrings("ru");

  FlowError error;
  FromCall(Refused("rate_limited", "try again in 300 s"), error);
  EXPECT_EQ(error.message, ru.rateLimited);
  EXPECT_NE(error.message, "Too many failed attempts from this address. Wait 5 minutes.");
  EXPECT_EQ(error.detail, "gate: rate_limited: try again in 300 s");

  EXPECT_EQ(DescribeGateError(Refused("maintenance", "back at 10:00")), ru.gateRejected + " (back at 10:00)");
  EXPECT_EQ(DescribeGateError(Refused("maintenance", "")), ru.gateRejected);

  CallResult noAnswer;
  noAnswer.stage = "resolve";
  EXPECT_EQ(DescribeGateError(noAnswer), ru.addressUnresolved);
  noAnswer.stage = "connect";
  EXPECT_EQ(DescribeGateError(noAnswer), "Шлюз не отвечает. Проверьте адрес, порт и что служба шлюза запущена.");

  FidoError key;
  key.kind = FidoError::Other;
  key.detail = "FIDO_ERR_INTERNAL";
  EXPECT_EQ(DescribeFido(key), ru.fidoOther + " (FIDO_ERR_INTERNAL)");
  key.kind = FidoError::PinInvalid;
  EXPECT_EQ(DescribeFido(key), ru.fidoPinInvalid);
}

}  // namespace
}  // namespace pl::lxc
