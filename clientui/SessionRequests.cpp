// The page requests on saved sessions: list, read, save, delete, rename,
// duplicate and reorder, set or clear a session's picture, connect. Every
// change goes through the session store; the keyring is called on worker
// threads, whose requests are answered later.
#include <unistd.h>

#include <string>
#include <vector>

#include "clientui/App.h"
#include "clientui/ClientFiles.h"
#include "clientui/RequestRegistry.h"
#include "clientui/SessionView.h"
#include "clientui/platform/Platform.h"
#include "foundation/Common.h"
#include "foundation/JsonWipe.h"
#include "lxc/Keyring.h"
#include "lxc/SessionStore.h"
#include "lxc/Strings.h"

namespace pl::clientui {
namespace {

using pl::json::Value;

// Shared failure text for ids the store does not hold.
constexpr const char* kNoSuchSession = "no such session";
// Longer side of a session picture, pixels.
constexpr int kPictureSide = 1280;

// The store lookup and the view are done on the main thread. Only the keyring calls run on the
// worker, whose returned function then receives the App and sends the reply.
void SessionGet(App& app, const Req& req, Value&, const std::string& id) {
  pl::lxc::Session s;
  if (!app.sessionStore()->get(id, s)) {
    app.fail(req, kNoSuchSession);
    return;
  }
  app.workerThen(req, [req, id, view = SessionJson(s)]() mutable -> std::function<void(App&)> {
    // Only whether one is stored leaves this function: "saved", "none", or
    // "unreadable" (there may be one; a locked keyring is not an empty one).
    namespace keyring = pl::lxc::keyring;
    pl::SecretString secret;
    std::string readWhy, keyringWhy;
    // The secret is read only to learn the outcome, and it goes out of scope inside the worker.
    const keyring::Outcome read = keyring::Read(id, secret, &readWhy);
    const bool available = keyring::Available(&keyringWhy);
    view.set("passwordSet", read == keyring::Outcome::kFound);
    view.set("password", read == keyring::Outcome::kFound    ? "saved"
                         : read == keyring::Outcome::kNoItem ? "none"
                                                             : "unreadable");
    view.set("keyring", available);
    // True when either the availability check or the read reported the locked reason.
    view.set("keyringLocked", keyringWhy == keyring::kLockedReason || readWhy == keyring::kLockedReason);
    return [req, view = std::move(view)](App& a) { a.reply(req, view); };
  });
}

void SessionSave(App& app, const Req& req, Value& p, const std::string&) {
  const Value& view = p.get("session");
  const std::string sent = view.get("id").asString("");
  const std::shared_ptr<pl::lxc::SessionStore> store = app.sessionStore();
  pl::lxc::Session s;
  // An update needs a non-empty id that the store already holds; anything else falls through to a
  // new session.
  const bool update = !sent.empty() && store->get(sent, s);
  if (!update) {
    // A new session; an id the store does not know is not taken over.
    s = pl::lxc::NewSession();
  }
  // Applied to the local copy in both cases: for an update, only to check the host and to compute
  // the keyring label, since the stored record is changed by modify below.
  ApplySessionView(view, s);
  // Checked before the store is touched, so a view that empties the address changes nothing.
  if (s.host.empty()) {
    app.fail(req, "the address is empty");
    return;
  }
  std::string error;
  std::string id = sent;
  if (update) {
    // Applied to the stored record itself: a flow that changed other fields
    // meanwhile keeps its change.
    if (!store->modify(sent, [&view](pl::lxc::Session& stored) { ApplySessionView(view, stored); }, error)) {
      app.fail(req, error);
      return;
    }
  } else {
    // add returns the new id, and an empty id with error set when it fails.
    id = store->add(s, error);
    if (id.empty()) {
      app.fail(req, error);
      return;
    }
  }

  // Shared, so that every copy of the worker lambda refers to one copy of the secret.
  auto password = std::make_shared<const pl::SecretString>(pl::json::TakeSecretText(p, "password"));
  // A non-empty password wins over clearPassword; a clear happens only when no password came.
  const bool clear = password->empty() && p.get("clearPassword").asBool(false);
  // With no password and no clear, there is no keyring work and the reply goes out at once.
  if (password->empty() && !clear) {
    app.sessionsChanged();
    app.reply(req, id);
    return;
  }
  // The keyring item is labelled with the host when the session has no label.
  const std::string label = s.label.empty() ? s.host : s.label;
  app.workerThen(req, [req, id, label, clear, password]() -> std::function<void(App&)> {
    std::string warning;
    if (clear) {
      // The outcome of Clear is not checked, and it never produces a warning.
      pl::lxc::keyring::Clear(id);
    } else {
      const bool stored = pl::lxc::keyring::Store(id, label, password->view());
      if (!stored) {
        const pl::lxc::Strings& tr = pl::lxc::Tr();
        std::string why;
        // The session is already saved, so a store failure only selects a status warning. The
        // master-key notice is checked first, then the locked notice, and otherwise the no-keyring
        // notice.
        if (pl::lxc::keyring::Locked()) {
          warning = tr.passwordNeedsMasterKey;
        } else if (!pl::lxc::keyring::Available(&why) && why == pl::lxc::keyring::kLockedReason) {
          warning = tr.keyringLockedNotice;
        } else {
          warning = tr.noKeyringNotice;
        }
      }
    }
    // The status is shown before sessionsChanged and the reply, and is skipped when the warning is
    // empty.
    return [req, id, warning](App& a) {
      if (!warning.empty()) a.status(warning, "warn", true);
      a.sessionsChanged();
      a.reply(req, id);
    };
  });
}

void SessionDelete(App& app, const Req& req, Value&, const std::string& id) {
  // The store deletes the keyring item as well: off the main thread.
  app.workerThen(req, [req, id, store = app.sessionStore()]() -> std::function<void(App&)> {
    std::string error;
    const bool removed = store->remove(id, error);
    // The thumbnail is unlinked only after the store removed the session; the unlink result is not
    // checked.
    if (removed) {
      const std::string thumb = ThumbPath(id);
      if (!thumb.empty()) ::unlink(thumb.c_str());
    }
    return [req, removed, error](App& a) {
      if (removed) {
        a.reply(req, nullptr);
      } else {
        a.fail(req, error);
      }
    };
  });
}

// The label is stored as given, even empty. SessionSave then falls back to the host for the
// keyring label.
void SessionRename(App& app, const Req& req, Value& p, const std::string& id) {
  const std::string label = p.get("label").asString("");
  std::string error;
  if (!app.sessionStore()->modify(id, [&label](pl::lxc::Session& s) { s.label = label; }, error)) {
    app.fail(req, error);
    return;
  }
  app.reply(req, nullptr);
}

void SessionDuplicate(App& app, const Req& req, Value& p, const std::string& id) {
  std::string error;
  // duplicate returns the copy's id, or an empty id with error set.
  const std::string copy = app.sessionStore()->duplicate(id, p.get("label").asString(""), error);
  if (copy.empty()) {
    app.fail(req, error);
    return;
  }
  const std::string thumb = ThumbPath(id);
  std::string jpeg;
  // The copy shows the same picture; without one it has none.
  if (!thumb.empty() && pl::ReadWholeFile(pl::ToWide(thumb), jpeg)) app.storeThumb(copy, jpeg, error);
  app.reply(req, copy);
}

void SessionMove(App& app, const Req& req, Value& p, const std::string& id) {
  std::string error;
  // Any negative dir moves by -1; zero, positive or absent moves by +1. So -5 gives -1 and 0 gives
  // +1.
  if (!app.sessionStore()->move(id, p.get("dir").asInt64(1) < 0 ? -1 : 1, error)) {
    app.fail(req, error);
    return;
  }
  app.reply(req, nullptr);
}

void SessionClearThumb(App& app, const Req& req, Value&, const std::string& id) {
  // The file is removed and the stored thumbnail time is reset. A failing modify, such as for an
  // unknown id, is not reported, and the reply is null either way.
  const std::string thumb = ThumbPath(id);
  if (!thumb.empty()) ::unlink(thumb.c_str());
  std::string ignored;
  app.sessionStore()->modify(id, [](pl::lxc::Session& s) { s.thumbnailUpdatedAt = 0; }, ignored);
  app.reply(req, nullptr);
}

void SessionPickPicture(App& app, const Req& req, Value& p, const std::string& id) {
  // Checked before the picker opens, so an id that cannot name a thumbnail file is refused up
  // front.
  if (!IsThumbId(id)) {
    app.fail(req, kNoSuchSession);
    return;
  }
  const App::Handle handle = app.handle();
  // The picker starts with no folder and in picture mode. Its callback posts the work back through
  // the handle, which runs it with the App.
  platform::PickFile(req.window, p.get("title").asString(""), "", true, [handle, req, id](const std::string& path) {
    handle.post([req, id, path](App& a) {
      // An empty path answers false rather than failing.
      if (path.empty()) {
        a.reply(req, false);
        return;
      }
      std::string jpeg;
      std::string error;
      // The conversion limits the longer side to kPictureSide. storeThumb runs only if the
      // conversion succeeded, and either step's error text goes to the page.
      if (!platform::PictureToJpeg(path, kPictureSide, jpeg, error) || !a.storeThumb(id, jpeg, error)) {
        a.fail(req, error);
        return;
      }
      a.reply(req, true);
    });
  });
}

void SessionCapture(App& app, const Req& req, Value&, const std::string& id) {
  if (!IsThumbId(id)) {
    app.fail(req, kNoSuchSession);
    return;
  }
  std::string jpeg;
  std::string error;
  // The capture and the store run on the calling thread before the reply.
  if (!platform::ScreenToJpeg(kPictureSide, jpeg, error) || !app.storeThumb(id, jpeg, error)) {
    app.fail(req, error);
    return;
  }
  app.reply(req, true);
}

void SessionConnect(App& app, const Req& req, Value&, const std::string& id) {
  // The reply does not wait for the connection; false and true select a normal connect or a
  // console one.
  app.connect(id, false);
  app.reply(req, nullptr);
}

void SessionConsole(App& app, const Req& req, Value&, const std::string& id) {
  app.connect(id, true);
  app.reply(req, nullptr);
}

// Every route here is kOnceOpen except session.get, so all of them need the entry lock open.
// During the tour, only session.get is served.
constexpr RequestRoute kRoutes[] = {
    {"session.get", &SessionGet, kTourRead},
    {"session.save", &SessionSave, kOnceOpen},
    {"session.delete", &SessionDelete, kOnceOpen},
    {"session.rename", &SessionRename, kOnceOpen},
    {"session.duplicate", &SessionDuplicate, kOnceOpen},
    {"session.move", &SessionMove, kOnceOpen},
    {"session.clearThumb", &SessionClearThumb, kOnceOpen},
    {"session.pickPicture", &SessionPickPicture, kOnceOpen},
    {"session.capture", &SessionCapture, kOnceOpen},
    {"session.connect", &SessionConnect, kOnceOpen},
    {"session.console", &SessionConsole, kOnceOpen},
};

}  // namespace

RequestTable SessionRequestTable() { return kRoutes; }

}  // namespace pl::clientui
