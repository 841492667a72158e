#include "zolvcore/service/service_handler.hpp"

#include "support/support.hpp"

namespace zolvcore::service {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Pair;

constexpr TenantId alice = 1;
constexpr TenantId bob = 2;
constexpr Ipv4 first_fake = Ipv4::of(44, 10, 0, 3);
constexpr Ipv4 second_fake = Ipv4::of(44, 10, 0, 4);
constexpr Ipv4 real = Ipv4::of(10, 0, 0, 5);

class ServiceTable : public testing::Test {
protected:
    bool add(TenantId tenant, std::string onion, std::string address, std::uint16_t port, std::uint64_t flag = 1) {
        return table
            .add_service({.onion_address = std::move(onion),
                          .network = "corp.example",
                          .description = {.virtual_port = port},
                          .address = std::move(address),
                          .tenant_id = tenant,
                          .tenant_name = tenant == alice ? "alice" : "bob",
                          .sync_flag = flag})
            .has_value();
    }

    std::string reached(Ipv4 address, std::uint16_t port) const {
        const auto destination = table.directory()->find_service_by_address({address, port});
        return destination ? destination->onion_address : "nothing";
    }

    std::vector<std::string> listing() const {
        std::vector<std::string> rows;
        for (const auto& row : table.get_services()) {
            rows.push_back(fmt::format("{} {}:{} {}", row.onion_address, row.address, row.description.virtual_port,
                                       fmt::join(row.tenant_names, "+")));
        }
        return rows;
    }

