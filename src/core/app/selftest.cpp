/*
 * Decodes files, encodes one and runs a scenario as an instruction object asks, and gathers the
 * outcomes in a JSON report. The form that takes a path reads and checks the instructions, has the
 * report built and then writes it, so a failed step still leaves a record; bad instructions or a
 * failed write give an error text instead. The form that takes the application supplies its
 * encoder and, when the options have none, a scenario runner.
 */
#include "app/selftest.h"
#include "host/json.h"

#include <sys/utsname.h>

#include <chrono>
#include <cmath>

#include "app/application.h"
#include "audio/decoder.h"
#include "host/files.h"

namespace kelvora::app {

namespace {

using Clock = std::chrono::steady_clock;

int64_t elapsedMs(Clock::time_point since) {
  return static_cast<int64_t>(std::llround(std::chrono::duration<double, std::milli>(Clock::now() - since).count()));
}

// Throws the exception again to get at its text, so the pointer must not be null; the callers take
// it from current_exception inside a catch block.
std::string errorOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

Json decodeEntry(const std::string& path) {
  const auto start = Clock::now();
  try {
    // Counted block by block: a long recording never sits in memory whole.
    uint64_t frames = 0;
    // Only the first channel's length is counted, because a frame holds one sample of each
    // channel; adding both would double the duration.
    audio::DecodeInfo d = audio::decodeFileBlocks(path, 2, [&frames](audio::Channels& block) {
      frames += block.front().size();
    });
    // 441000 frames at a rate of 44100 make 10 seconds. The report rounds to a tenth, so 12.34
    // appears as 12.3.
    const double seconds = static_cast<double>(frames) / d.sampleRate;
    Json j = Json::object();
    j["ok"] = true;
    j["seconds"] = std::round(seconds * 10) / 10;
    j["channels"] = d.sourceChannels;
    j["rate"] = d.sampleRate;
    j["ms"] = elapsedMs(start);
    return j;
  } catch (...) {
    return Json{{"ok", false}, {"error", errorOf(std::current_exception())}};
  }
}

// Waits for the encoder's result inside the try block, so a failure of the encoding itself also
// ends up in the entry.
Json encodeEntry(const Json& spec, audio::EncodePipeline& encoder) {
  const auto start = Clock::now();
  try {
    if (!spec.is_object()) throw std::runtime_error("encode needs source and dest");
    const std::string source = spec.value("source", std::string());
    const std::string dest = spec.value("dest", std::string());
    // The format is what follows the last dot: "/tmp/a.flac" gives "flac". Without a dot the whole
    // destination is passed as the format.
    const auto dot = dest.rfind('.');
    const std::string format = dot == std::string::npos ? dest : dest.substr(dot + 1);
    // Written as it is encoded: memory stays flat whatever the recording's length.
    audio::EncodedFile r = encoder.encodeTrackToFile(source, selfTestTags(), format, dest).get();
    Json j = Json::object();
    j["ok"] = true;
    j["ext"] = r.ext;
    j["bytes"] = r.bytes;
    j["ms"] = elapsedMs(start);
    return j;
  } catch (...) {
    return Json{{"ok", false}, {"error", errorOf(std::current_exception())}};
  }
}

}  // namespace

std::string defaultUserAgent() {
  std::string system = "unknown";
  std::string machine = "unknown";
  utsname u{};
  if (uname(&u) == 0) {
    system = u.sysname;
    machine = u.machine;
  }
  return std::string(kProductName) + "/" + kVersion + " (" + system + "; " + machine + ")";
}

audio::TagSet selfTestTags() {
  audio::TagSet t;
  t.title = "Self test";
  t.artist = "Kelvora";
  t.album = "Formats";
  t.track = "3/12";
  t.year = "2026";
  return t;
}

Json selfTestReport(const Json& instructions, audio::EncodePipeline& encoder, const SelfTestOptions& options) {
  Json report = Json::object();
  report["userAgent"] = options.userAgent.empty() ? defaultUserAgent() : options.userAgent;
  auto decode = instructions.find("decode");
  if (decode != instructions.end() && decode->is_array()) {
    for (const Json& p : *decode) {
      // Paths become members beside `userAgent`; a path listed twice is decoded twice and the
      // later entry replaces the earlier.
      if (p.is_string()) report[p.get<std::string>()] = decodeEntry(p.get<std::string>());
    }
  }
  auto encode = instructions.find("encode");
  // Null counts as not asked for, while any other value that is no object is passed on and
  // recorded as an error.
  if (encode != instructions.end() && !encode->is_null()) report["encode"] = encodeEntry(*encode, encoder);
  auto run = instructions.find("run");
  if (run != instructions.end() && run->is_string() && options.runScenario) {
    try {
      report["scenario"] = options.runScenario(run->get<std::string>());
    } catch (...) {
      report["scenario"] = Json{{"ok", false}, {"error", errorOf(std::current_exception())}};
    }
  }
  return report;
}

std::optional<std::string> runSelfTest(const std::string& instructionPath, audio::EncodePipeline& encoder,
                                       const SelfTestOptions& options) {
  Json instructions;
  try {
    std::optional<std::string> text = host::readText(instructionPath);
    // A missing file yields an empty object, which has no `out`: the report is built but written
    // nowhere, and the call still counts as a success.
    instructions = text ? parseJsonBounded(*text) : Json::object();
  } catch (const std::exception& e) {
    return std::string("The instruction file cannot be read: ") + e.what();
  }
  if (!instructions.is_object()) return std::string("The instruction file does not hold a JSON object.");
  Json report = selfTestReport(instructions, encoder, options);
  auto out = instructions.find("out");
  if (out != instructions.end() && out->is_string()) {
    try {
      host::writeText(out->get<std::string>(), report.dump(2));
    } catch (const std::exception& e) {
      return std::string("The report cannot be written: ") + e.what();
    }
  }
  return std::nullopt;
}

std::optional<std::string> runSelfTest(Application& app, const std::string& instructionPath,
                                       const SelfTestOptions& options) {
  if (options.runScenario) return runSelfTest(instructionPath, app.encoder(), options);
  SelfTestOptions withRunner = options;
  // Captures by reference, which holds because the copy carrying this function is used only in the
  // call below, while both objects are still alive.
  withRunner.runScenario = [&app, &options](const std::string& command) {
    return runScenario(app, command, options.scenarios);
  };
  return runSelfTest(instructionPath, app.encoder(), withRunner);
}

}  // namespace kelvora::app
