// An HTTP client that never sleeps between its attempts: tests of retries and back-off run at
// once instead of waiting out the real pauses.
#pragma once

#include <chrono>

#include "foundation/http.h"
#include "host/cancel.h"

namespace kelvora::testing {

inline const foundation::Http& noWaitHttp() {
  static const foundation::Http http([](std::chrono::milliseconds, const host::CancelToken&) {});
  return http;
}

}  // namespace kelvora::testing
