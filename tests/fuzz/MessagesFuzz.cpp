// Fuzzes the application message decoders and checks properties, not only
// survival: only the decoder of the first byte's type may accept a
// message; what a decoder accepts re-encodes to bytes it accepts again and
// that re-encode to themselves (input bools and blob lengths may be
// non-canonical, the encoder's output never is); a FileData view lies
// inside the input.
#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "stream/msg/Messages.h"
#include "tests/support/FuzzCheck.h"

namespace {

namespace msg = pl::stream::msg;

using pl::fuzz::Check;

template <typename T>
bool Equal(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, msg::FileData>) {
    return a.id == b.id && a.offset == b.offset && a.size == b.size &&
           std::equal(a.data, a.data + a.size, b.data);
  } else {
    return a == b;
  }
}

template <typename T>
int Try(const uint8_t* data, size_t size) {
  T out;
  if (!msg::Decode(data, size, out)) return 0;
  Check(size >= 1 && data[0] == T::kType, "accepted only under its own type byte");
  if constexpr (std::is_same_v<T, msg::FileData>) {
    Check(out.data >= data && out.data + out.size == data + size, "file data view inside the input");
  }
  const std::vector<uint8_t> again = msg::Encode(out);
  T back;
  Check(msg::Decode(again.data(), again.size(), back), "re-encoded message decodes");
  Check(Equal(back, out), "re-encoded message decodes to the same fields");
  Check(msg::Encode(back) == again, "encoder output is a fixed point");
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int accepted = 0;
#define PL_TRY(T) accepted += Try<msg::T>(data, size);
  PL_STREAM_MESSAGE_RECORDS(PL_TRY)
#undef PL_TRY
  Check(accepted <= 1, "at most one decoder accepts");
  if (accepted == 1) Check(msg::KnownType(data[0]), "accepted types are known");
  return 0;
}
