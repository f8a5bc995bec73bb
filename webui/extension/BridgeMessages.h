// The names and shapes of the messages between the shell (the program) and
// the page-bridge module it loads into each web process. Shared by both
// sides; constants only.
#pragma once

namespace pl::webui::bridge {

// Module -> program, "(ss)": the URI of the main frame's document as loaded
// and one message text the page posted through its bridge.
inline constexpr char kPageMessage[] = "pellora";
// Program -> module, "as": the origins whose documents the page's main frame
// may load. Also handed to every new web process, as "a{tas}" by page id.
inline constexpr char kAllowedOrigins[] = "pellora-origins";
// Module -> program, "s": a main-frame navigation the module stopped before
// its request left, because its origin is not allowed.
inline constexpr char kRefused[] = "pellora-refused";
// Program -> module, no parameters; the reply, "as", holds the origin of
// the main frame's document first, then those of the page's sub-frames
// that have run script (an opaque origin reads "null").
inline constexpr char kFrameOrigins[] = "pellora-frames";

}  // namespace pl::webui::bridge
