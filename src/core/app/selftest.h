// The self test: checks of a build on a real machine without a user. An instruction file names
// audio files to decode and one file to encode; the report (two-space JSON) goes to `out`.
//
//   {"decode": ["/tmp/a.webm"], "encode": {"source": "/tmp/a.webm", "dest": "/tmp/a.flac"},
//    "out": "/tmp/report.json"}
//
// Front ends run it when KELVORA_SELFTEST names an instruction file (`kelvora` without
// arguments), or by `kelvora selftest FILE`.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "audio/encoder.h"
#include "audio/tag_set.h"
#include "app/scenarios.h"
#include "host/json.h"

namespace kelvora::app {

class Application;

struct SelfTestOptions {
  /// The `userAgent` of the report: the web view's, or defaultUserAgent().
  std::string userAgent;
  /// Runs one scenario command (`run`); `run` is ignored while none is given. The form that
  /// takes the Application runs runScenario (app/scenarios.h) when none is given.
  std::function<Json(const std::string& command)> runScenario;
  /// The scenarios' waits, when the Application's scenario runner is used.
  ScenarioOptions scenarios;
};

/// "Kelvora/<version> (<system>; <machine>)".
std::string defaultUserAgent();

/// The fixed tags of the self test: "Self test", "Kelvora", "Formats", track 3/12, year 2026.
audio::TagSet selfTestTags();

/// Runs `decode`, `encode` (written to its `dest`) and `run` of the instructions and answers
/// the report: `userAgent`, one member per decoded path, `encode`, `scenario`. Failures of a
/// step are recorded in the report, never thrown.
Json selfTestReport(const Json& instructions, audio::EncodePipeline& encoder, const SelfTestOptions& options);

/// Reads the instruction file (a missing file counts as {}), builds the report and writes it
/// to `out`. Answers nullopt when the self test ran, else why it did not (the file cannot be
/// parsed or is not an object, or the report cannot be written).
std::optional<std::string> runSelfTest(const std::string& instructionPath, audio::EncodePipeline& encoder,
                                       const SelfTestOptions& options);
std::optional<std::string> runSelfTest(Application& app, const std::string& instructionPath,
                                       const SelfTestOptions& options);

}  // namespace kelvora::app
