/*
 * Runs a transport without a socket and turns what it does into one line of text. The constructor
 * builds the connection and redirects transport events to the Link; connect and enter bring it to
 * a state, and receive feeds it a framed message. Every receive ends in reaction, which first
 * waits in settle until queued work is done and then drains the mailbox, the new events and the
 * state change. The event registry and the map of links are shared by the process, and the map
 * finds the Link that an event belongs to.
 */
#include "link.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

using connection::Order;

/// In the order of `TransportEvent`.
const Lines event_names{"TransportConnection",
                        "ListInfo",
                        "NewServ",
                        "RemServ",
                        "NewClear",
                        "RemClear",
                        "ServiceInfo",
                        "KickOut",
                        "NewConf",
                        "Mfa",
                        "AuthComplianceCheckFailed",
                        "SecurityPolicyViolation",
                        "RegistrationKey",
                        "ListUsers",
                        "PortalConfiguration"};

// Event handlers get just a connection, so this leads them back to its Link. The pointers are not
// owning: the constructor enters a Link and the destructor removes it.
std::map<ConnectionHandle, Link*> links;

Task<> record_event(ConnectionHandle connection, const TransportEvent& event) {
    // The lookup comes first because the index operator would insert a null pointer for a
    // connection whose Link has gone.
    if (links.contains(connection)) links[connection]->events.push_back(event);
    co_return;
}

// The period sits two layers deep, in the transport data that the SOCKS5 data carries for the next
// protocol. Casting to references edits the stored objects in place, and a cast to the wrong type
// throws.
Connection new_connection(const TenantHandle& tenant, Duration check_alive_period) {
    auto connection = create_transport(onion, {}, tenant).value();
    auto& request = std::any_cast<socks5::Socks5Data&>(connection.initial_protocol_data);
    std::any_cast<TransportData&>(request.next_data).check_alive_period = check_alive_period;
    return connection;
}

TransportPurpose purpose_of(const TenantConfig& tenant) {
    // Generating an RSA key is slow, so one key serves all user tenants of the process.
    static const auto key = RsaPrivateKey::generate(1024).value();
    if (tenant.user()) return UserAuthentication{key, to_bytes("certificate")};
    if (tenant.service()) return ServiceRegistration{"key", "uuid", tenant.name};
    return {};
}

std::string describe(const Bytes& wire) {
    // Takes the first message alone, so each entry in the mailbox is expected to hold exactly one.
    const Message message = CellReader{max_message_size}.feed(wire)->at(0);
    return fmt::format("{}{}[{}]", to_string(message.command),
                       message.channel ? fmt::format("/{}", message.channel) : "",
                       escape_controls(text_of(message.payload)));
}

}  // namespace

TenantHandle user_tenant(std::string name) {
    return make_locked<TenantConfig>(
        TenantConfig{.name = name, .tenant_type = config::TenantType::user, .data = config::UserTenantData{}});
}

TenantHandle service_tenant() {
    return make_locked<TenantConfig>(TenantConfig{
        .name = "web",
        .tenant_type = config::TenantType::service,
        .document = {{"network", "corp.example"}, {"ip_address", "10.0.0.5"}, {"port", 8443}},
        .data = config::ServiceTenantData{.onion_address = "abc.onion", .uuid = "uuid", .ip = "10.0.0.5", .port = 8443},
    });
}

// Members are initialised in the order of their declaration, so tenant is already set when
// new_connection reads it, after owner has been moved from.
Link::Link(TenantHandle owner, Duration check_alive_period)
    : tenant(std::move(owner)), connection(make_locked<Connection>(new_connection(tenant, check_alive_period))) {
    links[connection] = this;
    mailbox_->set_occupied(true);
    // Assigning replaces the handlers of each event kind, and they stay replaced after the Link
    // has gone. The kind is the index into the table of names, which therefore needs one entry per
    // event, in the same order.
    for (TransportEventKind kind = 0; kind < event_names.size(); ++kind) {
        transport_event_registry()[kind] = {record_event};
    }
}

Link::~Link() {
    links.erase(connection);
}

Task<> Link::connect() {
    const auto purpose = purpose_of(*co_await read_tenant_data(tenant));
    auto access = co_await write_connection(connection);
    // An empty mailbox marks the first attempt. Later calls keep the purpose already set, so the
    // test must precede the assignment below.
    if (!access->mailbox) set_transport_purpose(*access, purpose);
    access->mailbox = mailbox_;
    access->state = connection::ConnectionState::established;
    // This copy outlives the access, which is released before the state change because that call
    // is given the connection itself.
    const auto request = std::any_cast<socks5::Socks5Data>(access->initial_protocol_data);
    access.release();
    co_await change_connection_state(connection, request.next_state, request.next_data);
}

Task<> Link::enter(TransportState state, RfcVersion version) {
    co_await connect();
    (co_await write_connection(connection))->data<TransportData>()->rfc_version = version;
    // Connecting already leads to the version state. The reaction below is thrown away, so the
    // next one starts from this state.
    if (state != TransportState::version) co_await change_transport_state(connection, state);
    co_await reaction();
}

Task<std::string> Link::receive(CellCommand command, std::string payload, Channel channel) {
    return receive(frame_message(command, channel, bytes_of(payload)));
}

Task<std::string> Link::receive(Bytes wire) {
    co_await transport_read_callback(connection, std::move(wire));
    co_return co_await reaction();
}

/// Sends a marker through each of the two queues, which keep their order.
Task<> Link::settle() {
    // The refusal of this command is logged, so a higher count than before proves that the cells
    // queued ahead of it have been handled.
    const auto refusals = [this] { return log_.count("command number SetPortalConf"); };
    const auto earlier = refusals();
    co_await transport_read_callback(connection, frame_message(CellCommand::set_portal_conf, 0, {}));
    EXPECT_TRUE(co_await support::eventually([&] { return refusals() > earlier; }));

    const auto is_marker = [](const TransportEvent& event) {
        const auto* list = std::get_if<event::ListUsers>(&event);
        return list && list->tenant_id == "marker";
    };
    // The event marker must come second, since handling the earlier cells may still publish
    // events.
    co_await publish_transport_event(connection, event::ListUsers{"marker"});
    // The condition itself removes the marker, so it is neither reported nor counted in
    // reported_events_.
    EXPECT_TRUE(co_await support::eventually([&] { return std::erase_if(events, is_marker) > 0; }));
}

Task<std::string> Link::reaction() {
    co_await settle();
    // The text has a fixed order, which is not the order in time: cells, events, orders to the
    // connection, then the state. Orders are collected apart so that they can follow the events.
    Lines words;
    Lines orders;
    while (const auto message = mailbox_->try_receive()) {
        if (const auto* wire = std::get_if<Bytes>(&*message)) {
            words.push_back(describe(*wire));
        } else {
            orders.push_back(std::get<Order>(*message) == Order::close_with_no_reconnection ? "stop" : "reconnect");
        }
    }
    while (reported_events_ < events.size()) words.push_back("!" + event_names[events[reported_events_++].index()]);
    words.insert(words.end(), orders.begin(), orders.end());

    const auto state = (co_await data()).state;
    // Stores the new state while comparing it with the old one, so a change is reported once.
    if (std::exchange(reported_state_, state) != state) words.push_back(fmt::format(">{}", to_string(state)));
    co_return fmt::to_string(fmt::join(words, " "));
}

Task<TransportData> Link::data() const {
    // Returns a copy, so the caller holds no lock on the connection while looking at it.
    co_return *(co_await read_connection(connection))->data<TransportData>();
}

}  // namespace zolvcore::network::protocol::transport
