#include "foundation/command_table.h"

#include <vector>

#include <fmt/format.h>

namespace kelvora::foundation {

namespace {

// Arguments come from pages and terminals. A NUL byte would cut a path short at the operating
// system (".../keep\0/sub" names "keep"), and a value nested thousands deep would exhaust the
// stack of the first handler that copies it: both are refused before any handler runs.
void checkArguments(const std::string& command, const Json& args) {
  auto refuse = [&](const std::string& what) {
    throw CommandError(fmt::format("invalid args for command `{}`: {}", command, what));
  };
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  std::vector<std::pair<const Json*, size_t>> todo{{&args, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      if (hasNul(v->get_ref<const std::string&>())) refuse("a string holds a NUL character");
    } else if (v->is_structured()) {
      if (depth + 1 > kMaxJsonDepth) refuse(fmt::format("nested deeper than {} levels", kMaxJsonDepth));
      if (v->is_object())
        for (const auto& [key, member] : v->items())
          if (hasNul(key)) refuse("a member name holds a NUL character");
      for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
    }
  }
}

}  // namespace

std::function<void()> Events::subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  uint64_t id = nextId_++;
  listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
  return [this, id] {
    std::lock_guard l(mutex_);
    listeners_.erase(id);
  };
}

void Events::emit(const std::string& name, const Json& payload) const {
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, l] : listeners_) targets.push_back(l);
  }
  for (auto& l : targets) {
    try {
      (*l)(name, payload);
    } catch (...) {
      // A failing listener never fails the emitter.
    }
  }
}

void CommandTable::add(const std::string& name, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[name] = std::make_shared<Handler>(std::move(handler));
}

bool CommandTable::has(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return handlers_.count(name) > 0;
}

std::vector<std::string> CommandTable::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& [k, v] : handlers_) out.push_back(k);
  return out;
}

CommandResult CommandTable::invoke(const std::string& name, const Json& args, const CallContext& ctx) const {
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(name);
    if (it == handlers_.end()) throw CommandError(fmt::format("command {} not found", name));
    handler = it->second;
  }
  if (!args.is_object() && !args.is_null())
    throw CommandError(fmt::format("invalid args for command {}: expected an object", name));
  checkArguments(name, args);
  static const Json emptyObject = Json::object();
  try {
    return (*handler)(args.is_null() ? emptyObject : args, ctx);
  } catch (const CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

Args::Args(std::string command, const Json& args) : command_(std::move(command)), args_(args) {}

void Args::fail(const char* key, const char* what) const {
  throw CommandError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, what));
}

bool Args::has(const char* key) const { return args_.is_object() && args_.contains(key); }

const Json& Args::value(const char* key) const {
  if (!has(key)) fail(key, "missing field");
  return args_.at(key);
}

std::string Args::str(const char* key) const {
  const Json& v = value(key);
  if (!v.is_string()) fail(key, "expected a string");
  return v.get<std::string>();
}

std::optional<std::string> Args::optStr(const char* key) const {
  if (!has(key) || args_.at(key).is_null()) return std::nullopt;
  return str(key);
}

bool Args::boolean(const char* key) const {
  const Json& v = value(key);
  if (!v.is_boolean()) fail(key, "expected a boolean");
  return v.get<bool>();
}

std::optional<bool> Args::optBool(const char* key) const {
  if (!has(key) || args_.at(key).is_null()) return std::nullopt;
  return boolean(key);
}

double Args::number(const char* key) const {
  const Json& v = value(key);
  if (!v.is_number()) fail(key, "expected a number");
  return v.get<double>();
}

std::optional<double> Args::optNumber(const char* key) const {
  if (!has(key) || args_.at(key).is_null()) return std::nullopt;
  return number(key);
}

std::vector<std::string> Args::strings(const char* key) const {
  const Json& v = value(key);
  if (!v.is_array()) fail(key, "expected an array of strings");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) fail(key, "expected an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

const Json& Args::object(const char* key) const {
  const Json& v = value(key);
  if (!v.is_object()) fail(key, "expected an object");
  return v;
}

}  // namespace kelvora::foundation
