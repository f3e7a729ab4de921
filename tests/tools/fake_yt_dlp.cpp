// fake-yt-dlp: speaks the download engine's command line for http(s) addresses.
//
// It fetches the address itself (through KELVORA_HOST_MAP, like the application) and treats
// the answer's body as the chosen audio stream. The answer steers it:
//   Content-Type          audio/mp4 -> "m4a", audio/webm -> "webm", audio/mpeg -> "mp3",
//                         audio/ogg -> "opus"; X-Fake-Engine-Ext overrides.
//   X-Fake-Engine-Error   age, bot, geo, unavailable, private, removed, 403, 429, timeout,
//                         dns, crash: print the engine's real ERROR text and exit 1;
//                         missing-file: download, but print no file line; non-utf8: print a
//                         line that is not UTF-8 before the file line.
//   status 403/429/404…   "HTTP Error N" as the engine reports it.
// KELVORA_FAKE_ENGINE_ARGS_LOG: when set, each run appends its arguments to that file as one
// JSON array per line.
// KELVORA_FAKE_ENGINE_PROXY_LOG: when set, each run appends the proxy it goes through to that
// file, one JSON line per run: the value of --proxy, else the engine's proxy variables as the
// real engine reads them (http_proxy, https_proxy, all_proxy, the lower-case name first),
// else null. It connects directly all the same.
// Options end at "--"; every argument after it is a URL, as in the real engine.
// Progress lines follow --progress-template as the engine pads them: "KELVORA   0.0%
// Unknown B/s" first, then "KELVORA  57.7%  387.83MiB/s", and an unpadded last line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/json.h"
#include "host/transport.h"

namespace {

constexpr const char* kVersion = "2026.10.21";

void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& line, int code = 1) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::exit(code);
}

