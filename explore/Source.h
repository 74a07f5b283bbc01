// Where the explorer's choices come from: a seeded random stream for exploration, or the bytes of
// a fuzzer's input, so that one generator serves both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace velto::explore {

class Source {
 public:
  virtual ~Source() = default;
  // A number in [0, n); n > 0.
  virtual std::size_t below(std::size_t n) = 0;
  // Raw text of at most `limit` bytes, for bodies the generator does not shape itself.
  virtual std::string bytes(std::size_t limit) = 0;
  // False once a finite source has nothing left to give.
  virtual bool more() const { return true; }

  bool chance(unsigned percent) { return below(100) < percent; }
  template <class Items>
  const auto& pick(const Items& items) {
    return items[below(std::size(items))];
  }
};

class RandomSource final : public Source {
 public:
  explicit RandomSource(std::uint64_t seed) : random_(seed) {}
  std::size_t below(std::size_t n) override {
    return static_cast<std::size_t>(random_() % static_cast<std::uint64_t>(n));
  }
  std::string bytes(std::size_t limit) override {
    // Printable ASCII, now and then a character beyond it or a stray byte.
    static constexpr std::string_view kBeyond[] = {"\u00e9", "\u20ac", "\U0001f4de", "\x80", "\t"};
    std::string text;
    for (std::size_t length = below(limit + 1); text.size() < length;) {
      if (below(12) == 0) {
        text += kBeyond[below(std::size(kBeyond))];
      } else {
        text += static_cast<char>(0x20 + below(0x5f));
      }
    }
    return text;
  }

 private:
  std::mt19937_64 random_;
};

// A fuzzer's input, read from the front; once it is used up every choice is 0.
class ByteSource final : public Source {
 public:
  ByteSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t below(std::size_t n) override {
    std::size_t value = 0;
    for (std::size_t span = n - 1; span > 0 && at_ < size_; span >>= 8) {
      value = (value << 8) | data_[at_++];
    }
    return value % n;
  }
  std::string bytes(std::size_t limit) override {
    const std::size_t length = below(limit + 1);
    const std::size_t take = std::min(length, size_ - at_);
    std::string text(reinterpret_cast<const char*>(data_ + at_), take);
    at_ += take;
    return text;
  }
  bool more() const override { return at_ < size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace velto::explore
