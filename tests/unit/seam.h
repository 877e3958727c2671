// A test seam (a global that the code under test reads) set for one scope.
#pragma once

#include <type_traits>

// Sets `seam` to `value`, and gives it back the value it had when the scope
// ends, however the test leaves it (an ASSERT returns early).
template <typename T>
class SeamSet {
 public:
  SeamSet(T& seam, std::type_identity_t<T> value) : seam_(seam), saved_(seam) { seam_ = value; }
  ~SeamSet() { seam_ = saved_; }
  SeamSet(const SeamSet&) = delete;
  SeamSet& operator=(const SeamSet&) = delete;

 private:
  T& seam_;
  T saved_;
};
