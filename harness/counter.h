#ifndef HARNESS_COUNTER_H_
#define HARNESS_COUNTER_H_

#include <cstdint>

// The platform's high-resolution counter: it counts up monotonically at a
// fixed frequency from an arbitrary origin. Both are signed 64-bit values.

// Counts per second; the same positive value at every call.
std::int64_t CounterFrequency();

// The counter's current value.
std::int64_t CounterValue();

#endif  // HARNESS_COUNTER_H_
