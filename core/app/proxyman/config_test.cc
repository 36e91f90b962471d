/*
 * Checks how absent receiver settings are told from present ones, for the sniffing settings in
 * their newer and older form and for the two allocation values.
 */
#include "core/app/proxyman/config.h"

#include <gtest/gtest.h>

namespace norrix::app::proxyman {
namespace {

TEST(ProxymanConfigTest, EffectiveSniffingSettings) {
  using ::norrix::core::app::proxyman::HTTP;
  using ::norrix::core::app::proxyman::TLS;
  struct Case {
    std::vector<int> domain_override;
    bool with_sniffing;
    bool want_any;
    std::vector<std::string> want_overrides;
  };
  const Case cases[] = {
      {{}, false, false, {}},
      {{HTTP, TLS}, false, true, {"http", "tls"}},
      {{TLS, 7, HTTP}, false, true, {"tls", "http"}},  // unknown entries are skipped
      {{HTTP, TLS}, true, true, {"quic"}},             // the newer form wins outright
  };
  for (const Case& c : cases) {
    ReceiverConfig r;
    // The cast lets a number without an enum name, here 7, into the repeated field, so that the
    // default branch of the switch is reached.
    for (int p : c.domain_override) r.add_domain_override(static_cast<KnownProtocols>(p));
    if (c.with_sniffing) r.mutable_sniffing_settings()->add_destination_override("quic");
    auto s = GetEffectiveSniffingSettings(r);
    ASSERT_EQ(s != nullptr, c.want_any);
    if (!s) continue;
    // Sniffing derived from domain_override is switched on by the function; settings given
    // directly are copied as they are, and here they leave enabled at false.
    EXPECT_EQ(s->enabled(), !c.with_sniffing);
    EXPECT_EQ(std::vector<std::string>(s->destination_override().begin(),
                                       s->destination_override().end()),
              c.want_overrides);
  }
}

TEST(ProxymanConfigTest, AllocationDefaultsReplaceAbsentValuesOnly) {
  AllocationStrategy s;
  EXPECT_EQ(GetConcurrencyValue(s), 3u);
  EXPECT_EQ(GetRefreshValue(s), 5u);
  // Writing zero makes the sub-message present, and presence, not the value, decides whether the
  // default applies.
  s.mutable_concurrency()->set_value(0);
  s.mutable_refresh()->set_value(0);
  EXPECT_EQ(GetConcurrencyValue(s), 0u);
  EXPECT_EQ(GetRefreshValue(s), 0u);
}

}  // namespace
}  // namespace norrix::app::proxyman
