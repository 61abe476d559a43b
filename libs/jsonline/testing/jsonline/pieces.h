// A text held whole, handed out as a Source in pieces of one size: for
// checking that reading in pieces gives what reading whole gives.
#pragma once

#include <cstddef>
#include <string_view>

#include "jsonline/reader.h"

namespace jsonline {

class Pieces final : public Source {
 public:
  Pieces(std::string_view text, std::size_t size) : text_(text), size_(size > 0 ? size : 1) {}
  std::string_view next() override {
    const std::string_view piece = text_.substr(0, size_);
    text_.remove_prefix(piece.size());
    return piece;
  }

 private:
  std::string_view text_;
  std::size_t size_;
};

}  // namespace jsonline
