// The mass personal-mail filter on its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routing/mass_filter.h"

namespace tolvara {
namespace {

struct FilterRig {
  std::vector<std::string> report;
  MassFilter filter{[this](std::string_view l) { report.emplace_back(l); }};
};

TEST(MassFilterTest, ThirdOfThreeLargeMessagesIsFiltered) {
  FilterRig r;  // defaults: filter 64 KB, no notice
  EXPECT_FALSE(r.filter.Check("A", "B", 30 * 1024));
  EXPECT_FALSE(r.filter.Check("A", "B", 30 * 1024));
  EXPECT_TRUE(r.filter.Check("A", "B", 30 * 1024));
  EXPECT_TRUE(r.report.empty());
  r.filter.Check("A", "C", 100);  // a new run reports the old one
  EXPECT_EQ(r.report, (std::vector<std::string>{"PM-Massen: 3 Msgs mit 92160 Bytes gefiltert",
                                                "   von: A an: B"}));
}

TEST(MassFilterTest, ADifferentRecipientStartsANewRun) {
  FilterRig r;
  r.filter.Check("A", "B", 40 * 1024);
  r.filter.Check("A", "C", 40 * 1024);
  EXPECT_FALSE(r.filter.Check("A", "B", 40 * 1024));  // first of a new run
  EXPECT_TRUE(r.filter.Check("A", "B", 40 * 1024));
}

TEST(MassFilterTest, NoticeOnlyIsTransported) {
  FilterRig r;
  r.filter.SetSettings({0, 10});
  EXPECT_FALSE(r.filter.Check("A", "B", 8 * 1024));
  EXPECT_FALSE(r.filter.Check("A", "B", 8 * 1024));
  EXPECT_TRUE(r.filter.pending());
  r.filter.Report();
  EXPECT_EQ(r.report, (std::vector<std::string>{"PM-Massen: 2 Msgs mit 16384 Bytes transportiert",
                                                "   von: A an: B"}));
  // The summary ended the run: the next message starts a new one.
  EXPECT_FALSE(r.filter.Check("A", "B", 8 * 1024));
  EXPECT_FALSE(r.filter.pending());
}

TEST(MassFilterTest, BothThresholdsZeroChangeNothing) {
  FilterRig r;
  r.filter.SetSettings({0, 0});
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(r.filter.Check("A", "B", 60000));
  EXPECT_EQ(r.filter.count(), 0);
  EXPECT_EQ(r.filter.total(), 0u);
  r.filter.Report();
  EXPECT_TRUE(r.report.empty());
}

}  // namespace
}  // namespace tolvara
