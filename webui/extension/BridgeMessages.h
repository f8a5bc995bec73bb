// The names and shapes of the messages between the shell (the program) and
// the page-bridge module it loads into each web process. Shared by both
// sides; constants only.
#pragma once

namespace pl::webui::bridge {

// Module -> program, "(ss)": the address of the main frame's document (its
// own, also for a blob: or data: document; empty when unknown) and one
// message text the page posted through its bridge.
inline constexpr char kPageMessage[] = "pellora";
// Program -> module, "as": the origins whose documents the page's main frame
// may load. Also handed to every new web process, as "a{tas}" by page id.
inline constexpr char kAllowedOrigins[] = "pellora-origins";
// Module -> program, "s": a request at the main frame's address (its
// navigation's, or another frame's or a sub-resource's at the same address)
// that the module stopped before it left, because its origin is not allowed.
inline constexpr char kRefused[] = "pellora-refused";
// Where the module sends a main-frame request it stops: the program's own
// scheme, a host it never serves and an origin no window allows, so nothing
// leaves and the window refuses the answer. (A request cancelled outright
// would leave an empty page behind.)
inline constexpr char kDeadEnd[] = "pellora://refused/";
// Program -> module, no parameters; the reply, "as", holds the origin of
// the main frame's document first, then those of the page's sub-frames
// that have run script (an opaque origin reads "null").
inline constexpr char kFrameOrigins[] = "pellora-frames";

}  // namespace pl::webui::bridge
