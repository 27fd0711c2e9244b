// The metrics registry and its text format, read back by a reader that checks the format's
// rules.

#include "common/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "tests/support/exposition.h"

namespace zb::metrics {
namespace {

// One render must give every family its HELP and TYPE lines before its samples, including a
// labelled counter that has no sample yet.
TEST(MetricsTest, EveryFamilyHasItsHelpAndTypeBeforeItsSamples) {
  Registry r;
  r.counter("zb_calls_total", "Calls.\nTwo lines, a \\ too.").add(3);
  LabelledCounter& byMethod =
      r.labelledCounter("zb_requests_total", "Requests.", {"method", "code"});
  // Adds for the same label values go to one series, so VersionColectora/200 reads 2 + 1 = 3.
  byMethod.add({"VersionColectora", "200"}, 2);
  byMethod.add({"other", "500"});
  byMethod.add({"VersionColectora", "200"});
  r.gauge("zb_sessions_open", "Sessions.").add(4);
  r.callback("zb_lines_waiting", "Waiting.", Type::Gauge, [] { return 2.5; });
  r.callback("zb_lines_written_total", "Written.", Type::Counter, [] { return 7.0; });
  // A reader that throws still yields a sample: the family is written with the value NaN.
  r.callback("zb_broken", "A reader that throws.", Type::Gauge,
             []() -> double { throw std::runtime_error("no"); });
  // The bounds 0.1, 1 and 10 are traced below. 0.05 and 0.1 fall in le=0.1, which reads 2. 0.5
  // brings le=1 to 3, and 20 reaches only +Inf, which reads 4. The sum is 0.05 + 0.1 + 0.5 + 20 =
  // 20.65.
  Histogram& h = r.histogram("zb_duration_seconds", "Durations.", {0.1, 1, 10});
  h.observe(0.05);
  h.observe(0.1);  // a bucket counts up to and including its bound
  h.observe(0.5);
  h.observe(20.0);
  r.labelledCounter("zb_unused_total", "No sample yet.", {"kind"});

  const std::string text = r.render();
  const test::Exposition e = test::readExposition(text);
  EXPECT_EQ(e.problems, std::vector<std::string>{}) << text;
  // In HELP text a line feed is written as backslash-n and a backslash is doubled.
  EXPECT_NE(text.find("# HELP zb_calls_total Calls.\\nTwo lines, a \\\\ too.\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE zb_unused_total counter\n"), std::string::npos);

  const std::map<std::string, std::string> types = {
      {"zb_calls_total", "counter"},         {"zb_requests_total", "counter"},
      {"zb_sessions_open", "gauge"},         {"zb_lines_waiting", "gauge"},
      {"zb_lines_written_total", "counter"}, {"zb_broken", "gauge"},
      {"zb_duration_seconds", "histogram"},  {"zb_unused_total", "counter"}};
  EXPECT_EQ(e.types, types);

  EXPECT_EQ(e.value("zb_calls_total"), 3);
  EXPECT_EQ(e.value("zb_requests_total", {{"method", "VersionColectora"}, {"code", "200"}}), 3);
  EXPECT_EQ(e.value("zb_requests_total", {{"method", "other"}, {"code", "500"}}), 1);
  EXPECT_EQ(e.value("zb_sessions_open"), 4);
  EXPECT_EQ(e.value("zb_lines_waiting"), 2.5);
  EXPECT_EQ(e.value("zb_lines_written_total"), 7);
  EXPECT_NE(text.find("zb_broken NaN\n"), std::string::npos);
  struct Bucket {
    std::string le;
    double count;
  };
  for (const Bucket& b : {Bucket{"0.1", 2}, Bucket{"1", 3}, Bucket{"10", 3}, Bucket{"+Inf", 4}})
    EXPECT_EQ(e.value("zb_duration_seconds_bucket", {{"le", b.le}}), b.count) << b.le;
  EXPECT_EQ(e.value("zb_duration_seconds_count"), 4);
  // EXPECT_NEAR allows for the rounding of the floating-point sum.
  EXPECT_NEAR(e.value("zb_duration_seconds_sum"), 20.65, 1e-6);
}

// Each value gets one series, and the reader must unescape it back to the exact original,
// including the empty value and non-ASCII text.
TEST(MetricsTest, LabelValuesAreEscapedAndReadBackAsGiven) {
  struct Case {
    std::string value, escaped;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {R"(C:\datos)", R"(C:\\datos)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"\\n is not a line feed", R"(\\n is not a line feed)"},
      {"", ""},
      {"ñandú", "ñandú"},
  };
  Registry r;
  LabelledCounter& c = r.labelledCounter("zb_odd_total", "Odd values.", {"value"});
  for (const Case& k : cases) {
    // escapeLabelValue is checked on its own first, then through a full render and read-back.
    EXPECT_EQ(escapeLabelValue(k.value), k.escaped) << k.value;
    c.add({k.value});
  }
  const std::string text = r.render();
  const test::Exposition e = test::readExposition(text);
  EXPECT_EQ(e.problems, std::vector<std::string>{}) << text;
  for (const Case& k : cases)
    EXPECT_EQ(e.value("zb_odd_total", {{"value", k.value}}), 1) << k.value;
}

// The cases cover plain integers without a decimal point, exponent form for very large and very
// small values, and NaN and the signed infinities in the format's spelling. 0.1 + 0.2 shows that
// enough digits are written to keep the exact double.
TEST(MetricsTest, SampleValuesInTheFormatsNotation) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},           {1, "1"},        {10, "10"},
      {0.0005, "0.0005"}, {2.5, "2.5"},    {-3, "-3"},
      {1e21, "1e+21"},    {1e-5, "1e-05"}, {std::nan(""), "NaN"},
      {inf, "+Inf"},      {-inf, "-Inf"},  {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatValue(value), text);
}

// The reader that the tests above rely on refuses texts that break the rules.
TEST(MetricsTest, TheFormatReaderFindsBrokenTexts) {
  // A well-formed histogram, to show the reader reports no problem when every rule holds.
  const std::string ok =
      "# HELP h_seconds H.\n# TYPE h_seconds histogram\n"
      "h_seconds_bucket{le=\"1\"} 1\nh_seconds_bucket{le=\"+Inf\"} 2\n"
      "h_seconds_sum 3\nh_seconds_count 2\n";
  EXPECT_EQ(test::readExposition(ok).problems, std::vector<std::string>{});
  // Each text breaks a single rule, and the reader must report at least one problem for it.
  for (const std::string broken : {
           "a_total 1\n",                                                  // no TYPE line
           "a_total 1\n# TYPE a_total counter\n",                          // TYPE after
           "# TYPE a_total counter\n# TYPE a_total counter\na_total 1\n",  // two TYPE lines
           "# TYPE a counter\na 1\n",                                   // a counter without _total
           "# TYPE a gauge\na{x=\"1} 1\n",                              // unterminated value
           "# TYPE a gauge\na{x=\"\\q\"} 1\n",                          // unknown escape
           "# TYPE a gauge\na one\n",                                   // not a number
           "# TYPE a gauge\n# TYPE b gauge\na 1\nb 1\na{x=\"2\"} 1\n",  // not together
           "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\n"
           "h_sum 1\nh_count 1\n",                                               // not cumulative
           "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",     // no +Inf
           "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n",  // count
       })
    EXPECT_NE(test::readExposition(broken).problems, std::vector<std::string>{}) << broken;
}

// Registration is by name. Asking again with the same kind and labels returns the same object, and
// a clash of kind or of label names throws std::logic_error.
TEST(MetricsTest, ANameIsRegisteredOnceAndOnlyAsOneKind) {
  Registry r;
  Counter& a = r.counter("zb_a_total", "A.");
  EXPECT_EQ(&r.counter("zb_a_total", "A."), &a);
  EXPECT_THROW(r.gauge("zb_a_total", "A."), std::logic_error);
  EXPECT_THROW(r.labelledCounter("zb_a_total", "A.", {"x"}), std::logic_error);
  LabelledCounter& b = r.labelledCounter("zb_b_total", "B.", {"x"});
  EXPECT_EQ(&r.labelledCounter("zb_b_total", "B.", {"x"}), &b);
  EXPECT_THROW(r.labelledCounter("zb_b_total", "B.", {"y"}), std::logic_error);
  // The counter was declared with one label, so two label values are refused.
  EXPECT_THROW(b.add({"1", "2"}), std::logic_error);
  // Metric names must not be empty, must not start with a digit, and must not contain spaces or
  // dashes.
  for (const char* bad : {"", "1st", "with space", "dash-ed"})
    EXPECT_THROW(r.counter(bad, "Bad."), std::logic_error) << bad;
  // le is refused as a label name, as are names starting with a double underscore.
  for (const char* bad : {"le", "__reserved", "with space"})
    EXPECT_THROW(r.labelledCounter("zb_c_total", "C.", {bad}), std::logic_error) << bad;
  // Histogram bounds must ascend, so {1, 0.5} is refused.
  EXPECT_THROW(Histogram({1, 0.5}), std::logic_error);
  // A reader may be replaced (the log's counts are wired in later than the registry exists).
  r.callback("zb_read", "Read.", Type::Gauge, [] { return 1.0; });
  // The second reader replaces the first, so the render reads 2.
  r.callback("zb_read", "Read.", Type::Gauge, [] { return 2.0; });
  EXPECT_EQ(test::readExposition(r.render()).value("zb_read"), 2);
}

// 32 threads each make 2000 updates of each kind while the main thread renders, so the totals
// check that no update is lost.
TEST(MetricsTest, UpdatesFromManyThreadsAreAllCounted) {
  Registry r;
  Counter& counter = r.counter("zb_n_total", "N.");
  LabelledCounter& labelled = r.labelledCounter("zb_by_total", "By.", {"worker"});
  Histogram& histogram =
      r.histogram("zb_seconds", "S.", {kLatencyBuckets.begin(), kLatencyBuckets.end()});
  Gauge& gauge = r.gauge("zb_open", "Open.");
  constexpr int kThreads = 32, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.add();
        // t % 4 spreads the threads over four labels of 8 threads each, so each label ends at 8 ×
        // 2000 = 16000, a quarter of 64000.
        labelled.add({std::to_string(t % 4)});
        // i % 20 cycles through 0 to 19 ms. One cycle sums to 0.19 s, each thread makes 100
        // cycles, and so the expected sum is 32 × 100 × 0.19 = 608.
        histogram.observe(0.001 * (i % 20));
        // The hold raises the gauge for one loop pass and lowers it when it goes out of scope, so
        // the gauge ends at 0 once all threads are joined.
        GaugeHold held(gauge);
      }
    });
  // Written while the workers count: every text keeps the rules.
  for (int i = 0; i < 20; ++i) {
    // Each text is checked only for keeping the rules, since the counts are still moving.
    const test::Exposition e = test::readExposition(r.render());
    EXPECT_EQ(e.problems, std::vector<std::string>{});
  }
  for (auto& t : threads) t.join();
  const test::Exposition e = test::readExposition(r.render());
  EXPECT_EQ(e.value("zb_n_total"), kThreads * kEach);
  for (int w = 0; w < 4; ++w)
    EXPECT_EQ(e.value("zb_by_total", {{"worker", std::to_string(w)}}), kThreads * kEach / 4);
  EXPECT_EQ(e.value("zb_seconds_count"), kThreads * kEach);
  EXPECT_EQ(e.value("zb_seconds_bucket", {{"le", "+Inf"}}), kThreads * kEach);
  EXPECT_NEAR(e.value("zb_seconds_sum"), kThreads * (kEach / 20) * 0.19, 1e-3);
  EXPECT_EQ(e.value("zb_open"), 0);
}

