// `kelvora serve` as a person runs it: a port in use is refused, and --open hands the browser an
// address without the token.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "host/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kelvora::testing {
namespace {

using namespace std::chrono_literals;

// `kelvora serve ARGS` in the background; ended (SIGTERM) when the test ends.
class ServeProcess {
 public:
  ServeProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::dup2(out[1], 1);
      std::vector<std::string> argv = {kelvoraBinary(), "serve"};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~ServeProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }
  /// The first line it prints (the address), or "" when it ends first.
  std::string firstLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

int portOf(const std::string& address) {
  auto colon = address.rfind(':');
  return std::stoi(address.substr(colon + 1));
}

class ServeCommand : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {
        {"KELVORA_DATA_DIR", dir / "data"}, {"KELVORA_DOWNLOAD_DIR", dir / "Music"}, {"KELVORA_AUDIO_SINK", "fake"}};
  }
  TempDir dir;
};

TEST_F(ServeCommand, ASecondServeOnThePortInUseEndsWithItsMessage) {
  ServeProcess first({}, env());
  std::string address = first.firstLine();
  ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
  const int port = portOf(address.substr(0, address.find('/', 7)));
  // `timeout` ends a second server that starts anyway, so the test fails instead of waiting.
  auto second =
      runProcess({programOnPath("timeout"), "20", kelvoraBinary(), "serve", "--port", std::to_string(port)}, env());
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("Couldn\u2019t listen on 127.0.0.1:" + std::to_string(port) + "."), std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "");
}

// Every user of the machine can read a command line: the browser started by --open gets a
// one-time code, never the token, and the code gives the page the token once.
TEST_F(ServeCommand, OpenGivesTheBrowserACodeInsteadOfTheToken) {
  const std::string opened = dir / "opened.txt";
  std::string opener = dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + opened + ".part && mv " +
                                                     opened + ".part " + opened + "\n");
  ::chmod(opener.c_str(), 0755);
  auto e = env();
  e["PATH"] = dir / "bin" + ":" + std::getenv("PATH");
  ServeProcess serve({"--open"}, e);
  std::string address = serve.firstLine();
  ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
  const std::string token = address.substr(address.find("#token=") + 7);
  for (int i = 0; i < 400 && !std::filesystem::exists(opened); ++i) std::this_thread::sleep_for(50ms);
  std::string argument = TempDir::read(opened);
  ASSERT_FALSE(argument.empty()) << "the browser was not opened";
  EXPECT_EQ(argument.find(token), std::string::npos) << argument;
  auto code = argument.find("#code=");
  ASSERT_NE(code, std::string::npos) << argument;
  ASSERT_EQ(argument.rfind(address.substr(0, address.find('#')), 0), 0u) << argument;

  httplib::Client c("127.0.0.1", portOf(address.substr(0, address.find('/', 7))));
  httplib::Headers h = {{"Host", address.substr(7, address.find('/', 7) - 7)}};
  std::string codeText = argument.substr(code + 6);
  codeText.erase(codeText.find_last_not_of('\n') + 1);
  auto res = c.Post("/session", h, Json{{"code", codeText}}.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body).value("token", ""), token);
}

}  // namespace
}  // namespace kelvora::testing
