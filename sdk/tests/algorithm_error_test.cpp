/*
 * Builds errors through the named factories and checks that kind, display text and the converted
 * general error agree.
 */
#include "quarvelline/sdk/quant/algorithm_error.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qv::sdk::quant {
namespace {

TEST(AlgorithmErrorTest, DisplayTexts) {
  struct Case {
    AlgorithmError error;
    AlgorithmError::Kind kind;
    std::string_view want;
  };
  // The row with braces shows that a caller's text is inserted as it is and not read as a format
  // string.
  const Case cases[] = {
      {AlgorithmError::not_found("sma_crossover"), AlgorithmError::Kind::NotFound,
       "Algorithm Not Found: sma_crossover"},
      {AlgorithmError::invalid_parameters("dca", "amount must be positive"), AlgorithmError::Kind::InvalidParameters,
       "Invalid Parameters for Algorithm dca: amount must be positive"},
      {AlgorithmError::validation_error("period too long"), AlgorithmError::Kind::ValidationError,
       "Algorithm Validation Error: period too long"},
      {AlgorithmError::execution_error("{} braces stay"), AlgorithmError::Kind::ExecutionError,
       "Algorithm Execution Error: {} braces stay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.fmt(), c.want);
    EXPECT_EQ(c.error.to_error().message(), c.want);
  }
  // Refers to the second row by position, so reordering the table breaks it. Here text() holds the
  // algorithm's name and reason() the explanation, which fmt() joins into one message.
  EXPECT_EQ(cases[1].error.text(), "dca");
  EXPECT_EQ(cases[1].error.reason(), "amount must be positive");
}

}  // namespace
}  // namespace qv::sdk::quant
