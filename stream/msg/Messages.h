// The application messages of a stream session: one record per message
// type, its encoder and its strict decoder. A message is the type byte
// followed by its body (little-endian integers, one-byte bools, blobs as a
// LEB128 length and the bytes); it ends where the reliable channel's
// message ends. Fields marked opaque are carried unchanged for the programs
// that exchange them; the engine gives them no meaning.
//
// Stateless free functions shared by both ends; reentrant, any thread.
// Decoders read only inside [data, data + len), check every length before
// they read or allocate, never throw (short of memory exhaustion), and
// accept a message only when every field is present and in range and
// nothing is left over. On false the record may hold some fields and must
// not be used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pl::stream::msg {

// Type numbers of the four messages without a body (and without decoder).
inline constexpr uint8_t kRequestKeyframe = 20;
inline constexpr uint8_t kSendSas = 28;
inline constexpr uint8_t kControlRequest = 31;
inline constexpr uint8_t kReleaseAll = 46;

inline constexpr size_t kMaxLabelBytes = 64;
inline constexpr size_t kMaxEntries = 8;
inline constexpr size_t kMaxConfigText = 128;
inline constexpr uint16_t kMaxCursorSide = 256;
inline constexpr size_t kMaxClipboardBytes = 524288;
inline constexpr size_t kMaxFileNameBytes = 1024;
inline constexpr size_t kMaxFileDataBytes = 32768;

struct StreamConfig {
  static constexpr uint8_t kType = 1;
  uint8_t codec = 1;  // 1 H.264, 2 HEVC
  uint16_t width = 0, height = 0, fps = 0;
  uint16_t aux1 = 0, aux2 = 0;  // opaque
  uint8_t aux3 = 0;             // opaque
  bool auxFlag1 = false, auxFlag2 = false;  // opaque
  std::string text;             // at most 128 bytes
  bool operator==(const StreamConfig&) const = default;
};

struct CursorShape {
  static constexpr uint8_t kType = 2;
  uint32_t id = 0;
  uint16_t hotX = 0, hotY = 0, width = 0, height = 0;  // at most 256 x 256
  std::vector<uint8_t> pixels;  // width x height x 4 bytes
  bool operator==(const CursorShape&) const = default;
};

struct CursorPosition {
  static constexpr uint8_t kType = 3;
  int32_t x = 0, y = 0;
  bool visible = false;
  uint32_t shapeId = 0;
  bool operator==(const CursorPosition&) const = default;
};

struct HostStats {
  static constexpr uint8_t kType = 4;
  uint32_t aux1 = 0, aux2 = 0, aux3 = 0;  // all opaque
  uint16_t aux4 = 0;
  uint32_t aux5 = 0, aux6 = 0, aux7 = 0;
  bool operator==(const HostStats&) const = default;
};

struct GamepadRumble {
  static constexpr uint8_t kType = 5;
  uint8_t index = 0;  // below 4
  uint8_t left = 0, right = 0;
  bool operator==(const GamepadRumble&) const = default;
};

struct StreamConfigEx {
  static constexpr uint8_t kType = 6;
  uint8_t codec = 1;  // 1..3
  uint8_t aux1 = 0;   // opaque
  uint32_t aux2 = 1;  // opaque, not 0
  uint8_t aux3 = 1;   // opaque, 1..3
  bool auxFlag1 = false, auxFlag2 = false;  // opaque, one flag byte
  uint16_t aux4 = 0, aux5 = 0;  // opaque
  bool operator==(const StreamConfigEx&) const = default;
};

struct HostStatsEx {
  static constexpr uint8_t kType = 7;
  uint16_t aux1 = 0, aux2 = 0, aux3 = 0;  // all opaque
  uint32_t aux4 = 0, aux5 = 0;
  uint16_t aux6 = 0, aux7 = 0;
  uint8_t aux8 = 0;
  bool operator==(const HostStatsEx&) const = default;
};

struct SetQuality {
  static constexpr uint8_t kType = 21;
  uint8_t bias = 50;  // at most 100
  bool automatic = false;
  uint16_t maxFps = 0;
  uint32_t maxBitrate = 0;
  bool operator==(const SetQuality&) const = default;
};

struct ViewerStats {
  static constexpr uint8_t kType = 22;
  uint32_t aux1 = 0, aux2 = 0;  // all opaque
  uint16_t aux3 = 0;
  uint32_t aux4 = 0, aux5 = 0, aux6 = 0;
  bool operator==(const ViewerStats&) const = default;
};

