// Gathering the request tables into one registry.
#include "clientui/RequestRegistry.h"

#include "foundation/Error.h"

namespace pl::clientui {

RequestRegistry::RequestRegistry(std::initializer_list<RequestTable> tables) {
  for (const RequestTable& table : tables) {
    for (const RequestRoute& route : table) {
      // The map keeps views of the route names and pointers into the tables, so the tables must
      // outlive the registry. If a name is already present, emplace keeps the first route and this
      // throws.
      if (!routes_.emplace(route.name, &route).second) {
        throw pl::Error(std::string("page request \"") + route.name + "\" is routed twice");
      }
    }
  }
}

const RequestRoute* RequestRegistry::find(std::string_view name) const {
  const auto it = routes_.find(name);
  // An unknown name yields null, never a default route.
  return it != routes_.end() ? it->second : nullptr;
}

std::vector<const RequestRoute*> RequestRegistry::all() const {
  std::vector<const RequestRoute*> routes;
  routes.reserve(routes_.size());
  // The map orders string_view keys byte by byte, so the result is sorted by name whatever the
  // table order.
  for (const auto& [name, route] : routes_) routes.push_back(route);
  return routes;
}

RequestRegistry ProgramRequests() {
  // A name routed twice across these tables throws out of here when the App builds its registry.
  return RequestRegistry({AppRequestTable(), SessionRequestTable(), EnrolmentRequestTable(), HelpBookRequestTable(),
                          LockRequestTable(), UpdateRequestTable()});
}

}  // namespace pl::clientui
