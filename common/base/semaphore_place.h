// One place of a counting semaphore held for a scope and given back on every
// way out: the gate in front of CPU work over megabytes (image decoding and
// encoding), where more at once than there are cores only holds more memory.
#pragma once

#include <semaphore>

namespace kelo {

class SemaphorePlace {
 public:
  explicit SemaphorePlace(std::counting_semaphore<>& places) : places_(places) { places_.acquire(); }
  ~SemaphorePlace() { places_.release(); }
  SemaphorePlace(const SemaphorePlace&) = delete;
  SemaphorePlace& operator=(const SemaphorePlace&) = delete;

 private:
  std::counting_semaphore<>& places_;
};

}  // namespace kelo
