// Pieces shared by the layer's own sources.
#pragma once

#include "CFBase.h"

#include <string_view>

class CFNumber;

namespace cfdetail {
CFHashCode hashText(std::string_view text);
CFHashCode hashNumber(const CFNumber& number);
bool numbersEqual(const CFNumber& a, const CFNumber& b);
}  // namespace cfdetail
