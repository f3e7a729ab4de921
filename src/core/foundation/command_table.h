// The one command table that every front end drives: invoke a command by name with a JSON
// argument object; get a JSON value, raw bytes, or one error text. Events go out by name.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "host/json.h"

namespace kelvora::foundation {

using kelvora::Json;

/// A command's failure: its text reaches the caller unchanged.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Raw bytes answered instead of JSON (read_file).
struct Bytes {
  std::string data;
};

using CommandResult = std::variant<Json, Bytes>;

/// Named events with JSON payloads, broadcast to every subscriber, from any thread.
class Events {
 public:
  using Listener = std::function<void(const std::string& name, const Json& payload)>;
  /// Subscribes; the returned function unsubscribes.
  std::function<void()> subscribe(Listener listener);
  void emit(const std::string& name, const Json& payload) const;

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<Listener>> listeners_;
  uint64_t nextId_ = 1;
};

/// What a call carries besides its argument object.
struct CallContext {
  std::map<std::string, std::string> headers;  ///< request headers, names in lower case
  std::optional<std::string> rawBody;          ///< the raw byte body (write_file)
};

class CommandTable {
 public:
  using Handler = std::function<CommandResult(const Json& args, const CallContext& ctx)>;

  void add(const std::string& name, Handler handler);
  bool has(const std::string& name) const;
  std::vector<std::string> names() const;
  /// Runs the command. Throws CommandError with the text for the caller; an unknown name, an
  /// argument object of the wrong shape and any unexpected exception become such texts too.
  CommandResult invoke(const std::string& name, const Json& args, const CallContext& ctx = {}) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Handler>> handlers_;
};

/// Typed reads of a command's argument object; a missing or mistyped member throws a
/// CommandError naming the command and the member.
class Args {
 public:
  Args(std::string command, const Json& args);
  std::string str(const char* key) const;
  std::optional<std::string> optStr(const char* key) const;  ///< absent or null gives none
  bool boolean(const char* key) const;
  std::optional<bool> optBool(const char* key) const;
  double number(const char* key) const;
  std::optional<double> optNumber(const char* key) const;
  std::vector<std::string> strings(const char* key) const;
  const Json& object(const char* key) const;
  const Json& value(const char* key) const;  ///< any JSON value, present
  bool has(const char* key) const;
  const Json& raw() const { return args_; }

 private:
  [[noreturn]] void fail(const char* key, const char* what) const;
  std::string command_;
  const Json& args_;
};

}  // namespace kelvora::foundation