[[noreturn]] void usage(const std::string& problem) {
  fail("Usage: yt-dlp [OPTIONS] URL [URL...]\n\nyt-dlp: error: " + problem, 2);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// Fills an output template as the engine does: "%(name)s" takes the field ("NA" when it has
// none) and "%%" is a literal "%".
std::string fillTemplate(const std::string& tmpl, const std::map<std::string, std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '%' || i + 1 == tmpl.size()) {
      out += tmpl[i];
    } else if (tmpl[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (tmpl[i + 1] == '(') {
      size_t close = tmpl.find(")s", i + 2);
      if (close == std::string::npos) {
        out += tmpl[i];
        continue;
      }
      auto it = fields.find(tmpl.substr(i + 2, close - i - 2));
      out += it == fields.end() ? "NA" : it->second;
      i = close + 1;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

std::string formatBytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024.0 && u < 4) {
    bytes /= 1024.0;
    ++u;
  }
  return fmt::format("{:.2f}{}", bytes, units[u]);
}

std::string videoId(const std::string& url) {
  auto q = url.find("v=");
  if (q == std::string::npos) return "fakevideo01";
  auto end = url.find('&', q);
  return url.substr(q + 2, end == std::string::npos ? std::string::npos : end - q - 2);
}

std::string errorText(const std::string& word, const std::string& id) {
  static const std::map<std::string, std::string> texts = {
      {"age", "ERROR: [youtube] {id}: Sign in to confirm your age. This video may be inappropriate for some users."},
      {"bot",
       "ERROR: [youtube] {id}: Sign in to confirm you\u2019re not a bot. Use --cookies-from-browser or --cookies for "
       "the authentication. See  https://github.com/yt-dlp/yt-dlp/wiki/FAQ#how-do-i-pass-cookies-to-yt-dlp  for how "
       "to manually pass cookies. Also see  "
       "https://github.com/yt-dlp/yt-dlp/wiki/Extractors#exporting-youtube-cookies  for tips on effectively "
       "exporting YouTube cookies"},
      {"geo", "ERROR: [youtube] {id}: Video unavailable. The uploader has not made this video available in your country"},
      {"unavailable", "ERROR: [youtube] {id}: Video unavailable"},
      {"private", "ERROR: [youtube] {id}: Private video. Sign in if you've been granted access to this video"},
      {"removed", "ERROR: [youtube] {id}: Video unavailable. This video has been removed by the uploader"},
      {"403", "ERROR: unable to download video data: HTTP Error 403: Forbidden"},
      {"429",
       "ERROR: [youtube] {id}: Unable to download API page: HTTP Error 429: Too Many Requests (caused by "
       "<HTTPError 429: Too Many Requests>)"},
      {"timeout", "ERROR: [download] Got error: The read operation timed out"},
      {"dns",
       "ERROR: [youtube] {id}: Unable to download webpage: <urlopen error [Errno -3] Temporary failure in name "
       "resolution> (caused by TransportError('<urlopen error [Errno -3] Temporary failure in name resolution>'))"},
  };
  auto it = texts.find(word);
  if (it == texts.end()) return {};
  return replaceAll(it->second, "{id}", id);
}

std::string reason(int status) {
  switch (status) {
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

struct Options {
  std::string url;
  std::string output = "%(title)s [%(id)s].%(ext)s";
  std::string progressTemplate;
  std::string printTemplate;
  int socketTimeout = 20;
  bool simulate = true;
  std::optional<std::string> proxy;  ///< --proxy
};

// The proxy the real engine would use for an https:// address: --proxy, else the environment
// (the lower-case variable before the upper-case one, the scheme's before all_proxy).
std::optional<std::string> proxyFor(const Options& o) {
  if (o.proxy) return o.proxy;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(name); v && *v) return std::string(v);
  return std::nullopt;
}

Options parse(int argc, char** argv) {
  static const std::set<std::string> flags = {"--no-playlist", "--no-warnings", "--newline", "--progress",
                                              "--no-mtime",    "--no-js-runtimes", "--no-simulate"};
  static const std::set<std::string> valued = {"--color",          "--progress-template", "-f",
                                               "-o",               "--retries",           "--fragment-retries",
                                               "--socket-timeout", "--throttled-rate",    "--js-runtimes",
                                               "--print", "--cookies-from-browser", "--proxy"};
  Options o;
  bool printGiven = false;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded) {
      if (!o.url.empty()) usage("this stand-in takes one URL");
      o.url = a;
      continue;
    }
    if (flags.count(a)) {
      if (a == "--no-simulate") o.simulate = false;
      continue;
    }
    if (valued.count(a)) {
      if (i + 1 >= argc) usage(a + " option requires an argument");
      std::string v = argv[++i];
      if (a == "-o") o.output = v;
      if (a == "--progress-template") o.progressTemplate = v;
      if (a == "--socket-timeout") o.socketTimeout = std::stoi(v);
      if (a == "--proxy") o.proxy = v;
      if (a == "--print") {
        o.printTemplate = v;
        printGiven = true;
      }
      continue;
    }
    if (!a.empty() && a[0] == '-') usage("no such option: " + a);
    if (!o.url.empty()) usage("this stand-in takes one URL");
    o.url = a;
  }
  if (o.url.empty()) usage("You must provide at least one URL.");
  // --print alone means "print, do not download", as in the real program.
  if (!printGiven) o.simulate = false;
  return o;
}

class Progress {
 public:
  Progress(std::string tmpl) : template_(std::move(tmpl)) {}
  void line(const std::string& percent, const std::string& speed) {
    if (template_.rfind("download:", 0) != 0) return;
    std::string t = template_.substr(9);
    t = replaceAll(t, "%(progress._percent_str)s", percent);
    t = replaceAll(t, "%(progress._speed_str)s", speed);
    out(t);
  }

 private:
  std::string template_;
};

}  // namespace

