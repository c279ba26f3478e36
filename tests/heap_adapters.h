#ifndef TESTS_HEAP_ADAPTERS_H_
#define TESTS_HEAP_ADAPTERS_H_

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "heaps/style_adapters.h"

// The two styles, for typed suites, each named by its adapter. A test filter
// reads '-' as "all but", so the name's dashes become underscores: with them,
// CTest's filter for one test would select none and pass.
using HeapStyles = ::testing::Types<NodeStyle, ClassStyle>;
class HeapStyleNames {
 public:
  template <typename Style>
  static std::string GetName(int) {
    std::string name = Style::kName;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
  }
};

#endif  // TESTS_HEAP_ADAPTERS_H_
