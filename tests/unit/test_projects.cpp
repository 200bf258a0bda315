#include "ks_core/projects/project.hpp"

#include <gtest/gtest.h>

namespace {

using ks_core::projects::Project;
using ks_core::projects::ProjectFields;
using ks_core::projects::UnknownProject;

TEST(ProjectRecord, DefaultsAndDerivedAnswers) {
  const Project bare(ProjectFields{.id = "0123456789abcdef", .name = "n", .destination = "/d", .created_at = "t"});
  EXPECT_TRUE(bare.seen());
  EXPECT_FALSE(bare.has_plugin());
  EXPECT_EQ(bare.settings(), ks_sdk::Json::object());
  EXPECT_TRUE(bare.sites().empty());
  EXPECT_FALSE(bare.description().has_value());

  const Project sited(ProjectFields{
      .id = "0123456789abcdef", .name = "n", .destination = "/d", .plugin_id = "gone-plugin", .created_at = "t",
      .sources = {"https://www.zeta.com/a", "https://img.zeta.com/b", "https://zeta.co.uk/", "http://192.0.2.10/",
                  "http://intranet/", "magnet:?xt=urn:btih:abc", "/local/path", "https://alpha.org"}});
  EXPECT_TRUE(sited.has_plugin());
  EXPECT_EQ(sited.sites(), (std::vector<std::string>{"192.0.2.10", "alpha", "intranet", "zeta"}));
  EXPECT_THROW(Project(ProjectFields{.settings = ks_sdk::Json::array()}), std::invalid_argument);
}

TEST(ProjectRecord, UnknownProjectQuotesTheId) {
  EXPECT_STREQ(UnknownProject("abc").what(), "no project 'abc'");
}

}  // namespace
