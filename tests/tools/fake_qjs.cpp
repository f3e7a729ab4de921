// fake-qjs: a stand-in for QuickJS-ng's `qjs`, the engine's script runtime. It answers its
// version as qjs does (the head of its help) and runs nothing else: the stand-in engine has no
// scripts to run. The demo release host and the tests serve it as the release's asset.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf(
        "QuickJS-ng version 0.10.1\n"
        "usage: qjs [options] [file [args]]\n"
        "-h  --help         list options\n"
        "-e  --eval EXPR    evaluate EXPR\n");
    return 0;
  }
  std::fprintf(stderr, "fake-qjs: a stand-in that runs no scripts\n");
  return 1;
}