int main(int argc, char** argv) {
  if (const char* log = std::getenv("KELVORA_FAKE_ENGINE_ARGS_LOG"); log && *log) {
    kelvora::Json args = kelvora::Json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::ofstream(log, std::ios::app) << args.dump(-1, ' ', false, kelvora::Json::error_handler_t::replace) << "\n";
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--version") {
      out(kVersion);
      return 0;
    }
  }
  Options o = parse(argc, argv);
  if (const char* log = std::getenv("KELVORA_FAKE_ENGINE_PROXY_LOG"); log && *log) {
    auto proxy = proxyFor(o);
    std::ofstream(log, std::ios::app) << (proxy ? kelvora::Json(*proxy) : kelvora::Json()).dump() << "\n";
  }
  // The stand-in notes the proxy but connects directly: there is no proxy behind the address.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  if (o.url.rfind("http://", 0) != 0 && o.url.rfind("https://", 0) != 0) {
    fail(fmt::format("ERROR: [generic] '{}' is not a valid URL. Set --default-search \"ytsearch\" (or run  yt-dlp "
                     "\"ytsearch:{}\" ) to search YouTube",
                     o.url, o.url));
  }
  const std::string id = videoId(o.url);
  Progress progress(o.progressTemplate);

  std::optional<std::string> scripted;
  std::string ext = "webm";
  std::optional<uint64_t> total;
  std::string partPath;
  std::string finalPath;
  std::ofstream file;
  uint64_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  int lastTenth = -1;

  kelvora::host::Exchange ex;
  ex.url = o.url;
  ex.headers = {{"User-Agent", "Mozilla/5.0"}};
  ex.stallTimeout = std::chrono::seconds(o.socketTimeout);
  ex.onHead = [&](const kelvora::host::ResponseHead& head) {
    if (auto word = kelvora::host::findHeader(head.headers, "x-fake-engine-error")) scripted = *word;
    if (head.status < 200 || head.status > 299) {
      if (!scripted) {
        if (head.status == 404) {
          fail(fmt::format("ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found (caused by "
                           "<HTTPError 404: Not Found>)"));
        }
        fail(fmt::format("ERROR: unable to download video data: HTTP Error {}: {}", head.status, reason(head.status)));
      }
    }
    if (scripted) {
      std::string text = errorText(*scripted, id);
      if (!text.empty()) {
        std::fprintf(stderr, "WARNING: [youtube] %s: the stand-in engine was told to fail\n", id.c_str());
        fail(text);
      }
      if (*scripted == "crash") {
        fail("Traceback (most recent call last):\n  File \"yt_dlp/__main__.py\", line 17, in <module>\n"
             "KeyError: 'formats'");
      }
    }
    auto type = kelvora::host::findHeader(head.headers, "content-type").value_or("");
    if (type.rfind("audio/mp4", 0) == 0 || type.rfind("audio/m4a", 0) == 0) ext = "m4a";
    if (type.rfind("audio/webm", 0) == 0) ext = "webm";
    if (type.rfind("audio/mpeg", 0) == 0) ext = "mp3";
    if (type.rfind("audio/ogg", 0) == 0) ext = "opus";
    if (auto e = kelvora::host::findHeader(head.headers, "x-fake-engine-ext")) ext = *e;
    if (auto len = kelvora::host::findHeader(head.headers, "content-length")) total = std::stoull(*len);

    finalPath = std::filesystem::absolute(fillTemplate(o.output, {{"id", id}, {"ext", ext}})).string();
    partPath = finalPath + ".part";
    std::filesystem::create_directories(std::filesystem::path(finalPath).parent_path());
    out("[youtube] " + id + ": Downloading webpage");
    out("[info] " + id + ": Downloading 1 format(s): 251");
    if (o.simulate) return false;
    out("[download] Destination: " + finalPath);
    file.open(partPath, std::ios::binary | std::ios::trunc);
    progress.line(fmt::format("{:>5.1f}%", 0.0), fmt::format("{:>12}", "Unknown B/s"));
    return true;
  };
  ex.onData = [&](const char* p, size_t n) {
    file.write(p, static_cast<std::streamsize>(n));
    received += n;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string speed = secs > 0 ? formatBytes(static_cast<double>(received) / secs) + "/s" : "NA";
    if (total && *total > 0) {
      double pct = static_cast<double>(received) * 100.0 / static_cast<double>(*total);
      int tenth = static_cast<int>(pct * 10);
      if (received < *total && tenth != lastTenth) {
        progress.line(fmt::format("{:>5.1f}%", pct), fmt::format("{:>12}", speed));
        lastTenth = tenth;
      }
    } else {
      progress.line("  N/A%", fmt::format("{:>12}", speed));
    }
    return true;
  };

  kelvora::host::ExchangeResult r = kelvora::host::perform(ex);
  if (o.simulate && r.gotHead) {
    if (!o.printTemplate.empty()) out(replaceAll(o.printTemplate.substr(o.printTemplate.find(':') + 1), "%(filepath)s", finalPath));
    return 0;
  }
  if (!r.completed) {
    if (r.timedOut) fail("ERROR: [download] Got error: The read operation timed out");
    if (r.gotHead) {
      fail("ERROR: [download] Got error: ('Connection broken: ConnectionResetError(104, 'Connection reset by "
           "peer')', ConnectionResetError(104, 'Connection reset by peer'))");
    }
    fail(fmt::format("ERROR: [generic] Unable to download webpage: <urlopen error {}> (caused by "
                     "TransportError('<urlopen error {}>'))",
                     r.error, r.error));
  }
  file.close();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string speed = secs > 0 ? formatBytes(static_cast<double>(received) / secs) + "/s" : "NA";
  progress.line("100.0%", speed);
  std::error_code ec;
  std::filesystem::rename(partPath, finalPath, ec);
  if (ec) fail("ERROR: Unable to rename file: " + ec.message());
  if (scripted && *scripted == "missing-file") return 0;
  if (scripted && *scripted == "non-utf8") out("[info] Title: Caf\xe9 del Mar");
  if (o.printTemplate.rfind("after_move:", 0) == 0) {
    out(replaceAll(o.printTemplate.substr(11), "%(filepath)s", finalPath));
  }
  return 0;
}
