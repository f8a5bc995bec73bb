// Names and texts of transfer states and reasons.
#include "stream/transfer/TransferTypes.h"

namespace pl::stream {

// Maps each of the seven TransferState values to its lowercase name; the cases return directly, so
// the switch has no fall-through.
const char* TransferStateName(TransferState state) {
  switch (state) {
    case TransferState::queued: return "queued";
    case TransferState::offered: return "offered";
    case TransferState::active: return "active";
    case TransferState::finishing: return "finishing";
    case TransferState::done: return "done";
    case TransferState::failed: return "failed";
    case TransferState::cancelled: return "cancelled";
  }
  // Reached only for a value outside the enumerators, such as static_cast<TransferState>(9).
  return "?";
}

// Takes the raw byte rather than FileRejectReason, so any value can be passed without a cast;
// cases 1 to 7 follow FileRejectReason's numbering.
const char* FileRejectReasonText(uint8_t reason) {
  switch (reason) {
    case 1: return "the other side does not accept files";
    case 2: return "the other side is busy with other transfers";
    case 3: return "the file is larger than the other side allows";
    case 4: return "the other side refused the file name";
    case 5: return "the other side could not write the file";
    case 6: return "cancelled by the other side";
    case 7: return "size mismatch";
    // Covers 0 and 8 to 255: a reason of 0 gives "refused".
    default: return "refused";
  }
}

}  // namespace pl::stream
