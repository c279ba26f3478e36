#ifndef HARNESS_BENCHMARK_H_
#define HARNESS_BENCHMARK_H_

#include <cstdint>
#include <iosfwd>

// The timing and reporting that both benchmark programs share.

// The latest two clock readings in seconds, on the counter's own time base.
// Zero before the first reading; each phase overwrites both.
extern double startTime;
extern double endTime;

// The counter converted to seconds. The frequency is queried again at every
// reading, before the counter, never cached.
double NowSeconds();

// `count` / `frequency`, both converted to long double, rounded once to double.
// A 64-bit count does not fit a double's 53-bit significand, so converting the
// count to double first would round twice.
double CounterToSeconds(std::int64_t count, std::int64_t frequency);

// Writes `label`, then `seconds` in the stream's default floating-point format
// (general notation, six significant digits), then ends the line and flushes.
void WriteReportLine(std::ostream& out, const char* label, double seconds);

// The report line of a phase on standard output: `label` and endTime - startTime.
void Report(const char* label);

// The program's exit status: EXIT_SUCCESS when every report line reached
// standard output, EXIT_FAILURE when one could not be written (a full disk, a
// closed pipe), so that a report that never reached its reader does not pass
// for success. Each line is flushed as it is written, so a failed write has
// shown by the time both phases are over.
int ExitStatus();

#endif  // HARNESS_BENCHMARK_H_
