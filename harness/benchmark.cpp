/*
 * Turns raw counter readings into seconds and prints the difference between the two shared
 * readings, so both must be stored before a phase is reported.
 */
#include "harness/benchmark.h"

#include <cstdlib>
#include <iostream>
#include <ostream>

#include "harness/counter.h"

double startTime = 0;
double endTime = 0;

double CounterToSeconds(std::int64_t count, std::int64_t frequency) {
  return static_cast<double>(static_cast<long double>(count) / static_cast<long double>(frequency));
}

double NowSeconds() {
  const std::int64_t frequency = CounterFrequency();
  const std::int64_t count = CounterValue();
  return CounterToSeconds(count, frequency);
}

void WriteReportLine(std::ostream& out, const char* label, double seconds) {
  out << label << seconds << std::endl;
}

void Report(const char* label) { WriteReportLine(std::cout, label, endTime - startTime); }

// An error bit set by an earlier write persists, since nothing here clears the stream.
int ExitStatus() { return std::cout.good() ? EXIT_SUCCESS : EXIT_FAILURE; }
