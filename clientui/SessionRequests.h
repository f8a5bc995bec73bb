// The page requests on saved sessions: list, read, save, delete, rename,
// duplicate and reorder, set or clear a session's picture, connect, and the
// key enrolment requests. Every change goes through the session store; the
// keyring is called on worker threads, whose requests are answered later.
//
// The handlers run on the main thread as part of the App's dispatcher.
#pragma once

#include "clientui/App.h"

namespace pl::clientui {

// The request table of this file and of the enrolment requests, ended by a
// null name.
const App::RequestRoute* SessionRequestRoutes();

}  // namespace pl::clientui