    ServiceHandler table;
};

TEST_F(ServiceTable, OnlyADottedAddressIsRoutedAndAnyOtherTextIsAName) {
    for (const char* address : {"10.0.0.5", "010.0.0.5", "1.2.3.4.5"}) add(alice, "a", address, 80);

    EXPECT_THAT(table.route_addresses(), ElementsAre(real));
    EXPECT_THAT(table.domain_names(), ElementsAre(Pair("010.0.0.5", first_fake), Pair("1.2.3.4.5", second_fake)));
    EXPECT_EQ(reached(real, 80), "a");
    EXPECT_EQ(reached(first_fake, 80), "a");
    EXPECT_EQ(reached(real, 81), "nothing");
}

TEST_F(ServiceTable, ANameKeepsItsAddressUntilItsLastLinkGoesAndThenItIsUsedLast) {
    add(alice, "a", "wiki", 80);
    add(alice, "a", "wiki", 80);
    add(bob, "b", "wiki", 443);
    add(alice, "c", "mail", 25);
    table.remove_service("wiki", 80, alice);
    EXPECT_THAT(table.domain_names(), ElementsAre(Pair("mail", second_fake), Pair("wiki", first_fake)));
    EXPECT_THAT(listing(), ElementsAre("b wiki:443 bob", "c mail:25 alice"));

    table.remove_service("wiki", 443, bob);
    add(alice, "d", "new", 80);
    EXPECT_EQ(table.domain_names().at("new"), Ipv4::of(44, 10, 0, 5));
    EXPECT_EQ(reached(first_fake, 443), "nothing");
}

TEST_F(ServiceTable, AnExhaustedPoolRefusesOnlyNewNamesAndRecovers) {
    for (int i = 0; i < 65533; ++i) ASSERT_TRUE(add(alice, "a", fmt::format("n{}", i), 80));

    EXPECT_FALSE(add(alice, "late", "late", 80));
    EXPECT_EQ(table.get_virtual_port("late"), std::nullopt);
    EXPECT_TRUE(add(bob, "a", "n7", 80));

    table.remove_service("n0", 80, alice);
    EXPECT_TRUE(add(alice, "late", "late", 80));
    EXPECT_EQ(reached(first_fake, 80), "late");
}

TEST_F(ServiceTable, AnAddressDeclaredInTheFakeRangeIsGivenToNoName) {
    add(alice, "a", "44.10.0.3", 22);
    add(alice, "b", "wiki", 80);
    EXPECT_EQ(table.domain_names().at("wiki"), second_fake);

    EXPECT_TRUE(table.remove_tenant(alice));
    EXPECT_EQ(reached(first_fake, 22), "nothing");
}

TEST_F(ServiceTable, TenantsOnOneAddressAndPortSurviveEachOthersLeaving) {
    for (const auto& [leaving, staying, remains] : {std::tuple{alice, bob, "b"}, std::tuple{bob, alice, "a"}}) {
        for (const char* address : {"10.0.0.5", "wiki"}) {
            add(alice, "a", address, 80);
            add(bob, "b", address, 80);
        }
        const Ipv4 fake = table.domain_names().at("wiki");
        EXPECT_EQ(reached(real, 80), "b");

        EXPECT_TRUE(table.remove_tenant(leaving));
        EXPECT_EQ(reached(real, 80), remains);
        EXPECT_EQ(reached(fake, 80), remains);
        EXPECT_THAT(table.route_addresses(), ElementsAre(real));

        EXPECT_TRUE(table.remove_tenant(staying));
        EXPECT_EQ(reached(real, 80), "nothing");
        EXPECT_THAT(table.route_addresses(), IsEmpty());
        EXPECT_THAT(table.domain_names(), IsEmpty());
        EXPECT_THAT(listing(), IsEmpty());
    }
}

TEST_F(ServiceTable, AFullListLeavesExactlyItsOwnLinks) {
    add(alice, "kept", "wiki", 80, 1);
    add(alice, "revoked", "mail", 25, 1);
    add(alice, "replaced", "10.0.0.5", 22, 1);
    add(bob, "revoked", "mail", 25, 1);

    add(alice, "kept", "wiki", 8080, 2);
    add(alice, "successor", "10.0.0.5", 22, 2);
    table.remove_stale_services(alice, 2);

    EXPECT_THAT(listing(), ElementsAre("kept wiki:8080 alice", "revoked mail:25 bob", "successor 10.0.0.5:22 alice"));
    EXPECT_EQ(table.get_virtual_port("kept"), 8080);
    EXPECT_EQ(reached(first_fake, 8080), "kept");
    EXPECT_EQ(reached(first_fake, 80), "nothing");
}

TEST_F(ServiceTable, WithdrawingAServiceTakesAllOfOneTenantsLinksToIt) {
    add(alice, "a", "10.0.0.5", 80);
    add(alice, "a", "wiki", 80);
    add(alice, "a", "wiki", 443);
    add(bob, "a", "10.0.0.5", 80);
    EXPECT_THAT(*table.get_clear_services_by_hidden_service_and_tenant("a", alice), ElementsAre("wiki", "10.0.0.5"));
    EXPECT_THAT(listing(), ElementsAre("a 10.0.0.5:80 alice+bob", "a wiki:80 alice", "a wiki:443 alice"));
    EXPECT_EQ(table.lookup_hidden_service_name("a"), "wiki");

    table.remove_tenant_hidden_service("a", alice);
    EXPECT_THAT(listing(), ElementsAre("a 10.0.0.5:80 bob"));
    EXPECT_EQ(table.lookup_hidden_service_name("a"), "10.0.0.5");
}

TEST_F(ServiceTable, APortChangeMovesEveryTenantAndSkipsALinkOnAnotherPort) {
    const support::LogCapture log;
    add(alice, "a", "old", 21);
    add(alice, "a", "wiki", 8080);
    add(alice, "a", "wiki", 80);
    add(bob, "a", "wiki", 80);
    add(bob, "a", "10.0.0.5", 80);

    table.edit_service("a", {.service_type = "HTTPS", .virtual_port = 8080});

    EXPECT_THAT(listing(), ElementsAre("a 10.0.0.5:8080 bob", "a old:21 alice", "a wiki:8080 alice+bob"));
    EXPECT_EQ(reached(second_fake, 8080), "a");
    EXPECT_EQ(reached(second_fake, 80), "nothing");
    EXPECT_EQ(table.get_services().front().description.service_type, "HTTPS");
    EXPECT_TRUE(log.contains("old is on port 21"));
}

TEST_F(ServiceTable, WhatIsNotThereIsReportedAndChangesNothing) {
    const support::LogCapture log;
    add(alice, "a", "wiki", 80);

    table.remove_service("wiki", 80, bob);
    table.remove_service("wiki", 81, alice);
    table.remove_service("44.10.0.3", 80, alice);
    table.remove_service("intra", 80, alice);
    table.remove_service("10.0.0.5", 80, alice);
    table.edit_service("unknown", {});

    EXPECT_EQ(table.remove_tenant(bob).error().text, "Tenant not found");
    EXPECT_FALSE(table.get_clear_services_by_hidden_service_and_tenant("a", bob));
    EXPECT_EQ(log.count("Could not remove domain name: wiki"), 2);
    EXPECT_TRUE(log.contains("Could not remove ipv4: 44.10.0.3"));
    // What no tenant uses is reported by the table itself.
    const auto reported = [&](std::string_view text) {
        return std::ranges::any_of(log.entries(), [&](const support::LogCapture::Entry& entry) {
            return entry.level == logging::Level::error && entry.target == "zolvcore::service::service_handler" &&
                   entry.message == text;
        });
    };
    EXPECT_TRUE(reported("remove_domain_name: Could not find domain name entry for: intra"));
    EXPECT_TRUE(reported("remove_ipv4: Could not find ipv4 entry for: 10.0.0.5"));
    // An unknown name is a failed removal for the caller too; an unknown address is not.
    EXPECT_THAT(log.text(), HasSubstr("remove_domain_name: Could not find domain name entry for: intra\n"
                                      "Could not remove domain name: intra\n"));
    EXPECT_FALSE(log.contains("Could not remove ipv4: 10.0.0.5"));
    EXPECT_TRUE(log.contains("edit_service: Could not edit hidden service."));
    EXPECT_EQ(reached(first_fake, 80), "a");
}

}  // namespace
}  // namespace zolvcore::service
