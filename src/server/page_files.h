// The answer to a request for one of the page's files, as a pure function of the request's head.
// Files are sent whole (200, never a part: a Range field is ignored), Brotli-compressed as
// stored when the client takes `br`, else inflated.
#pragma once

#include <string>
#include <string_view>

#include "server/http_request.h"

namespace kelvora::server {

struct PageFileAnswer {
  int status = 404;       ///< 200, or 404 for a path that names no file of the page
  std::string_view mime;  ///< 200: the file's type
  bool brotli = false;    ///< 200: `body` is the stored Brotli stream (Content-Encoding: br)
  std::string body;       ///< 200: the file's bytes
};

/// "/" is index.html; "/NAME" the file NAME of the page (letters, digits, '_', '.', '-').
PageFileAnswer pageFileAnswer(const RequestHead& head);

/// Whether an Accept-Encoding value takes `br` (a q of 0 refuses it).
bool acceptsBrotli(std::string_view acceptEncoding);

}  // namespace kelvora::server
