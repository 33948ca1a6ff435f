#pragma once

#include <string>

namespace qv::json {

// The texts of a 64-bit float. All three use the shortest digits that read back to the same
// value.

// JSON form: a whole number keeps ".0" (3.0, 100.0), magnitudes from 1e16 up and below 1e-5
// use an exponent without "+" (1e16, 1.5e-7); NaN and infinities are written as null.
void append_float_json(std::string& out, double value);
std::string float_json(double value);

// Display form of messages: plain decimal digits, never an exponent, no ".0" on whole
// numbers ("100", "0.0001", "-0"); "NaN", "inf" and "-inf" for the non-finite values.
std::string float_display(double value);

// The form naming a float found by the reader ("floating point `14.0`"): the display form with
// ".0" added to a whole number.
std::string float_found(double value);

}  // namespace qv::json
