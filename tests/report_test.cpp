// The clock reading and the report line shared by both programs.
#include <cfloat>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness/benchmark.h"
#include "harness/counter.h"

namespace {

struct FormatCase {
  double seconds;
  const char* text;
};

// The stream's default floating-point format: six significant digits, fixed
// notation while the rounded value's decimal exponent is -4 to 5, trailing
// zeros and point dropped.
const FormatCase kFormatCases[] = {
    {0.0, "0"},
    {1.0, "1"},
    {2.5, "2.5"},
    {0.1234564, "0.123456"},
    {12.3400, "12.34"},
    {0.0001, "0.0001"},
    {0.000123456789, "0.000123457"},
    {0.00009999995, "0.0001"},  // rounds up into fixed notation
    {0.0000999999, "9.99999e-05"},
    {0.00001, "1e-05"},
    {0.0000012345, "1.2345e-06"},
    {123456.0, "123456"},
    {999999.0, "999999"},
    {999999.5, "1e+06"},  // rounds up into exponent notation
    {1000000.0, "1e+06"},
    {1234567.0, "1.23457e+06"},
    {1.0e100, "1e+100"},
};

TEST(ReportLineTest, WritesLabelThenSecondsInDefaultFormat) {
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(c.text);
    std::ostringstream out;
    WriteReportLine(out, "Insert: ", c.seconds);
    EXPECT_EQ(out.str(), std::string("Insert: ") + c.text + "\n");
  }
}

TEST(ReportLineTest, ReportsEndMinusStartOnStandardOutput) {
  std::ostringstream captured;
  std::streambuf* const saved = std::cout.rdbuf(captured.rdbuf());
  startTime = 1.25;
  endTime = 3.75;
  Report("DeleteMax: ");
  std::cout.rdbuf(saved);
  EXPECT_EQ(captured.str(), "DeleteMax: 2.5\n");
}

struct ConversionCase {
  const char* name;
  std::int64_t count;
  std::int64_t frequency;
  double seconds;
};

const ConversionCase kConversionCases[] = {
    {"zero", 0, 1'000'000'000, 0.0},
    {"nanoseconds", 1'500'000'000, 1'000'000'000, 1.5},
    {"10 MHz", 25'000'000, 10'000'000, 2.5},
    {"count over frequency", 5, 10, 0.5},
    {"negative origin", -3'000'000'000, 1'000'000'000, -3.0},
    // 2^53 + 1 does not fit a double. Divided in extended precision it gives
    // an exact integer; converted to double first, the quotient is 0.5 lower.
    {"64-bit count rounded once", 9'007'199'254'740'993, 3,
     LDBL_MANT_DIG >= 64 ? 3002399751580331.0 : 3002399751580330.5},
};

TEST(CounterToSecondsTest, DividesCountByFrequencyInExtendedPrecision) {
  for (const ConversionCase& c : kConversionCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CounterToSeconds(c.count, c.frequency), c.seconds);
  }
}

TEST(ClockTest, FrequencyIsFixedAndPositive) {
  const std::int64_t frequency = CounterFrequency();
  EXPECT_GT(frequency, 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(CounterFrequency(), frequency);
}

TEST(ClockTest, NeverRunsBackwards) {
  double previous = NowSeconds();
  for (int i = 0; i < 100'000; ++i) {
    const double now = NowSeconds();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST(ClockTest, CountsSeconds) {
  // A sleep lasts at least as long as asked; the loose upper bound catches a
  // clock in the wrong unit (milliseconds or nanoseconds read as seconds).
  const double before = NowSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double elapsed = NowSeconds() - before;
  EXPECT_GE(elapsed, 0.049);
  EXPECT_LT(elapsed, 30.0);
}

}  // namespace
