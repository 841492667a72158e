// Makes the machine follow what a manager grants to a user: the service table, the daemon's keys, the routes and
// /etc/hosts. An event changes the table in one step and rewrites the hosts file once, and the clients hear of it only
// when all of that is done.
#pragma once

#include "user_agent/event_handler/transport/snapshot.hpp"

namespace user_agent::event_handler::transport {

/// Afterwards the tenant has exactly the services and keys of the list.
Task<> handle_list_info(ConnectionHandle connection, event::ListInfo event);

Task<> handle_new_serv(ConnectionHandle connection, event::NewServ event);
/// Takes away only services that the tenant was granted; an address that it was not is ignored, with a warning.
Task<> handle_rem_serv(ConnectionHandle connection, event::RemServ event);

/// These two change the names and addresses of services whose keys the daemon has already.
Task<> handle_new_clear(ConnectionHandle connection, event::NewClear event);
Task<> handle_rem_clear(ConnectionHandle connection, event::RemClear event);

Task<> handle_service_info(ConnectionHandle connection, event::ServiceInfo event);

}  // namespace user_agent::event_handler::transport
