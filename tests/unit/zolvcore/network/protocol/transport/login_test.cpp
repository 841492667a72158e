/*
 * Plays the manager towards a transport and checks how each answer moves the login, MFA,
 * synchronisation or enrolment along. The larger tables hold one exchange per row; check gives
 * each row a new tenant and Link, enters the state, delivers the cell and matches the text of the
 * reaction. Tests that need several steps keep one Link and call it in sequence, so each expected
 * text covers just what happened since the previous call. Where the text is too coarse, they also
 * read the events, the user's data or the published results.
 */
#include "link.hpp"
#include "zolvcore/network/protocol/transport/bus_events.hpp"
#include "zolvcore/network/protocol/transport/cell/send.hpp"
#include "zolvcore/network/protocol/transport/requests.hpp"
#include "zolvcore/pub_sub/pub_sub.hpp"

namespace zolvcore::network::protocol::transport {
namespace {

using config::MfaState;
using enum CellCommand;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using State = TransportState;

// A plain string as the reaction must match the whole text, so "" demands that nothing happens at
// all. Matchers such as EndsWith loosen this where earlier words do not matter.
struct Exchange {
    State state;
    RfcVersion version;
    CellCommand command;
    std::string payload;
    testing::Matcher<std::string> reaction;
};

// The tenant comes from a function and not as a value, so that no row sees data changed by the row
// before.
Task<> check(TenantHandle (*new_tenant)(), std::vector<Exchange> exchanges) {
    for (const Exchange& exchange : exchanges) {
        Link link{new_tenant()};
        co_await link.enter(exchange.state, exchange.version);
        // These three commands are tested as answers. A cell of the same command goes out first,
        // and the reaction to it is discarded, so the matcher sees what the answer alone has
        // caused.
        if (exchange.command == auth_mfa || exchange.command == conf_mfa || exchange.command == event_notification) {
            co_await send_cell(link.connection, exchange.command);
            co_await link.reaction();
        }
        const auto reaction = co_await link.receive(exchange.command, exchange.payload);
        EXPECT_THAT(reaction, exchange.reaction) << to_string(exchange.command) << ' ' << in_quotes(exchange.payload);
    }
}

Task<> check_user(std::vector<Exchange> exchanges) {
    return check([] { return user_tenant(); }, std::move(exchanges));
}

// Copies the data out, so no access to the tenant outlasts the call and the test can write to it
// afterwards.
Task<config::UserTenantData> user_of(const Link& link) {
    co_return *(co_await read_tenant_data(link.tenant))->user();
}

// Throws if the newest event is of another type. The reference points into the link's list, so it
// must not be kept while further events may be added.
const auto& last_mfa_event(const Link& link) {
    return std::get<event::Mfa>(link.events.back());
}

ASYNC_TEST(Login, EachAnswerLeadsOnReconnectsOrEndsTheConnection) {
    const auto chall = State::authenticate_chall;
    const auto audit = State::auth_compliance_check;
    // Other cells may precede the event on the way into this state, and they are not the subject
    // of these rows.
    const auto synchronised = EndsWith("!TransportConnection >UserSynchronisation");
    // Payloads with a zero byte need the s suffix, as a plain literal would end there. The version
    // decides how much an answer must hold: to a challenge, the bytes 1 0 suffice in version 6,
    // while version 7 refuses 1 0 0 0, goes to monitoring on 1 0 0 0 1 and to the compliance check
    // on 1 0 0 0 2. The MFA refusal text may have 512 bytes but not 513. A reason in a failed
    // audit must match as a whole, so "no_security_policy_violation" raises no event.
    co_await check_user({
        {State::version, 1, version, "", "reconnect"},
        {State::version, 1, version, "\0"s, "stop"},
        {State::version, 1, version, "\2\t", R"(Version[\t])"},
        {State::version, 1, version, "\1\7", R"(Auth[\u{1}certificate] >Authenticate)"},
        {State::authenticate, 11, auth, "", "stop"},
        {State::authenticate, 11, auth, "\0"s, "reconnect"},
        {State::authenticate, 11, auth, "\xff", ">AuthenticateChall"},
        {State::authenticate, 11, error, "\5\xff", "reconnect"},
        {chall, 11, auth_chall, "", "reconnect"},
        {chall, 11, auth_chall, std::string(512, '\1'), "reconnect"},
        {chall, 11, auth_chall, "\2", "stop"},
        {chall, 11, auth_chall, "\1", "reconnect"},
        {chall, 6, auth_chall, "\1\0"s, synchronised},
        {chall, 7, auth_chall, "\1\0\0\0"s, "reconnect"},
        {chall, 7, auth_chall, "\1\0\0\0\1"s, "!TransportConnection >Monitoring"},
        {chall, 7, auth_chall, "\1\0\0\0\2"s, ">AuthComplianceCheck"},
        {chall, 11, auth_chall, "\1\1\1", "reconnect"},
        {chall, 11, auth_chall, "\1\1\1\0"s, "!Mfa >AuthenticateMfa"},
        {State::authenticate_mfa, 11, auth_mfa, "", "reconnect"},
        {State::authenticate_mfa, 6, auth_mfa, "\1", synchronised},
        {State::authenticate_mfa, 8, auth_mfa, "\1", ">AuthComplianceCheck"},
        {State::authenticate_mfa, 11, auth_mfa, "\0"s, "!Mfa stop"},
        {State::authenticate_mfa, 11, auth_mfa, "\0\1"s + std::string(512, 'x'), "!Mfa"},
        {State::authenticate_mfa, 11, auth_mfa, "\0\1"s + std::string(513, 'x'), "stop"},
        {State::configure_mfa, 11, conf_mfa, "", "reconnect"},
        {State::configure_mfa, 11, conf_mfa, "\1", "reconnect"},
        {State::configure_mfa, 11, conf_mfa, "\0\0"s, ">AuthComplianceCheck"},
        {State::configure_mfa, 11, conf_mfa, "\1\1NULL", "!Mfa"},
        {audit, 11, auth_compliance_check, "", "reconnect"},
        {audit, 11, auth_compliance_check, "1", "reconnect"},
        {audit, 11, auth_compliance_check, R"({"Firewall":[]})", "reconnect"},
        {audit, 7, auth_compliance_check, R"({"Firewall":[]})", R"(AuthComplianceCheck[{"Firewall":{}}])"},
        {audit, 9, auth_compliance_check, "\1", "OrgId[] >PreSynchronisation"},
        {audit, 8, auth_compliance_check, "\1", synchronised},
        {audit, 11, auth_compliance_check, "{}x", "stop"},
        {audit, 11, auth_compliance_check, "\0\xff"s, "stop"},
        {audit, 11, auth_compliance_check, "\0no_security_policy_violation"s, "stop"},
        {audit, 11, auth_compliance_check, "\2x\0security_policy_violation\0"s, "!AuthComplianceCheckFailed stop"},
        {State::pre_synchronisation, 11, org_id, "corp", ""},
        {State::pre_synchronisation, 11, org_id, "\0"s,
         EndsWith("ListInfo[] !TransportConnection >UserSynchronisation")},
        {State::user_synchronisation, 8, org_id, "corp\0"s, "ListInfo[]"},
    });
    // Version 9 inserts the pre-synchronisation, where version 8 goes straight to the service's
    // synchronisation. An organisation without its closing zero byte is not complete, so "corp"
    // alone has no effect in the user's table above, whereas "corp\0" moves the service on.
    co_await check(
        service_tenant,
        {
            {State::version, 1, version, "\1", R"(RegistrationKey[key\0uuid\0web\0] >RegistrationKey)"},
            {State::registration_key, 11, registration_key, "", "!RegistrationKey stop"},
            {State::registration_key, 11, registration_key, "\2\5", "!RegistrationKey stop"},
            {State::registration_key, 9, registration_key, "\1", "OrgId[] !RegistrationKey >PreSynchronisation"},
            {State::registration_key, 8, registration_key, "\1", "OrgId[] !RegistrationKey >ServiceSynchronisation"},
            {State::pre_synchronisation, 9, org_id, "corp\0"s, "ListUsers[] >ServiceSynchronisation"},
            {State::service_synchronisation, 8, org_id, "corp\0"s, "ListUsers[]"},
        });
    // A tenant that is neither user nor service gets an empty purpose, so even an accepted version
    // ends the connection.
    co_await check([] { return make_locked<TenantConfig>(); }, {{State::version, 1, version, "\1", "stop"}});
}

ASYNC_TEST(Login, ASynchronisedUserIsStillAuditedAndCanBeSentAway) {
    const auto user = State::user_synchronisation;
    // Each row depends on the synchronised state. Verdict 5 of an audit ends the connection in
    // version 11 but is ignored in version 6. A notification's answer counts when its code is 0
    // and it gives reasons; codes -1 and 1 change nothing. If the security violation is among the
    // reasons it is reported, even when it is not the first. A subscription to "network_change" is
    // refused like malformed JSON, although other code uses that key.
    co_await check_user({
        {user, 11, compliance_check, "{}", "ComplianceCheck[{}]"},
        {user, 11, compliance_check, "\1", ""},
        {user, 11, compliance_check, "\5\xff", "!SecurityPolicyViolation stop"},
        {user, 6, compliance_check, "\5", ""},
        {user, 11, error, "", "reconnect"},
        {user, 11, new_conf, "org\0no bundle"s, R"(NewConf[\u{1}])"},
        {user, 11, event_subscription, "[", "reconnect"},
        {user, 11, event_subscription, R"({"subscriptions":"detected_threat"})", "reconnect"},
        {user, 11, event_subscription, R"({"subscriptions":["network_change"]})", "reconnect"},
        {user, 11, event_notification, R"({"response_code":-1,"reasons":["bad_cell_format"]})", ""},
        {user, 11, event_notification, R"({"response_code":1,"reasons":["bad_cell_format"]})", ""},
        {user, 11, event_notification, R"({"response_code":0})", ""},
        {user, 11, event_notification, R"({"response_code":0,"reasons":["bad_cell_format"]})", "stop"},
        {user, 11, event_notification,
         R"({"response_code":0,"reasons":["bad_cell_format","security_policy_violation"]})",
         "!SecurityPolicyViolation stop"},
    });
}

ASYNC_TEST(Login, TheReasonOfAKickOutIsItsLastByteAndDependsOnTheTenant) {
    using enum KickOutReason;
    Link user;
    Link service{service_tenant()};
    co_await user.enter(State::user_synchronisation);
    co_await service.enter(State::service_synchronisation);
    // Byte 0 has a different meaning for each kind of tenant. In "\t\t\2" the leading bytes are
    // passed over, and both an unlisted value and an empty payload fall back to unknown_action.
    const std::vector<std::tuple<Link*, std::string, KickOutReason>> cases{
        {&user, "\0"s, invalid_certificate}, {&service, "\0"s, deactivation_requested},
        {&user, "\1", too_many_connections}, {&user, "\t\t\2", incompatible_rfc_version},
        {&user, "\3", unknown_action},       {&service, "", unknown_action},
    };
    for (const auto& [link, payload, reason] : cases) {
        // No order and no new state follow the event, which is why the same two links can serve
        // all the cases.
        EXPECT_EQ(co_await link->receive(kick_out, payload), "!KickOut");
        EXPECT_EQ(std::get<event::KickOut>(link->events.back()).reason, reason);
    }
}

ASYNC_TEST(Mfa, TheVerdictsParametersDecideWhatTheUserIsShown) {
    using enum MfaEventKind;
    const support::LogCapture log;
    // The first parameter byte forbids or allows the enrolment; then come the grace period as
    // text, or NULL, and the URI, separated by a zero byte. "+42" reads as 42 and wins over the
    // URI behind it, "-1" is an error, and NULL is an error unless a URI follows.
    const std::vector<std::tuple<std::string, MfaEventKind, std::string, MfaState>> cases{
        {"\0"s, forbidden, "!Mfa stop", MfaState::configuration_forbidden},
        {"\1", enrollment_error, "!Mfa stop", MfaState::none},
        {"\1-1\0secret"s, enrollment_error, "!Mfa stop", MfaState::none},
        {"\1NULL", enrollment_error, "!Mfa stop", MfaState::none},
        {"\1+42\0secret\0"s, grace_period, "!Mfa", MfaState::waiting_for_configuration},
        {"\1NULL\0secret"s, display_uri, "!Mfa", MfaState::waiting_for_enrolment},
    };
    for (const auto& [parameters, kind, reaction, state] : cases) {
        Link link;
        co_await link.enter(State::authenticate_chall);
        EXPECT_EQ(co_await link.receive(auth_chall, "\1\1\0"s + parameters), reaction);
        EXPECT_EQ(last_mfa_event(link).kind, kind);
        // Fields that do not belong to the event's kind keep their empty values: with "+42" the
        // URI is not passed on, though the manager sent one.
        EXPECT_EQ(last_mfa_event(link).grace_period, kind == grace_period ? 42U : 0U);
        EXPECT_EQ(last_mfa_event(link).provisioning_uri, kind == display_uri ? "secret" : "");
        EXPECT_EQ((co_await user_of(link)).mfa_state, state);
    }
    // Checked after all the cases, so it covers the refused URI as well as the one shown to the
    // user.
    EXPECT_THAT(log.text(), Not(HasSubstr("secret")));
}

ASYNC_TEST(Mfa, AUserEnrolsDuringTheGracePeriod) {
    Link link;
    co_await link.enter(State::authenticate_chall);
    // The digits are joined on separately because an octal escape takes up to three digits:
    // "\1300" would mean the character \130 followed by a 0.
    co_await link.receive(auth_chall, "\1\1\0\1"s + "300");
    co_await submit_mfa_configuration(link.connection, 2);
    EXPECT_EQ(co_await link.reaction(), "") << "there is nothing to enrol from yet";

    // Choice 1 asks the manager for something to enrol from. The code that follows comes before
    // any URI has arrived, so no AuthMfa cell appears in the reaction.
    co_await submit_mfa_configuration(link.connection, 1);
    co_await submit_mfa_code(link.connection, "early");
    EXPECT_EQ(co_await link.reaction(), R"(ConfMfa[\u{1}] >ConfigureMfa)");
    // The URI ends at the first zero byte, so "rest" is not stored.
    EXPECT_EQ(co_await link.receive(conf_mfa, "\1\1uri\0rest"s), "!Mfa");
    EXPECT_EQ((co_await user_of(link)).mfa_uri, "uri");

    // The same choice that did nothing at the start now leads on, as a URI is stored. The code
    // goes out with a closing zero byte.
    co_await submit_mfa_configuration(link.connection, 2);
    co_await submit_mfa_code(link.connection, "123");
    EXPECT_EQ(co_await link.reaction(), R"(AuthMfa[123\0] !Mfa >AuthenticateMfa)");
    EXPECT_EQ(co_await link.receive(auth_mfa, "\1"), ">AuthComplianceCheck");
    // A successful code also clears the state kept in the tenant, not just the one of the
    // transport.
    EXPECT_EQ((co_await user_of(link)).mfa_state, MfaState::none);
}

ASYNC_TEST(Mfa, AChoiceAtTheWrongMomentDisturbsNoLogin) {
    for (const auto state : {State::version, State::authenticate, State::auth_compliance_check, State::monitoring}) {
        Link link;
        co_await link.enter(state);
        (co_await write_tenant_data(link.tenant))->user()->mfa_state = MfaState::waiting_for_enrolment;
        // The tenant is waiting for an enrolment, so its own state would permit a choice. That
        // leaves the transport's state as the reason why neither choice sends a cell or moves the
        // login.
        co_await submit_mfa_configuration(link.connection, 0);
        co_await submit_mfa_configuration(link.connection, 2);
        EXPECT_EQ(co_await link.reaction(), "");
    }
}

ASYNC_TEST(Mfa, ASynchronisedTransportListensAgainAfterTheManagersAnswer) {
    Link link;
    co_await link.enter(State::user_synchronisation);
    (co_await write_connection(link.connection))->data<TransportData>()->synchronised = true;
    // Jumping to a state does not pass through the login, so the flag was set by hand above. With
    // it, the answer "\0\0" leads back to the synchronisation, whereas during a login it leads on
    // to the compliance check.
    for (const auto& [answer, reaction] :
         {std::pair{"\0\0"s, ">UserSynchronisation"}, {"\1\0"s, "!Mfa >UserSynchronisation"}}) {
        co_await submit_mfa_configuration(link.connection, 0);
        EXPECT_EQ(co_await link.reaction(), R"(ConfMfa[\0] >ConfigureMfa)");
        EXPECT_EQ(co_await link.receive(conf_mfa, answer), reaction);
        // Being handled here shows that the cells of the synchronised state are taken again. The
        // second round also needs the link to be back in that state.
        EXPECT_EQ(co_await link.receive(kick_out, "\1"), "!KickOut");
    }
}

ASYNC_TEST(Enrolment, EveryRefusalIsPublishedUnderTheEnrolmentsIdAndEndsTheConnection) {
    // Holds both closing markers and so passes the check of the format, but there is no
    // certificate in it to read. This reaches the parsing step, and without the second marker it
    // fails earlier.
    const auto bundle = "\1org\0-----END CERTIFICATE-----\r\n-----END PRIVATE KEY-----"s;
    // The first byte is the verdict. A refusal whose text is missing or cannot be decoded is still
    // published, with no error text, and the zero bytes around "denied" are stripped.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"", "Received an empty init token response"},
        {"\0"s, std::nullopt},
        {"\0\xff"s, std::nullopt},
        {"\2\0denied\0\0"s, "denied"},
        {"\1", "Invalid manager response formatting"},
        {"\1\xff", "Invalid manager response encoding"},
        {replace_all(bundle, "PRIVATE", "RSA PRIVATE"), "Invalid manager response formatting"},
        {bundle, "Unable to parse certificate"},
    };
    // Subscribed before the first case, so that no result is published unheard. Each round takes
    // its own result out again.
    auto results = pub_sub::subscribe<InitTokenResult>();
    for (const auto& [answer, error_text] : cases) {
        Link link;
        co_await link.enter(State::version);
        const InitTokenEnrolment enrolment{"T", next_enrolment_id(), BulkEnrollment{"u1", "m", "F", "L", "k"}};
        // Entering has already set a purpose from the tenant, so this must come after it, and
        // before the version's answer, which acts on the purpose.
        set_transport_purpose(*co_await write_connection(link.connection), enrolment);
        // The fields do not go out in the order of the structure: "L" is sent ahead of "F".
        EXPECT_EQ(co_await link.receive(version, "\1"), R"(InitToken[T\0u1\0m\0L\0F\0k\0] >InitToken)");
        EXPECT_EQ(co_await link.receive(init_token, answer), "stop");

        const auto result = results.try_receive();
        // Ends the test here if no result came, because the lines below dereference it.
        CO_ASSERT(result && !result->bundle);
        EXPECT_EQ(result->enrolment_id, enrolment.enrolment_id);
        EXPECT_EQ(result->error, error_text);
    }
}

}  // namespace

}  // namespace zolvcore::network::protocol::transport