struct ViewerInfo {
  static constexpr uint8_t kType = 23;
  uint16_t aux1 = 0, aux2 = 0, aux3 = 0;  // opaque
  bool auxFlag1 = false, auxFlag2 = false, auxFlag3 = false;  // opaque, one flag byte
  bool operator==(const ViewerInfo&) const = default;
};

struct ViewerInfoEx {
  static constexpr uint8_t kType = 26;
  bool auxFlags[9] = {};  // opaque; the first eight in one byte, the ninth in the next
  uint32_t aux1 = 0;      // opaque
  uint16_t aux2 = 0;      // opaque
  uint8_t aux3 = 0;       // opaque, below 3
  bool operator==(const ViewerInfoEx&) const = default;
};

struct ViewerStatsEx {
  static constexpr uint8_t kType = 27;
  uint32_t aux1 = 0, aux2 = 0;  // all opaque
  uint16_t aux3 = 0, aux4 = 0;
  uint32_t aux5 = 0;
  uint16_t aux6 = 0;
  bool operator==(const ViewerStatsEx&) const = default;
};

struct FitDisplay {
  static constexpr uint8_t kType = 29;
  uint16_t width = 0, height = 0;
  bool enabled = false;
  bool operator==(const FitDisplay&) const = default;
};

struct Participant {
  uint32_t id = 0;
  uint8_t role = 1;      // a ParticipantRole: 1 or 2
  uint8_t viaRelay = 0;  // 0 or 1
  std::string label;     // at most 64 bytes; longer ones are cut when encoded
  bool operator==(const Participant&) const = default;
};

struct Participants {
  static constexpr uint8_t kType = 30;
  uint32_t self = 0;
  uint32_t controller = 0;  // 0: the host
  std::vector<Participant> entries;  // at most 8 are encoded
  bool operator==(const Participants&) const = default;
};

struct ControlOffer {
  static constexpr uint8_t kType = 32;
  uint32_t id = 0;  // 0: back to the host
  bool operator==(const ControlOffer&) const = default;
};

struct ControlAsk {
  static constexpr uint8_t kType = 33;
  uint32_t id = 0;
  std::string label;  // at most 64 bytes; longer ones are cut when encoded
  bool operator==(const ControlAsk&) const = default;
};

struct ControlDeny {
  static constexpr uint8_t kType = 34;
  uint32_t id = 0;
  bool operator==(const ControlDeny&) const = default;
};

struct ControlChanged {
  static constexpr uint8_t kType = 35;
  uint32_t controller = 0;
  uint8_t reason = 1;  // a ControlReason, 1..6
  bool operator==(const ControlChanged&) const = default;
};

struct Pointer {
  static constexpr uint8_t kType = 36;
  uint16_t x = 0, y = 0;
  bool visible = false;
  bool operator==(const Pointer&) const = default;
};

struct PointerEntry {
  uint32_t id = 0;
  uint16_t x = 0, y = 0;
  bool visible = false;
  bool operator==(const PointerEntry&) const = default;
};

struct Pointers {
  static constexpr uint8_t kType = 37;
  std::vector<PointerEntry> entries;  // at most 8 are encoded
  bool operator==(const Pointers&) const = default;
};

struct Key {
  static constexpr uint8_t kType = 40;
  uint16_t code = 0;
  uint8_t flags = 0;  // opaque
  bool operator==(const Key&) const = default;
};

struct MouseMove {
  static constexpr uint8_t kType = 41;
  int16_t dx = 0, dy = 0;
  bool operator==(const MouseMove&) const = default;
};

struct MouseAbsolute {
  static constexpr uint8_t kType = 42;
  uint16_t x = 0, y = 0;
  bool operator==(const MouseAbsolute&) const = default;
};

struct MouseButton {
  static constexpr uint8_t kType = 43;
  uint8_t button = 1;  // 1..5
  bool down = false;
  bool operator==(const MouseButton&) const = default;
};

struct MouseWheel {
  static constexpr uint8_t kType = 44;
  int16_t delta = 0;
  bool horizontal = false;
  bool operator==(const MouseWheel&) const = default;
};

struct Gamepad {
  static constexpr uint8_t kType = 45;
  uint8_t index = 0;  // below 4
  uint16_t buttons = 0;
  uint8_t leftTrigger = 0, rightTrigger = 0;
  int16_t leftX = 0, leftY = 0, rightX = 0, rightY = 0;
  bool operator==(const Gamepad&) const = default;
};

