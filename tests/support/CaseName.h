#pragma once

#include <string>

#include <gtest/gtest.h>

namespace kelvane::test {

/// Names a parameterised test after its case's `name` field.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& c) const {
    return std::string(c.param.name);
  }
};

}  // namespace kelvane::test