// A flag counts its owner at most once: a second set(true) on a leads to no second rise, so a and
// b together give 2.
TEST(MetricsTest, AGaugeFlagCountsItsOwnerWhileRaised) {
  Gauge held;
  {
    GaugeFlag a(held), b(held);
    a.set(true);
    a.set(true);
    b.set(true);
    EXPECT_EQ(held.value(), 2);
    b.set(false);
    EXPECT_EQ(held.value(), 1);
  }
  EXPECT_EQ(held.value(), 0);  // an owner that goes lowers its flag
}

TEST(MetricsTest, TheProcessRegistryHoldsTheServersFamilies) {
  // The three readers give the log's lines written, waiting and dropped, in that order, as the
  // values 12, 3 and 5 below show.
  registerLogGauges([] { return 12.0; }, [] { return 3.0; }, [] { return 5.0; });
  const std::string text = registry().render();
  const test::Exposition e = test::readExposition(text);
  EXPECT_EQ(e.problems, std::vector<std::string>{}) << text;
  for (const auto& [family, type] : std::vector<std::pair<std::string, std::string>>{
           {"srvmovil_requests_total", "counter"},
           {"srvmovil_request_duration_seconds", "histogram"},
           {"srvmovil_sessions_open", "gauge"},
           {"srvmovil_transactions_held_across_calls", "gauge"},
           {"srvmovil_database_errors_total", "counter"},
           {"srvmovil_uptime_seconds", "gauge"},
           {"srvmovil_process_start_time_seconds", "gauge"},
           {"srvmovil_log_lines_written_total", "counter"},
           {"srvmovil_log_lines_waiting", "gauge"},
           {"srvmovil_log_lines_dropped_total", "counter"},
       }) {
    ASSERT_TRUE(e.types.count(family)) << family;
    EXPECT_EQ(e.types.at(family), type) << family;
  }
  EXPECT_EQ(e.value("srvmovil_log_lines_written_total"), 12);
  EXPECT_EQ(e.value("srvmovil_log_lines_waiting"), 3);
  EXPECT_EQ(e.value("srvmovil_log_lines_dropped_total"), 5);
  EXPECT_GE(e.value("srvmovil_uptime_seconds"), 0);
  // The start time must be on the scale of seconds since the Unix epoch, a value that an uptime of
  // moments could not reach.
  EXPECT_GT(e.value("srvmovil_process_start_time_seconds"), 1.6e9);
  // Each bound's label is made with formatValue, so the lookup uses the same text as the render.
  for (double le : kLatencyBuckets)
    EXPECT_GE(e.value("srvmovil_request_duration_seconds_bucket", {{"le", formatValue(le)}}), 0)
        << le;
}

}  // namespace
}  // namespace zb::metrics
