// `kelvora serve`'s reading of requests over arbitrary bytes, as any local program could send
// them: the head parser (under the default and under tiny ceilings), the framing of a
// connection's requests and bodies fed in pieces of every size, the query reader, the
// Accept-Encoding reader and the answer for a page file whatever its Range. None may crash, the
// ceilings must hold, and a page file's answer is the file's own bytes or a 404.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/http_request.h"
#include "server/page_files.h"
#include "ui_assets/assets.h"

using namespace kelvora::server;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool isTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void checkHead(const RequestHead& h, const HeadLimits& limits) {
  check(!h.method.empty() && h.method.size() <= 32);
  check(!h.target.empty() && h.target.front() == '/');
  for (unsigned char c : h.target) check(c > 0x20 && c < 0x7f);
  check(h.path.size() <= h.target.size() && h.target.compare(0, h.path.size(), h.path) == 0);
  check(h.fields.size() <= limits.maxFields);
  for (const auto& [name, value] : h.fields) {
    check(!name.empty());
    for (unsigned char c : name) check(isTokenChar(c));
    for (unsigned char c : value) check(c == '\t' || (c >= 0x20 && c != 0x7f));
    check(value.empty() || (value.front() != ' ' && value.back() != ' '));
  }
  check(h.fieldCount("host") <= 1);
  check(h.field("transfer-encoding") == nullptr);
}

void checkParse(std::string_view in, const HeadLimits& limits) {
  HeadParse p = parseHead(in, limits);
  switch (p.state) {
    case HeadParse::State::Incomplete:
      check(in.size() < limits.maxBytes);
      break;
    case HeadParse::State::Refused:
      check(p.status == 400 || p.status == 414 || p.status == 431 || p.status == 501 || p.status == 505);
      break;
    case HeadParse::State::Complete: {
      check(p.length > 0 && p.length <= in.size() && p.length <= limits.maxBytes);
      checkHead(p.head, limits);
      // The head alone parses the same: nothing after it was read.
      HeadParse alone = parseHead(in.substr(0, p.length), limits);
      check(alone.state == HeadParse::State::Complete && alone.length == p.length);
      (void)queryValue(p.head.query, "token");
      (void)queryValue(p.head.query, "skip");
      (void)p.head.keepAlive();
      PageFileAnswer answer = pageFileAnswer(p.head);
      if (answer.status == 200) {
        std::string_view path = std::string_view(p.head.path).substr(1);
        const kelvora::ui::Asset* asset = kelvora::ui::findAsset(path.empty() ? "index.html" : path);
        check(asset != nullptr);
        check(answer.brotli ? answer.body == asset->brotli : answer.body == kelvora::ui::inflate(*asset));
      } else {
        check(answer.status == 404 && answer.body.empty());
      }
      break;
    }
  }
}

// Feeds the bytes in pieces whose sizes come from `sizes`, taking or refusing bodies by turns.
void checkFraming(std::string_view in, std::string_view sizes, const HeadLimits& limits, std::size_t bodyCap) {
  RequestFramer framer(limits);
  std::size_t turn = 0, fed = 0;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    auto step = framer.next();
    check(framer.buffered() <= std::max(limits.maxBytes, bodyCap));
    if (step == RequestFramer::Step::Refused) {
      check(framer.done() && framer.room() == 0);
      return;
    }
    if (step == RequestFramer::Step::Head) {
      checkHead(framer.head(), limits);
      bool take = sizes.empty() || (sizes[turn++ % sizes.size()] & 1);
      if (take) {
        bool taken = framer.takeBody(bodyCap);
        check(taken == (framer.head().contentLength <= bodyCap));
        if (!taken) return;
      } else if (!framer.answeredWithoutBody()) {
        check(framer.head().contentLength > 0 && framer.done());
        return;
      }
      continue;
    }
    if (step == RequestFramer::Step::Body) {
      check(framer.body().size() == framer.head().contentLength);
      framer.body().clear();
      continue;
    }
    // Need: more bytes.
    std::size_t room = framer.room();
    if (fed == in.size() || room == 0) return;
    std::size_t piece = sizes.empty() ? in.size() : 1 + static_cast<unsigned char>(sizes[turn++ % sizes.size()]) % 97;
    piece = std::min({piece, room, in.size() - fed});
    framer.append(in.substr(fed, piece));
    fed += piece;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first 8 bytes (when there are more) steer the piece sizes; the rest is the connection's.
  std::string_view sizes = all.size() > 8 ? all.substr(0, 8) : std::string_view();
  std::string_view in = all.size() > 8 ? all.substr(8) : all;
  checkParse(all, HeadLimits{});
  checkParse(in, HeadLimits{});
  checkParse(in, HeadLimits{64, 3});
  checkFraming(in, sizes, HeadLimits{}, 1 << 20);
  checkFraming(in, sizes, HeadLimits{96, 4}, 16);
  (void)acceptsBrotli(in);
  (void)queryValue(in, "token");
  return 0;
}