struct GamepadRemoved {
  static constexpr uint8_t kType = 47;
  uint8_t index = 0;  // below 4
  bool operator==(const GamepadRemoved&) const = default;
};

struct InputMark {
  static constexpr uint8_t kType = 48;
  uint16_t mark = 1;  // not 0
  bool operator==(const InputMark&) const = default;
};

struct ClipboardText {
  static constexpr uint8_t kType = 60;
  std::string text;  // at most 512 KiB; may be empty
  bool operator==(const ClipboardText&) const = default;
};

struct FileCaps {
  static constexpr uint8_t kType = 70;
  bool accepts = false;
  uint32_t maxIncoming = 0;
  uint64_t maxFileSize = 0;
  bool operator==(const FileCaps&) const = default;
};

struct FileOffer {
  static constexpr uint8_t kType = 71;
  uint32_t id = 0;
  uint64_t size = 0;
  uint64_t mtime = 0;
  uint8_t flags = 0;  // bit 0 folder entry, bit 1 executable
  std::string name;   // 1..1024 bytes
  bool operator==(const FileOffer&) const = default;
};

struct FileAccept {
  static constexpr uint8_t kType = 72;
  uint32_t id = 0;
  uint64_t offset = 0;
  bool operator==(const FileAccept&) const = default;
};

struct FileReject {
  static constexpr uint8_t kType = 73;
  uint32_t id = 0;
  uint8_t reason = 1;  // 1..7
  bool operator==(const FileReject&) const = default;
};

// Decoded as a view: `data` points into the decoder's input and is valid as
// long as that buffer; nothing is copied.
struct FileData {
  static constexpr uint8_t kType = 74;
  uint32_t id = 0;
  uint64_t offset = 0;
  const uint8_t* data = nullptr;  // 1..32768 bytes
  size_t size = 0;
};

struct FileAck {
  static constexpr uint8_t kType = 75;
  uint32_t id = 0;
  uint64_t bytes = 0;
  bool operator==(const FileAck&) const = default;
};

struct FileDone {
  static constexpr uint8_t kType = 76;
  uint32_t id = 0;
  uint64_t total = 0;
  bool operator==(const FileDone&) const = default;
};

struct FileComplete {
  static constexpr uint8_t kType = 77;
  uint32_t id = 0;
  bool ok = false;
  uint8_t reason = 1;  // 1..7, also when ok
  bool operator==(const FileComplete&) const = default;
};

struct FileCancel {
  static constexpr uint8_t kType = 78;
  uint32_t id = 0;
  uint8_t reason = 1;  // 1..7
  bool operator==(const FileCancel&) const = default;
};

// Every record with a body, for declaring and testing the codec in one list.
#define PL_STREAM_MESSAGE_RECORDS(X)                                                                            \
  X(StreamConfig) X(CursorShape) X(CursorPosition) X(HostStats) X(GamepadRumble) X(StreamConfigEx)             \
  X(HostStatsEx) X(SetQuality) X(ViewerStats) X(ViewerInfo) X(ViewerInfoEx) X(ViewerStatsEx) X(FitDisplay)      \
  X(Participants) X(ControlOffer) X(ControlAsk) X(ControlDeny) X(ControlChanged) X(Pointer) X(Pointers) X(Key) \
  X(MouseMove) X(MouseAbsolute) X(MouseButton) X(MouseWheel) X(Gamepad) X(GamepadRemoved) X(InputMark)          \
  X(ClipboardText) X(FileCaps) X(FileOffer) X(FileAccept) X(FileReject) X(FileData) X(FileAck) X(FileDone)      \
  X(FileComplete) X(FileCancel)

#define PL_STREAM_DECLARE_CODEC(T)    \
  std::vector<uint8_t> Encode(const T&); \
  bool Decode(const uint8_t* data, size_t len, T& out);
PL_STREAM_MESSAGE_RECORDS(PL_STREAM_DECLARE_CODEC)
#undef PL_STREAM_DECLARE_CODEC

std::vector<uint8_t> EncodeRequestKeyframe();
std::vector<uint8_t> EncodeSendSas();
std::vector<uint8_t> EncodeReleaseAll();
std::vector<uint8_t> EncodeControlRequest();

// Whether `type` is one of the message types above (bodiless ones
// included). A receiver drops a message of any other type unread.
bool KnownType(uint8_t type);

}  // namespace pl::stream::msg
